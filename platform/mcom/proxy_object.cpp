// Proxies: the identity of a remote object and its interface proxies.
#include "platform/mcom/connection_state.h"

namespace mcom::remoting {

namespace {

// IDispatch always has a maker; any other iid has one only when registered, and none means
// E_NOINTERFACE.
ProxyMaker MakerFor(const IID& iid) {
    if (iid == IDispatch::kIid) return &MakeProxy<InterfaceProxy<IDispatch>>;  // a remote object's own IDispatch
    const RegisteredInterface* registered = FindRegisteredInterface(iid);
    return registered ? registered->maker : nullptr;
}
}  // namespace

// ---- ProxyObject ----

ProxyObject::ProxyObject(std::shared_ptr<Connection> connection, uint64_t object)
    : connection_(std::move(connection)), object_(object) {}

ProxyObject::~ProxyObject() = default;

// Counts up only from a non-zero count, so Import never revives a proxy whose last Release is
// under way.
bool ProxyObject::TryAddRef() {
    uint32_t count = refs_.load(std::memory_order_relaxed);
    while (count != 0)
        if (refs_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return true;
    return false;
}

uint32_t ProxyObject::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

// At 0 the connection is told before deletion; the local copy keeps the connection alive after
// connection_ goes with this object.
uint32_t ProxyObject::Release() {
    uint32_t count = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) {
        std::shared_ptr<Connection> connection = connection_;  // keeps the connection while it reports
        connection->ProxyReleased(this);
        delete this;
    }
    return count;
}

HRESULT ProxyObject::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // kProxyObjectIid returns the proxy itself, which is how Marshal recognises its connection's
    // proxies.
    if (iid == IUnknown::kIid || iid == kProxyObjectIid) {
        AddRef();
        *out = static_cast<IUnknown*>(this);
        return S_OK;
    }
    return Interface(iid, false, out);
}

// Interface proxies are cached per iid and share this object's count: each hand-out adds a
// reference here. When known is false, the remote object is asked first, outside mutex_. The cache
// is therefore searched again afterwards, in case another thread made the proxy meanwhile.
HRESULT ProxyObject::Interface(const IID& iid, bool known, void** out) {
    *out = nullptr;
    {
        std::lock_guard lock(mutex_);
        for (Held& held : interfaces_) {
            if (held.iid == iid) {
                AddRef();
                *out = held.pointer;
                return S_OK;
            }
        }
    }
    ProxyMaker maker = MakerFor(iid);
    if (maker == nullptr) return E_NOINTERFACE;
    if (!known) {
        HRESULT hr = connection_->QueryRemote(object_, iid);
        if (Failed(hr)) return hr;
    }
    std::lock_guard lock(mutex_);
    for (Held& held : interfaces_) {
        if (held.iid == iid) {
            AddRef();
            *out = held.pointer;
            return S_OK;
        }
    }
    IUnknown* made = maker(*this);
    auto* base = dynamic_cast<InterfaceProxyBase*>(made);
    if (base == nullptr) return E_NOINTERFACE;
    // The interface proxy is owned by interfaces_ and goes with this object.
    interfaces_.push_back(Held{iid, made, std::unique_ptr<InterfaceProxyBase>(base)});
    AddRef();
    *out = made;
    return S_OK;
}

// ---- Interface proxies ----

HRESULT InterfaceProxyBase::CallRemote(const InterfaceDesc& desc, int member, std::span<VARIANT> frame) {
    // Every call goes through the owning proxy's connection, addressed by the remote object's id.
    return owner_.Link().Call(owner_.RemoteObject(), desc, member, frame);
}

HRESULT InterfaceProxyBase::RemoteGetIdsOfNames(const IID& iid, const OLECHAR* const* names, uint32_t count,
                                                DISPID* ids) {
    return owner_.Link().GetIdsOfNames(owner_.RemoteObject(), iid, names, count, ids);
}

HRESULT InterfaceProxyBase::RemoteInvoke(const IID& iid, DISPID member, uint16_t flags, DispParams* params,
                                         VARIANT* result, ExcepInfo* excepInfo, uint32_t* argError) {
    return owner_.Link().Invoke(owner_.RemoteObject(), iid, member, flags, params, result, excepInfo, argError);
}
}  // namespace mcom::remoting
