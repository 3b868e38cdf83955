#pragma once
// Thin wrappers over the server's IZelvik: a failing HRESULT (and a missing server, as
// E_POINTER) is thrown as a ComError; S_FALSE is no failure and gives an empty value.
#include <string>

#include "platform/mcom/unknown.h"
#include "src/win32/zelvik/zelvik_contract.h"
#include "ui/core/com_error.h"

namespace zelvikui {

class Server {
public:
    Server() = default;
    explicit Server(mcom::Ptr<IZelvik> server) : server_(std::move(server)) {}

    IZelvik* Get() const { return server_.Get(); }
    explicit operator bool() const { return static_cast<bool>(server_); }
    void Reset() { server_.Reset(); }

    std::u16string TrustCenter() const { return Text(&IZelvik::get_trustCenter); }
    std::u16string Esr() const { return Text(&IZelvik::get_esr); }
    std::u16string WorkDirectory() const { return Text(&IZelvik::get_workDirectory); }
    std::u16string Session() const { return Text(&IZelvik::get_session); }
    std::u16string AsasLogin() const { return Text(&IZelvik::get_asasLogin); }
    std::u16string TcTel() const { return Text(&IZelvik::get_tcTel); }
    std::u16string DvLog() const { return Text(&IZelvik::get_dvLog); }

    void Auto() const { Call(&IZelvik::Auto); }
    void Read() const { Call(&IZelvik::Read); }
    void Check() const { Call(&IZelvik::Check); }
    void Anonymize() const { Call(&IZelvik::Anonymize); }
    void Send() const { Call(&IZelvik::Send); }
    void Write() const { Call(&IZelvik::Write); }
    void Cancel() const { Call(&IZelvik::Cancel); }

    // Any text property, for the pages that need more than the above.
    std::u16string Text(mcom::HRESULT (IZelvik::*getter)(mcom::BSTR*)) const;
    void Call(mcom::HRESULT (IZelvik::*method)()) const;

private:
    IZelvik* Checked() const;
    mcom::Ptr<IZelvik> server_;
};

// Throws the error object for a failing result.
void ThrowIfFailed(mcom::HRESULT hr);

}  // namespace zelvikui
