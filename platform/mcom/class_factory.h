#pragma once
// Stand-in for class objects: IClassFactory, a factory for any implementation class, and the
// process's table of registered class objects (registered suspended, resumed, suspended, revoked).
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/mcom/object.h"

namespace mcom {

class IClassFactory : public IUnknown {
public:
    static constexpr IID kIid = MakeGuid("{00000001-0000-0000-C000-000000000046}");
    virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) = 0;
    // Locking holds the module (the server stays up) without an object.
    virtual HRESULT LockServer(bool lock) = 0;

protected:
    ~IClassFactory() = default;
};

using CreatorFunction = HRESULT (*)(IUnknown* outer, const IID& iid, void** out);

// Makes objects with a creator function, e.g. &CreateInstance<Impl>.
class ClassFactoryImpl : public ObjectRoot, public IClassFactory {
public:
    static constexpr bool kLocksModule = false;
    static constexpr bool kAggregatable = false;

    explicit ClassFactoryImpl(CreatorFunction creator) : creator_(creator) {}
    IUnknown* FindInterface(const IID& iid) override { return InterfaceMap<Entry<IClassFactory>>::Find(this, iid); }
    HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) override;
    HRESULT LockServer(bool lock) override;

private:
    CreatorFunction creator_;
};

template <class Impl>
HRESULT CreateDefault(IUnknown* outer, const IID& iid, void** out) {
    return CreateInstance<Impl>(outer, iid, out);
}

// A new class factory for Impl (default-constructed objects).
template <class Impl>
HRESULT MakeClassFactory(Ptr<IClassFactory>* out) {
    if (out == nullptr) return E_POINTER;
    return CreateInstance<ClassFactoryImpl>(nullptr, IClassFactory::kIid, out->PutVoid(), &CreateDefault<Impl>);
}

inline constexpr uint32_t kRegisterSingleUse = 0x0;
inline constexpr uint32_t kRegisterMultipleUse = 0x1;
inline constexpr uint32_t kRegisterSuspended = 0x4;

// Stand-in for CoRegisterClassObject and its companions, for one process.
class ClassObjectTable {
public:
    // Registers a class object; a suspended one answers no lookups until ResumeAll.
    HRESULT Register(const CLSID& clsid, IUnknown* classObject, uint32_t flags, uint32_t* cookie);
    HRESULT Revoke(uint32_t cookie);
    void ResumeAll();
    void SuspendAll();
    // The class object for clsid answering iid. REGDB_E_CLASSNOTREG when none is registered,
    // CO_E_SERVER_STOPPING while suspended; a single-use object answers once.
    HRESULT GetClassObject(const CLSID& clsid, const IID& iid, void** out);

private:
    struct Registration {
        uint32_t cookie;
        CLSID clsid;
        Ptr<IUnknown> object;
        bool multipleUse;
        bool suspended;
        bool used;
    };
    std::mutex mutex_;
    std::vector<Registration> entries_;
    uint32_t nextCookie_ = 1;
};

}  // namespace mcom
