// The objects exported to the peer and imported from it, and values marshalled
// across.
#include "platform/mcom/connection_state.h"

#include <algorithm>

namespace mcom::remoting {

// Turns an interface pointer into a wire reference. Null gives an empty one, and a proxy of this
// connection goes back as the peer's object id. Any other object is exported under the id of its
// IUnknown, so marshalling one object twice, through any interface, reuses its id.
HRESULT Connection::State::Marshal(IUnknown* pointer, const IID& iid, wire::InterfaceRef* ref) {
    if (pointer == nullptr) {
        *ref = wire::InterfaceRef{};
        return S_OK;
    }
    // A proxy of this connection goes back as the peer's own object.
    Ptr<IUnknown> proxy;
    if (Succeeded(pointer->QueryInterface(kProxyObjectIid, proxy.PutVoid())) && proxy) {
        auto* object = static_cast<ProxyObject*>(proxy.Get());
        // A proxy of another connection is exported like a local object.
        if (&object->Link() == self) {
            *ref = wire::InterfaceRef{wire::RefOwner::kReceiver, object->RemoteObject(), iid};
            return S_OK;
        }
    }
    Ptr<IUnknown> identity;
    HRESULT hr = pointer->QueryInterface(IUnknown::kIid, identity.PutVoid());
    // The identity keys the export table; typed is the interface asked for, checked before
    // anything is exported.
    if (Failed(hr) || !identity) return Failed(hr) ? hr : E_NOINTERFACE;
    Ptr<IUnknown> typed;
    hr = identity->QueryInterface(iid, typed.PutVoid());
    if (Failed(hr) || !typed) return Failed(hr) ? hr : E_NOINTERFACE;

    std::shared_ptr<ExportEntry> entry;
    bool freeObject = false;
    bool first = false;
    {
        std::lock_guard lock(exportMutex);
        auto found = exportsByIdentity.find(identity.Get());
        if (found != exportsByIdentity.end()) {
            entry = exports[found->second];
        } else {
            entry = std::make_shared<ExportEntry>();
            entry->id = nextExport++;
            entry->key = identity.Get();
            entry->identity = identity;
            entry->apartment = apartment_detail::CurrentSingleThreaded();
            // With no single-threaded apartment on this thread, the object belongs to none.
            freeObject = !entry->apartment;
            // Only the connection's first export arms reading for incoming calls.
            first = exports.empty();
            exports[entry->id] = entry;
            exportsByIdentity[entry->key] = entry->id;
        }
        // Each Marshal adds one reference that the peer holds; DropRefs takes them back.
        ++entry->remoteRefs;
    }
    // Calls into an object of no apartment must not wait for an apartment's thread to read them.
    if (freeObject) Rehome();
    if (first) WatchForData();
    {
        std::lock_guard lock(entry->mutex);
        bool cached = std::any_of(entry->interfaces.begin(), entry->interfaces.end(),
                                  [&](const auto& item) { return item.first == iid; });
        // Keeps one pointer per iid for the entry, taken only while the entry still holds its
        // identity.
        if (!cached && entry->identity) entry->interfaces.emplace_back(iid, std::move(typed));
    }
    *ref = wire::InterfaceRef{wire::RefOwner::kSender, entry->id, iid};
    return S_OK;
}

// Non-interface values go over as they are. For interfaces the iid is the hint, else IDispatch for
// VT_DISPATCH and IUnknown for VT_UNKNOWN.
HRESULT Connection::State::ToWire(VARIANT&& v, const IID* hint, wire::Value* out) {
    if (v.vt != VT_UNKNOWN && v.vt != VT_DISPATCH) {
        out->plain = std::move(v);
        return S_OK;
    }
    out->isInterface = true;
    out->interfaceType = v.vt;
    const IID& iid = hint ? *hint : v.vt == VT_DISPATCH ? IDispatch::kIid : IUnknown::kIid;
    HRESULT hr = Marshal(InterfaceOfVariant(v), iid, &out->ref);
    // The variant's reference goes whether or not marshalling worked; an export holds its own,
    // taken by QueryInterface.
    v.Clear();
    return hr;
}

// Reuses the proxy for an id while TryAddRef can still count it. A proxy whose count has already
// reached 0 is being destroyed, so a new proxy replaces it in imports.
Ptr<ProxyObject> Connection::State::Import(uint64_t object) {
    std::lock_guard lock(importMutex);
    auto it = imports.find(object);
    if (it != imports.end() && it->second->TryAddRef()) {
        // A reused proxy notes one more reference received from the peer.
        ++it->second->receivedRefs_;
        return Ptr<ProxyObject>::Attach(it->second);
    }
    auto* proxy = new ProxyObject(self->shared_from_this(), object);
    imports[object] = proxy;
    return Ptr<ProxyObject>::Attach(proxy);
}

VARIANT Connection::State::FromWire(wire::Value&& value) {
    if (!value.isInterface) return std::move(value.plain);
    VARTYPE vt = value.interfaceType;
    const wire::InterfaceRef& ref = value.ref;
    if (ref.owner == wire::RefOwner::kNull) return AdoptInterface(vt, nullptr);
    // ref refers to value.ref, so the iid changed below is seen through it.
    if (vt == VT_DISPATCH && !IsDispatchInterface(ref.iid)) {
        // Only IDispatch-based interfaces can stand in a VT_DISPATCH; ask for
        // IDispatch itself.
        value.ref.iid = IDispatch::kIid;
    }
    void* pointer = nullptr;
    // A reference owned by the receiver is this side's own export. Its local pointer comes back,
    // or null when the id or the interface is unknown.
    if (ref.owner == wire::RefOwner::kReceiver) {
        std::shared_ptr<ExportEntry> entry = Find(ref.object);
        Ptr<IUnknown> local;
        if (entry && Succeeded(entry->InterfaceFor(ref.iid, &local))) pointer = local.Detach();
        return AdoptInterface(vt, pointer);
    }
    Ptr<ProxyObject> proxy = Import(ref.object);
    // known is true, so no remote QueryInterface is asked; the peer has named this interface.
    if (Failed(proxy->Interface(ref.iid, true, &pointer)) || pointer == nullptr) {
        // No proxy for that interface here: the object's identity is all this end
        // can hold.
        if (vt == VT_DISPATCH) return AdoptInterface(vt, nullptr);
        // The reference taken by Import goes with the proxy, handed on as the IUnknown.
        return AdoptInterface(vt, static_cast<IUnknown*>(proxy.Detach()));
    }
    return AdoptInterface(vt, pointer);
}

std::vector<VARIANT> Connection::State::FromWire(std::vector<wire::Value>&& values) {
    std::vector<VARIANT> result;
    result.reserve(values.size());
    for (wire::Value& value : values) result.push_back(FromWire(std::move(value)));
    return result;
}

std::shared_ptr<Connection::State::ExportEntry> Connection::State::Find(uint64_t object) {
    std::lock_guard lock(exportMutex);
    auto it = exports.find(object);
    return it == exports.end() ? nullptr : it->second;
}

// Each interface value marked kSender gives back one reference to the export with that id.
void Connection::State::ReleaseRefs(const std::vector<wire::Value>& values) {
    for (const wire::Value& value : values)
        if (value.isInterface && value.ref.owner == wire::RefOwner::kSender) DropRefs(value.ref.object, 1);
}

// count is clamped to what is held, so remoteRefs never wraps. With 3 held, DropRefs(id, 5) leaves
// 0 and removes the entry from both maps; Drop runs after exportMutex is released.
void Connection::State::DropRefs(uint64_t object, uint64_t count) {
    std::shared_ptr<ExportEntry> entry;
    {
        std::lock_guard lock(exportMutex);
        auto it = exports.find(object);
        if (it == exports.end()) return;
        it->second->remoteRefs -= std::min<uint64_t>(count, it->second->remoteRefs);
        if (it->second->remoteRefs > 0) return;
        entry = it->second;
        exportsByIdentity.erase(entry->key);
        exports.erase(it);
    }
    DropInApartment(entry);
}

void Connection::State::DropInApartment(const std::shared_ptr<ExportEntry>& entry) {
    // Drop runs on the object's apartment when the post is taken, else on a thread that
    // RunOnOwnThread provides, and as a last resort here, with any exception swallowed.
    if (entry->apartment && entry->apartment->Post([entry] { entry->Drop(); })) return;
    if (apartment_detail::RunOnOwnThread([entry] { entry->Drop(); })) return;
    try {
        entry->Drop();  // no thread to be had: the references go here
    } catch (...) {
    }
}

}  // namespace mcom::remoting
