/*
 * Implements the map-based QueryInterface for ObjectRoot and an identity test on two interface
 * pointers.
 */
#include "platform/mcom/object.h"

namespace mcom {

HRESULT ObjectRoot::InternalQueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    IUnknown* found = FindInterface(iid);
    if (found == nullptr) return QueryAggregates(iid, out);
    found->AddRef();
    *out = found;
    return S_OK;
}

bool SameObject(IUnknown* a, IUnknown* b) {
    // Two nulls are the same object, one null is not; a QueryInterface failure gives false.
    if (a == nullptr || b == nullptr) return a == b;
    Ptr<IUnknown> first;
    Ptr<IUnknown> second;
    if (Failed(a->QueryInterface(IUnknown::kIid, first.PutVoid()))) return false;
    if (Failed(b->QueryInterface(IUnknown::kIid, second.PutVoid()))) return false;
    return first.Get() == second.Get();
}

}  // namespace mcom
