#pragma once
// A bound on the calls a thread makes to other processes, for its scope: each call ends by the
// deadline (RPC_E_TIMEOUT) or, once `abandon` answers true, stops waiting for its answer
// (RPC_E_CALL_CANCELED; checked while it waits). A frame that was cut off on its way out closes
// its connection; one that went out whole leaves the connection as it was, and its late answer
// is dropped. Calls into objects of this process are not bounded.
#include <chrono>
#include <functional>

#include "platform/mcom/hresult.h"

namespace mcom {

inline constexpr HRESULT RPC_E_CALL_CANCELED = MakeHresult(0x80010002u);
inline constexpr HRESULT RPC_E_TIMEOUT = MakeHresult(0x8001011Fu);

class ScopedCallLimit {
public:
    ScopedCallLimit(std::chrono::steady_clock::time_point deadline, std::function<bool()> abandon = nullptr);
    ~ScopedCallLimit();
    ScopedCallLimit(const ScopedCallLimit&) = delete;
    ScopedCallLimit& operator=(const ScopedCallLimit&) = delete;

    // S_OK while the call may go on (or wait), else the HRESULT it ends with.
    HRESULT Check() const;
    // How long one wait may last before the limit is checked again.
    std::chrono::milliseconds NextWait() const;
    // Whether a call of this scope ended because the deadline had passed.
    bool Expired() const { return expired_; }
    void NoteExpired() { expired_ = true; }
    // Whether a call of this scope stopped waiting because `abandon` answered true.
    bool Abandoned() const { return abandoned_; }
    void NoteAbandoned() { abandoned_ = true; }

private:
    std::chrono::steady_clock::time_point deadline_;
    std::function<bool()> abandon_;
    bool expired_ = false;
    bool abandoned_ = false;
    ScopedCallLimit* previous_;
};

// The innermost limit of this thread, or null.
ScopedCallLimit* CurrentCallLimit();

}  // namespace mcom
