/*
 * Provides a class factory that hands creation to a creator function, and a mutex-guarded table
 * that maps CLSIDs to registered class objects. Register hands out increasing cookies, and Revoke,
 * ResumeAll and SuspendAll act on the entries. GetClassObject picks the first entry for the CLSID
 * that is still usable, marks it used and queries it outside the lock.
 */
#include "platform/mcom/class_factory.h"

#include <algorithm>

#include "platform/mcom/module.h"

namespace mcom {

HRESULT ClassFactoryImpl::CreateInstance(IUnknown* outer, const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // A creation that takes long (its constructor may wait for other programs) keeps the server
    // up; the idle time counts from its end.
    ScopedModuleLock creating;
    // The module lock is released when the creator returns, whether or not creation succeeded.
    return creator_(outer, iid, out);
}

HRESULT ClassFactoryImpl::LockServer(bool lock) {
    if (lock) {
        // Goes straight to the module's count; the factory keeps no count of its own.
        LockModule();
    } else {
        UnlockModule();
    }
    return S_OK;
}

HRESULT ClassObjectTable::Register(const CLSID& clsid, IUnknown* classObject, uint32_t flags, uint32_t* cookie) {
    if (classObject == nullptr || cookie == nullptr) return E_INVALIDARG;
    std::lock_guard lock(mutex_);
    *cookie = nextCookie_++;
    entries_.push_back(Registration{*cookie, clsid, Ptr<IUnknown>(classObject), (flags & kRegisterMultipleUse) != 0,
                                    (flags & kRegisterSuspended) != 0, false});
    return S_OK;
}

HRESULT ClassObjectTable::Revoke(uint32_t cookie) {
    // Declared before the guard, so it is destroyed after the mutex unlocks and the object's
    // Release runs without the lock held.
    Ptr<IUnknown> released;  // released outside the lock
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Registration& r) { return r.cookie == cookie; });
    if (it == entries_.end()) return E_INVALIDARG;
    released = std::move(it->object);
    entries_.erase(it);
    return S_OK;
}

void ClassObjectTable::ResumeAll() {
    std::lock_guard lock(mutex_);
    for (Registration& entry : entries_) entry.suspended = false;
}

void ClassObjectTable::SuspendAll() {
    std::lock_guard lock(mutex_);
    for (Registration& entry : entries_) entry.suspended = true;
}

HRESULT ClassObjectTable::GetClassObject(const CLSID& clsid, const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    Ptr<IUnknown> object;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Registration& r) { return r.clsid == clsid && !(r.used && !r.multipleUse); });
        if (it == entries_.end()) return REGDB_E_CLASSNOTREG;
        // A suspended match returns here, before it is marked used, so a single-use object is not
        // spent.
        if (it->suspended) return CO_E_SERVER_STOPPING;
        it->used = true;
        object = it->object;
    }
    // Runs outside the lock on the reference taken above, so a concurrent Revoke cannot free the
    // object midway. The entry stays used even if this query fails.
    return object->QueryInterface(iid, out);
}

}  // namespace mcom
