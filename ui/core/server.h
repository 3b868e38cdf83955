#pragma once
// Thin wrappers over the server's IZelvik: a failing HRESULT (and a missing server, as
// E_POINTER) is thrown as a ComError; S_FALSE is no failure and gives an empty value.
//
// Every call ends: one that gets no answer within the call limit fails with RPC_E_TIMEOUT, and
// while it waits the program's own events go on (CallWaiting::whileWaiting), so its window
// keeps painting and can be closed; once the calls are abandoned (the program ends) a waiting
// call gives up at once with RPC_E_CALL_CANCELED.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/mcom/call_limit.h"
#include "platform/mcom/unknown.h"
#include "src/win32/zelvik/zelvik_contract.h"
#include "ui/core/com_error.h"

namespace zelvikui {

// The longest a call to the server may wait for its answer. The longest legitimate calls wait
// for the HIN Client: the server's start (the object's creation) starts it and waits for it, and
// choosing a login logs in; both are bounded by 150 s on the server's side, the engine's start
// adds its configuration download.
inline constexpr std::chrono::milliseconds kServerCallLimit{std::chrono::minutes(4)};

// How the calls of the program wait, shared by every copy of its Server.
struct CallWaiting {
    std::chrono::milliseconds limit = kServerCallLimit;
    // Runs again and again while a call waits (at least every 50 ms); not while it already runs.
    std::function<void()> whileWaiting;
    bool abandoned = false;  // every call gives up its wait at once
    int waiting = 0;         // calls waiting now (nested ones included)
    bool serving = false;    // whileWaiting runs
};

class Server {
public:
    Server() = default;
    explicit Server(mcom::Ptr<IZelvik> server, std::shared_ptr<CallWaiting> waiting = nullptr)
        : server_(std::move(server)), waiting_(waiting ? std::move(waiting) : std::make_shared<CallWaiting>()) {}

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

    // Bounds the calls made in its scope (made through Get() or on objects the server handed
    // out) together by the call limit; the wrappers above bound each call by themselves.
    class Bounded {
    public:
        explicit Bounded(std::shared_ptr<CallWaiting> waiting);
        Bounded(const Bounded&) = delete;
        Bounded& operator=(const Bounded&) = delete;

    private:
        std::shared_ptr<CallWaiting> waiting_;
        mcom::ScopedCallLimit limit_;
    };
    [[nodiscard]] std::unique_ptr<Bounded> Bound() const { return std::make_unique<Bounded>(waiting_); }

    CallWaiting& Waiting() const { return *waiting_; }
    // A call waits for its answer now.
    bool CallWaits() const { return waiting_->waiting > 0; }

private:
    IZelvik* Checked() const;
    mcom::Ptr<IZelvik> server_;
    std::shared_ptr<CallWaiting> waiting_ = std::make_shared<CallWaiting>();
};

// Throws the error object for a failing result.
void ThrowIfFailed(mcom::HRESULT hr);

// The results of a call whose server is gone: the run it started or was about to end is over.
bool ServerIsGone(mcom::HRESULT hr);

}  // namespace zelvikui
