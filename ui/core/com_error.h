#pragma once
// The error object of the server-call wrappers: a failing HRESULT with the system's text for it.
#include <stdexcept>
#include <string>

#include "platform/mcom/hresult.h"

namespace zelvikui {

// The system's text for an HRESULT (without a trailing CR LF); when the system has none,
// "IDispatch error #N" for 0x80040201 to 0x8004FFFF, else "Unknown error 0x...".
std::string HresultText(mcom::HRESULT hr);

class ComError : public std::runtime_error {
public:
    explicit ComError(mcom::HRESULT hr) : std::runtime_error(HresultText(hr)), hr_(hr) {}
    mcom::HRESULT Result() const { return hr_; }

private:
    mcom::HRESULT hr_;
};

}  // namespace zelvikui
