#pragma once
// Stand-in for a local server's class objects (CoRegisterClassObject, CoRevokeClassObject,
// CoResumeClassObjects, CoSuspendClassObjects, CoGetClassObject in the same process).
//
// While a class has a registration that is not suspended, the process listens on the class's
// socket (endpoint.h) and serves every connection that a process of the same user makes: its
// requests for new objects go to the class object (IClassFactory), its calls run in this
// process's apartments. Suspending stops listening (a client then starts a new server) and
// answers requests on open connections with CO_E_SERVER_STOPPING. Objects stay alive while any
// connection holds a reference; the module lock count (module.h) shows when the server is idle.
#include <cstdint>

#include "platform/mcom/class_factory.h"

namespace mcom {

// flags: kRegisterSingleUse or kRegisterMultipleUse, with kRegisterSuspended.
// E_FAIL when the class's socket cannot be opened (another server listens, no runtime folder).
HRESULT RegisterClassObject(const CLSID& clsid, IUnknown* classObject, uint32_t flags, uint32_t* cookie);
HRESULT RevokeClassObject(uint32_t cookie);
HRESULT ResumeClassObjects();
HRESULT SuspendClassObjects();

// The class object registered in this process (suspended ones give CO_E_SERVER_STOPPING).
HRESULT GetLocalClassObject(const CLSID& clsid, const IID& iid, void** out);

}  // namespace mcom
