#pragma once
// Stand-in for activation (CLSIDFromProgID, CLSIDFromString, CoCreateInstance, OleRun).
//
// A local server is found through its class's socket; when none answers, the LocalServer32
// command line registered under HKEY_CLASSES_ROOT\CLSID\{clsid} is started with "-Embedding"
// (never through a shell) and activation waits until the server listens. Clients of one user
// activate one class one at a time (a lock file), so two clients start a server once.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/mcom/unknown.h"

namespace mcom {

inline constexpr uint32_t kContextInProcess = 0x1;   // class objects registered in this process
inline constexpr uint32_t kContextLocalServer = 0x4;  // a server process
inline constexpr uint32_t kContextAll = kContextInProcess | kContextLocalServer;

// HKEY_CLASSES_ROOT\<progId>\CLSID, else through <progId>\CurVer; CO_E_CLASSSTRING when unknown.
HRESULT ClsidFromProgId(std::string_view progId, CLSID* clsid);
// A braced CLSID, or else a ProgID.
HRESULT ClsidFromString(std::string_view text, CLSID* clsid);

// A new object of the class answering iid. outer must be null for a local server
// (CLASS_E_NOAGGREGATION). REGDB_E_CLASSNOTREG when the class is neither registered in this
// process nor has a LocalServer32 entry; CO_E_SERVER_EXEC_FAILURE when the server cannot be
// started or does not listen within the activation time-out.
HRESULT ActivateObject(const CLSID& clsid, IUnknown* outer, uint32_t context, const IID& iid, void** out);
// Why the calling thread's last ActivateObject failed where the reason is known (the runtime
// folder refused, say: "/tmp/velnor-1000: owned by another user (...)"); "" otherwise.
std::string LastActivationProblem();

template <class I>
HRESULT ActivateObject(const CLSID& clsid, uint32_t context, Ptr<I>* out) {
    if (out == nullptr) return E_POINTER;
    return ActivateObject(clsid, nullptr, context, IidOf<I>(), out->PutVoid());
}

// How long activation waits for a started server (30 s unless changed).
void SetActivationTimeout(std::chrono::milliseconds timeout);

// OleRun: a local server's object is running once it exists.
inline HRESULT RunObject(IUnknown* object) { return object == nullptr ? E_INVALIDARG : S_OK; }

// Closes this process's connections to servers (their proxies then fail); for tests.
void CloseServerConnections();

}  // namespace mcom
