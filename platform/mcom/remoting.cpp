#include "platform/mcom/remoting.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <shared_mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "platform/mcom/apartment.h"
#include "platform/mcom/call_chain.h"
#include "platform/mcom/remote_interfaces.h"
#include "platform/mcom/wire.h"

namespace mcom {

// ---- Registry of interfaces ----

namespace {

struct InterfaceRegistry {
    std::shared_mutex mutex;
    std::unordered_map<IID, RegisteredInterface> entries;
};

InterfaceRegistry& Registry() {
    static auto* registry = [] {
        auto* made = new InterfaceRegistry;  // lives until the process ends
        for (const RegisteredInterface& standard : remoting::StandardInterfaces())
            made->entries[standard.desc->iid] = standard;
        return made;
    }();
    return *registry;
}

}  // namespace

void RegisterInterface(const InterfaceDesc& desc, ProxyMaker maker) {
    InterfaceRegistry& registry = Registry();
    std::unique_lock lock(registry.mutex);
    registry.entries[desc.iid] = RegisteredInterface{&desc, maker};
}

const RegisteredInterface* FindRegisteredInterface(const IID& iid) {
    InterfaceRegistry& registry = Registry();
    std::shared_lock lock(registry.mutex);
    auto it = registry.entries.find(iid);
    return it == registry.entries.end() ? nullptr : &it->second;  // entries are never erased
}

namespace remoting {

namespace {

// The late-binding proxy of a remote object's own IDispatch.
class DispatchProxy final : public InterfaceProxyCommon<IDispatch> {
public:
    using InterfaceProxyCommon::InterfaceProxyCommon;
    HRESULT GetTypeInfoCount(uint32_t* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(uint32_t, LCID, ITypeInfo** info) override {
        if (info == nullptr) return E_POINTER;
        *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(const IID& iid, const OLECHAR* const* names, uint32_t count, LCID, DISPID* ids) override {
        if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        return RemoteGetIdsOfNames(IDispatch::kIid, names, count, ids);
    }
    HRESULT Invoke(DISPID member, const IID& iid, LCID, uint16_t flags, DispParams* params, VARIANT* result,
                   ExcepInfo* excepInfo, uint32_t* argError) override {
        if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        return RemoteInvoke(IDispatch::kIid, member, flags, params, result, excepInfo, argError);
    }
};

}  // namespace

namespace {

ProxyMaker MakerFor(const IID& iid) {
    if (iid == IDispatch::kIid) return &MakeProxy<DispatchProxy>;
    const RegisteredInterface* registered = FindRegisteredInterface(iid);
    return registered ? registered->maker : nullptr;
}

bool IsDispatchInterface(const IID& iid) {
    if (iid == IDispatch::kIid) return true;
    const RegisteredInterface* registered = FindRegisteredInterface(iid);
    return registered && registered->desc && registered->desc->kind == InterfaceKind::kDual;
}

IUnknown* InterfaceOfVariant(const VARIANT& v) {
    if (v.vt == VT_UNKNOWN) return v.punkVal;
    if (v.vt == VT_DISPATCH) return v.pdispVal;
    return nullptr;
}

// A VARIANT holding an interface pointer that the caller already counted.
VARIANT AdoptInterface(VARTYPE vt, void* pointer) {
    VARIANT v;
    v.vt = vt;
    if (vt == VT_DISPATCH) {
        v.pdispVal = static_cast<IDispatch*>(pointer);
    } else {
        v.punkVal = static_cast<IUnknown*>(pointer);
    }
    return v;
}

}  // namespace

// ---- Connection state ----

struct Connection::State {
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        std::atomic<bool> finished{false};
        HRESULT hr = S_OK;
        std::vector<VARIANT> values;
        std::shared_ptr<apartment_detail::Apartment> apartment;

        void Complete(HRESULT result, std::vector<VARIANT>&& received) {
            {
                std::lock_guard lock(mutex);
                hr = result;
                values = std::move(received);
                finished.store(true, std::memory_order_release);
            }
            done.notify_all();
            if (apartment) apartment->Wake();
        }
        void Wait() {
            if (apartment && apartment->IsCurrentThread()) {
                apartment->PumpUntil([&] { return finished.load(std::memory_order_acquire); });
                return;
            }
            std::unique_lock lock(mutex);
            done.wait(lock, [&] { return finished.load(std::memory_order_acquire); });
        }
    };

    struct ExportEntry {
        uint64_t id = 0;
        IUnknown* key = nullptr;  // the identity's address, for the lookup by object
        std::shared_ptr<apartment_detail::Apartment> apartment;  // null: calls on threads of their own
        std::mutex mutex;
        Ptr<IUnknown> identity;
        std::vector<std::pair<IID, Ptr<IUnknown>>> interfaces;
        uint64_t remoteRefs = 0;  // guarded by the exports lock

        HRESULT InterfaceFor(const IID& iid, Ptr<IUnknown>* out) {
            std::lock_guard lock(mutex);
            for (auto& [known, pointer] : interfaces) {
                if (known == iid) {
                    *out = pointer;
                    return S_OK;
                }
            }
            if (!identity) return RPC_E_DISCONNECTED;
            Ptr<IUnknown> pointer;
            HRESULT hr = identity->QueryInterface(iid, pointer.PutVoid());
            if (Failed(hr) || !pointer) return Failed(hr) ? hr : E_NOINTERFACE;
            interfaces.emplace_back(iid, pointer);
            *out = std::move(pointer);
            return S_OK;
        }
        void Drop() {
            Ptr<IUnknown> released;
            std::vector<std::pair<IID, Ptr<IUnknown>>> releasedInterfaces;
            {
                std::lock_guard lock(mutex);
                released = std::move(identity);
                releasedInterfaces.swap(interfaces);
            }
        }
    };

    Connection* self = nullptr;
    int fd = -1;
    CreateHandler onCreate;

    std::mutex writeMutex;
    bool closed = false;

    std::mutex pendingMutex;
    bool ended = false;  // set once the reader has stopped
    std::unordered_map<uint64_t, std::shared_ptr<Pending>> pending;
    std::atomic<uint64_t> nextRequest{1};

    std::mutex exportMutex;
    std::unordered_map<uint64_t, std::shared_ptr<ExportEntry>> exports;
    std::unordered_map<IUnknown*, uint64_t> exportsByIdentity;
    uint64_t nextExport = 1;

    std::mutex importMutex;
    std::unordered_map<uint64_t, ProxyObject*> imports;

    // ---- Sending ----

    // The peer drops a connection whose frame exceeds the limit, so such a frame is never sent.
    static bool FitsLimit(const std::string& frame) { return frame.size() <= wire::kHeaderSize + wire::kMaxBodySize; }

    bool SendFrame(const std::string& frame) {
        std::lock_guard lock(writeMutex);
        if (closed) return false;
        size_t sent = 0;
        while (sent < frame.size()) {
            ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                closed = true;
                ::shutdown(fd, SHUT_RDWR);
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // ---- Marshalling ----

    HRESULT Marshal(IUnknown* pointer, const IID& iid, wire::InterfaceRef* ref) {
        if (pointer == nullptr) {
            *ref = wire::InterfaceRef{};
            return S_OK;
        }
        // A proxy of this connection goes back as the peer's own object.
        Ptr<IUnknown> proxy;
        if (Succeeded(pointer->QueryInterface(kProxyObjectIid, proxy.PutVoid())) && proxy) {
            auto* object = static_cast<ProxyObject*>(proxy.Get());
            if (&object->Link() == self) {
                *ref = wire::InterfaceRef{wire::RefOwner::kReceiver, object->RemoteObject(), iid};
                return S_OK;
            }
        }
        Ptr<IUnknown> identity;
        HRESULT hr = pointer->QueryInterface(IUnknown::kIid, identity.PutVoid());
        if (Failed(hr) || !identity) return Failed(hr) ? hr : E_NOINTERFACE;
        Ptr<IUnknown> typed;
        hr = identity->QueryInterface(iid, typed.PutVoid());
        if (Failed(hr) || !typed) return Failed(hr) ? hr : E_NOINTERFACE;

        std::shared_ptr<ExportEntry> entry;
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
                exports[entry->id] = entry;
                exportsByIdentity[entry->key] = entry->id;
            }
            ++entry->remoteRefs;
        }
        {
            std::lock_guard lock(entry->mutex);
            bool cached = std::any_of(entry->interfaces.begin(), entry->interfaces.end(),
                                      [&](const auto& item) { return item.first == iid; });
            if (!cached && entry->identity) entry->interfaces.emplace_back(iid, std::move(typed));
        }
        *ref = wire::InterfaceRef{wire::RefOwner::kSender, entry->id, iid};
        return S_OK;
    }

    // Turns the VARIANT into a value of a message; interface pointers become references.
    HRESULT ToWire(VARIANT&& v, const IID* hint, wire::Value* out) {
        if (v.vt != VT_UNKNOWN && v.vt != VT_DISPATCH) {
            out->plain = std::move(v);
            return S_OK;
        }
        out->isInterface = true;
        out->interfaceType = v.vt;
        const IID& iid = hint ? *hint : v.vt == VT_DISPATCH ? IDispatch::kIid : IUnknown::kIid;
        HRESULT hr = Marshal(InterfaceOfVariant(v), iid, &out->ref);
        v.Clear();
        return hr;
    }

    Ptr<ProxyObject> Import(uint64_t object) {
        std::lock_guard lock(importMutex);
        auto it = imports.find(object);
        if (it != imports.end() && it->second->TryAddRef()) {
            ++it->second->receivedRefs_;
            return Ptr<ProxyObject>::Attach(it->second);
        }
        auto* proxy = new ProxyObject(self->shared_from_this(), object);
        imports[object] = proxy;
        return Ptr<ProxyObject>::Attach(proxy);
    }

    VARIANT FromWire(wire::Value&& value) {
        if (!value.isInterface) return std::move(value.plain);
        VARTYPE vt = value.interfaceType;
        const wire::InterfaceRef& ref = value.ref;
        if (ref.owner == wire::RefOwner::kNull) return AdoptInterface(vt, nullptr);
        if (vt == VT_DISPATCH && !IsDispatchInterface(ref.iid)) {
            // Only IDispatch-based interfaces can stand in a VT_DISPATCH; ask for IDispatch itself.
            value.ref.iid = IDispatch::kIid;
        }
        void* pointer = nullptr;
        if (ref.owner == wire::RefOwner::kReceiver) {
            std::shared_ptr<ExportEntry> entry = Find(ref.object);
            Ptr<IUnknown> local;
            if (entry && Succeeded(entry->InterfaceFor(ref.iid, &local))) pointer = local.Detach();
            return AdoptInterface(vt, pointer);
        }
        Ptr<ProxyObject> proxy = Import(ref.object);
        if (Failed(proxy->Interface(ref.iid, true, &pointer)) || pointer == nullptr) {
            // No proxy for that interface here: the object's identity is all this end can hold.
            if (vt == VT_DISPATCH) return AdoptInterface(vt, nullptr);
            return AdoptInterface(vt, static_cast<IUnknown*>(proxy.Detach()));
        }
        return AdoptInterface(vt, pointer);
    }

    std::vector<VARIANT> FromWire(std::vector<wire::Value>&& values) {
        std::vector<VARIANT> result;
        result.reserve(values.size());
        for (wire::Value& value : values) result.push_back(FromWire(std::move(value)));
        return result;
    }

    std::shared_ptr<ExportEntry> Find(uint64_t object) {
        std::lock_guard lock(exportMutex);
        auto it = exports.find(object);
        return it == exports.end() ? nullptr : it->second;
    }

    // ---- Requests ----

    struct Reply {
        HRESULT hr;
        std::vector<VARIANT> values;
    };

    Reply Request(wire::Message&& message) {
        auto waiting = std::make_shared<Pending>();
        waiting->apartment = apartment_detail::CurrentSingleThreaded();
        message.request = nextRequest.fetch_add(1, std::memory_order_relaxed);
        message.chain = CurrentCallChain();
        std::string frame = wire::EncodeFrame(message);
        if (!FitsLimit(frame)) {
            ReleaseRefs(message.values);
            return Reply{RPC_E_MESSAGE_TOO_LARGE, {}};
        }
        {
            std::lock_guard lock(pendingMutex);
            if (ended) {
                ReleaseRefs(message.values);
                return Reply{RPC_E_SERVER_UNAVAILABLE, {}};
            }
            pending[message.request] = waiting;
        }
        if (!SendFrame(frame)) {
            std::lock_guard lock(pendingMutex);
            pending.erase(message.request);
            return Reply{RPC_E_SERVER_UNAVAILABLE, {}};
        }
        waiting->Wait();
        return Reply{waiting->hr, std::move(waiting->values)};
    }

    void SendReply(uint64_t request, HRESULT hr, std::vector<VARIANT>&& values, const MemberDesc* member,
                   const IID* hint) {
        wire::Message reply;
        reply.type = wire::MessageType::kReply;
        reply.request = request;
        reply.hr = hr;
        reply.values.resize(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            const IID* iid = hint;
            if (member != nullptr && i < member->paramCount) iid = member->params[i].iid;
            HRESULT marshalled = ToWire(std::move(values[i]), iid, &reply.values[i]);
            if (Failed(marshalled) && Succeeded(reply.hr)) reply.hr = marshalled;
        }
        if (Failed(reply.hr) && Succeeded(hr)) {
            // An out pointer that cannot cross makes the call fail; references already counted
            // for the peer go with the values it then never sees.
            ReleaseRefs(reply.values);
            reply.values.clear();
        }
        std::string frame = wire::EncodeFrame(reply);
        if (!FitsLimit(frame)) {
            // Results too large to cross: the call fails, the connection stays.
            ReleaseRefs(reply.values);
            reply.values.clear();
            reply.hr = RPC_E_MESSAGE_TOO_LARGE;
            frame = wire::EncodeFrame(reply);
        }
        SendFrame(frame);
    }

    void ReleaseRefs(const std::vector<wire::Value>& values) {
        for (const wire::Value& value : values)
            if (value.isInterface && value.ref.owner == wire::RefOwner::kSender) DropRefs(value.ref.object, 1);
    }

    void DropRefs(uint64_t object, uint64_t count) {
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

    // An object of a single-threaded apartment is released on its thread.
    static void DropInApartment(const std::shared_ptr<ExportEntry>& entry) {
        if (entry->apartment && entry->apartment->Post([entry] { entry->Drop(); })) return;
        if (apartment_detail::RunOnOwnThread([entry] { entry->Drop(); })) return;
        try {
            entry->Drop();  // no thread to be had: the references go here
        } catch (...) {
        }
    }

    void Dispatch(const std::shared_ptr<ExportEntry>& entry, uint64_t request, std::function<void()> work) {
        if (entry->apartment) {
            if (!entry->apartment->Post(std::move(work)))
                SendReply(request, RPC_E_DISCONNECTED, {}, nullptr, nullptr);
            return;
        }
        if (!apartment_detail::RunOnOwnThread(std::move(work)))
            SendReply(request, RPC_E_SERVERCALL_RETRYLATER, {}, nullptr, nullptr);
    }

    // Serves one request; an exception escaping the served object fails only this call, as
    // COM's stubs do (the values of the call are released while it unwinds).
    template <class Serve>
    void Guarded(uint64_t request, Serve&& serve) noexcept {
        try {
            serve();
        } catch (...) {
            try {
                SendReply(request, RPC_E_SERVERFAULT, {}, nullptr, nullptr);
            } catch (...) {
                // not even the answer could be made: the caller's connection has to go
                self->Close();
            }
        }
    }

    // ---- Incoming ----

    void Handle(wire::Message&& message) {
        using wire::MessageType;
        if (message.type == MessageType::kRelease) {
            DropRefs(message.object, message.count);
            return;
        }
        std::vector<VARIANT> values = FromWire(std::move(message.values));
        if (message.type == MessageType::kReply) {
            std::shared_ptr<Pending> waiting;
            {
                std::lock_guard lock(pendingMutex);
                auto it = pending.find(message.request);
                if (it == pending.end()) return;  // nobody waits: the values go
                waiting = std::move(it->second);
                pending.erase(it);
            }
            waiting->Complete(message.hr, std::move(values));
            return;
        }
        auto shared = self->shared_from_this();
        if (message.type == MessageType::kCreate) {
            if (!onCreate) {
                SendReply(message.request, E_NOTIMPL, {}, nullptr, nullptr);
                return;
            }
            uint64_t request = message.request;
            bool started = apartment_detail::RunOnOwnThread([shared, this, message = std::move(message)] {
                Guarded(message.request, [&] {
                    ScopedCallChain chain(message.chain);
                    void* raw = nullptr;
                    HRESULT hr = onCreate(message.clsid, message.iid, &raw);
                    std::vector<VARIANT> result;
                    if (Succeeded(hr) && raw != nullptr) {
                        result.push_back(AdoptInterface(VT_UNKNOWN, raw));
                    } else if (Succeeded(hr)) {
                        hr = E_NOINTERFACE;
                    }
                    SendReply(message.request, hr, std::move(result), nullptr, &message.iid);
                });
            });
            if (!started) SendReply(request, RPC_E_SERVERCALL_RETRYLATER, {}, nullptr, nullptr);
            return;
        }
        std::shared_ptr<ExportEntry> entry = Find(message.object);
        uint64_t request = message.request;
        if (!entry) {
            SendReply(request, RPC_E_DISCONNECTED, {}, nullptr, nullptr);
            return;
        }
        auto work = [shared, this, entry, message = std::move(message),
                     values = std::make_shared<std::vector<VARIANT>>(std::move(values))]() mutable {
            Guarded(message.request, [&] {
                ScopedCallChain chain(message.chain);
                switch (message.type) {
                case MessageType::kCall: ServeCall(*entry, message, std::move(*values)); break;
                case MessageType::kQueryInterface: {
                    Ptr<IUnknown> pointer;
                    SendReply(message.request, entry->InterfaceFor(message.iid, &pointer), {}, nullptr, nullptr);
                    break;
                }
                case MessageType::kGetIdsOfNames: ServeGetIdsOfNames(*entry, message, *values); break;
                case MessageType::kInvoke: ServeInvoke(*entry, message, std::move(*values)); break;
                default: break;
                }
            });
            values->clear();  // released on the serving thread, also after an exception
        };
        Dispatch(entry, request, std::move(work));
    }

    static bool FitsParameter(const ParamDesc& param, const VARIANT& v) {
        if (param.dir != ParamDir::kIn) return v.vt == VT_EMPTY;
        switch (param.type) {
        case VT_VARIANT: return true;
        case VT_UNKNOWN: case VT_DISPATCH: return v.vt == VT_UNKNOWN || v.vt == VT_DISPATCH || v.vt == VT_EMPTY;
        case VT_CLSID: return v.vt == VT_BSTR && ParseGuid(AnsiFromBstr(v.bstrVal)).has_value();
        default: return v.vt == param.type;
        }
    }

    void ServeCall(ExportEntry& entry, const wire::Message& message, std::vector<VARIANT>&& frame) {
        Ptr<IUnknown> pointer;
        HRESULT hr = entry.InterfaceFor(message.iid, &pointer);
        if (Failed(hr)) {
            SendReply(message.request, hr, {}, nullptr, nullptr);
            return;
        }
        Ptr<IUnknown> sink;
        if (Succeeded(entry.InterfaceFor(IRawCallSink::kIid, &sink))) {
            hr = static_cast<IRawCallSink*>(sink.Get())->OnCall(message.iid, message.member, frame);
            for (VARIANT& v : frame) v.Clear();
            SendReply(message.request, hr, std::move(frame), nullptr, nullptr);
            return;
        }
        const RegisteredInterface* registered = FindRegisteredInterface(message.iid);
        if (registered == nullptr || registered->desc == nullptr) {
            SendReply(message.request, E_NOINTERFACE, {}, nullptr, nullptr);
            return;
        }
        const InterfaceDesc& desc = *registered->desc;
        if (message.member >= desc.members.size()) {
            SendReply(message.request, RPC_E_BAD_STUB_DATA, {}, nullptr, nullptr);
            return;
        }
        const MemberDesc& member = desc.members[message.member];
        bool fits = frame.size() == member.paramCount;
        for (size_t i = 0; fits && i < frame.size(); ++i) fits = FitsParameter(member.params[i], frame[i]);
        if (!fits || member.call == nullptr) {
            SendReply(message.request, RPC_E_BAD_STUB_DATA, {}, nullptr, nullptr);
            return;
        }
        hr = member.call(pointer.Get(), frame.data());
        for (size_t i = 0; i < frame.size(); ++i)
            if (member.params[i].dir == ParamDir::kIn) frame[i].Clear();
        SendReply(message.request, hr, std::move(frame), &member, nullptr);
    }

    static HRESULT DispatchOf(ExportEntry& entry, const IID& iid, Ptr<IUnknown>* out) {
        if (!IsDispatchInterface(iid)) return E_NOINTERFACE;
        return entry.InterfaceFor(iid, out);  // an IDispatch-based interface is its IDispatch
    }

    void ServeGetIdsOfNames(ExportEntry& entry, const wire::Message& message, const std::vector<VARIANT>& names) {
        Ptr<IUnknown> pointer;
        HRESULT hr = DispatchOf(entry, message.iid, &pointer);
        std::vector<const OLECHAR*> texts;
        for (const VARIANT& name : names) {
            if (name.vt != VT_BSTR) hr = Failed(hr) ? hr : RPC_E_BAD_STUB_DATA;
            texts.push_back(name.vt == VT_BSTR && name.bstrVal ? name.bstrVal : u"");
        }
        std::vector<DISPID> ids(names.size(), DISPID_UNKNOWN);
        if (Succeeded(hr) && !names.empty()) {
            auto* dispatch = static_cast<IDispatch*>(pointer.Get());
            hr = dispatch->GetIDsOfNames(IID_NULL, texts.data(), static_cast<uint32_t>(texts.size()), 0, ids.data());
        }
        std::vector<VARIANT> result;
        for (DISPID id : ids) result.push_back(VARIANT::I4(id));
        SendReply(message.request, hr, std::move(result), nullptr, nullptr);
    }

    void ServeInvoke(ExportEntry& entry, const wire::Message& message, std::vector<VARIANT>&& args) {
        Ptr<IUnknown> pointer;
        HRESULT hr = DispatchOf(entry, message.iid, &pointer);
        if (Succeeded(hr) && message.namedArgs.size() > args.size()) hr = RPC_E_BAD_STUB_DATA;
        VARIANT result;
        ExcepInfo excepInfo;
        uint32_t argError = 0;
        if (Succeeded(hr)) {
            DispParams params;
            params.args = args.empty() ? nullptr : args.data();
            params.argCount = static_cast<uint32_t>(args.size());
            params.namedArgs = message.namedArgs.empty() ? nullptr : message.namedArgs.data();
            params.namedArgCount = static_cast<uint32_t>(message.namedArgs.size());
            auto* dispatch = static_cast<IDispatch*>(pointer.Get());
            hr = dispatch->Invoke(message.dispid, IID_NULL, 0, message.flags, &params, &result, &excepInfo,
                                  &argError);
        }
        args.clear();
        std::vector<VARIANT> values;
        values.push_back(std::move(result));
        values.push_back(VARIANT::I4(excepInfo.scode));
        values.push_back(VARIANT::OwnedBstr(excepInfo.source));
        values.push_back(VARIANT::OwnedBstr(excepInfo.description));
        excepInfo.source = nullptr;
        excepInfo.description = nullptr;
        VARIANT error;
        error.vt = VT_UI4;
        error.ulVal = argError;
        values.push_back(std::move(error));
        SendReply(message.request, hr, std::move(values), nullptr, nullptr);
    }

    // ---- Reading ----

    bool ReadExactly(void* data, size_t size) {
        auto* bytes = static_cast<uint8_t*>(data);
        size_t got = 0;
        while (got < size) {
            ssize_t n = ::recv(fd, bytes + got, size - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    void ReadLoop() {
        std::vector<uint8_t> body;
        for (;;) {
            uint8_t header[wire::kHeaderSize];
            if (!ReadExactly(header, sizeof header)) break;
            wire::Header decoded;
            if (!wire::DecodeHeader(header, &decoded)) break;  // not our protocol or oversized: drop the peer
            body.resize(decoded.bodySize);
            if (!ReadExactly(body.data(), body.size())) break;
            wire::Message message;
            if (!wire::DecodeBody(body, &message)) break;
            Handle(std::move(message));
        }
        OnClosed();
    }

    void OnClosed() {
        {
            std::lock_guard lock(writeMutex);
            closed = true;
            ::shutdown(fd, SHUT_RDWR);
        }
        std::unordered_map<uint64_t, std::shared_ptr<Pending>> failed;
        {
            std::lock_guard lock(pendingMutex);
            ended = true;
            failed.swap(pending);
        }
        for (auto& [id, waiting] : failed) waiting->Complete(RPC_E_SERVER_UNAVAILABLE, {});
        std::unordered_map<uint64_t, std::shared_ptr<ExportEntry>> dropped;
        {
            std::lock_guard lock(exportMutex);
            dropped.swap(exports);
            exportsByIdentity.clear();
        }
        for (auto& [id, entry] : dropped) DropInApartment(entry);
        std::lock_guard lock(writeMutex);
        ::close(fd);
        fd = -1;
    }
};

// ---- ProxyObject ----

ProxyObject::ProxyObject(std::shared_ptr<Connection> connection, uint64_t object)
    : connection_(std::move(connection)), object_(object) {}

ProxyObject::~ProxyObject() = default;

bool ProxyObject::TryAddRef() {
    uint32_t count = refs_.load(std::memory_order_relaxed);
    while (count != 0)
        if (refs_.compare_exchange_weak(count, count + 1, std::memory_order_relaxed)) return true;
    return false;
}

uint32_t ProxyObject::AddRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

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
    if (iid == IUnknown::kIid || iid == kProxyObjectIid) {
        AddRef();
        *out = static_cast<IUnknown*>(this);
        return S_OK;
    }
    return Interface(iid, false, out);
}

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
    interfaces_.push_back(Held{iid, made, std::unique_ptr<InterfaceProxyBase>(base)});
    AddRef();
    *out = made;
    return S_OK;
}

// ---- Interface proxies ----

HRESULT InterfaceProxyBase::CallRemote(const InterfaceDesc& desc, int member, std::span<VARIANT> frame) {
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

// ---- Connection ----

Connection::Connection(int fd, CreateHandler onCreate) : state_(std::make_unique<State>()) {
    state_->self = this;
    state_->fd = fd;
    state_->onCreate = std::move(onCreate);
}

Connection::~Connection() {
    if (state_->fd >= 0) ::close(state_->fd);
}

namespace {
std::atomic<size_t> g_openConnections{0};  // each has a reading thread
}

std::shared_ptr<Connection> Connection::Start(int fd, CreateHandler onCreate) {
    if (g_openConnections.fetch_add(1) >= kMaxConnections) {
        g_openConnections.fetch_sub(1);
        ::close(fd);
        return nullptr;
    }
    std::shared_ptr<Connection> connection;
    try {
        connection.reset(new Connection(fd, std::move(onCreate)));
        std::thread([connection] {
            connection->state_->ReadLoop();
            g_openConnections.fetch_sub(1);
        }).detach();
    } catch (...) {
        g_openConnections.fetch_sub(1);
        if (!connection) ::close(fd);  // else the connection's destructor closes it
        return nullptr;
    }
    return connection;
}

bool Connection::IsOpen() const {
    std::lock_guard lock(state_->writeMutex);
    return !state_->closed;
}

void Connection::Close() {
    std::lock_guard lock(state_->writeMutex);
    if (state_->closed) return;
    state_->closed = true;
    ::shutdown(state_->fd, SHUT_RDWR);  // the reader sees the end and cleans up
}

size_t Connection::ExportedObjectCount() {
    std::lock_guard lock(state_->exportMutex);
    return state_->exports.size();
}

void Connection::ProxyReleased(ProxyObject* proxy) {
    uint32_t count;
    {
        std::lock_guard lock(state_->importMutex);
        auto it = state_->imports.find(proxy->object_);
        if (it != state_->imports.end() && it->second == proxy) state_->imports.erase(it);
        count = proxy->receivedRefs_;
    }
    wire::Message release;
    release.type = wire::MessageType::kRelease;
    release.object = proxy->object_;
    release.count = count;
    state_->SendFrame(wire::EncodeFrame(release));
}

HRESULT Connection::CreateObject(const CLSID& clsid, const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    wire::Message request;
    request.type = wire::MessageType::kCreate;
    request.clsid = clsid;
    request.iid = iid;
    State::Reply reply = state_->Request(std::move(request));
    if (Failed(reply.hr)) return reply.hr;
    if (reply.values.size() != 1) return RPC_E_BAD_STUB_DATA;
    IUnknown* pointer = InterfaceOfVariant(reply.values[0]);
    if (pointer == nullptr) return E_NOINTERFACE;
    // Without a proxy for iid here the reply holds only the object's identity: ask it for iid
    // (the reply's own reference goes with the VARIANT).
    HRESULT hr = pointer->QueryInterface(iid, out);
    if (Failed(hr) || *out == nullptr) {
        *out = nullptr;
        return Failed(hr) ? hr : E_NOINTERFACE;
    }
    return reply.hr;
}

HRESULT Connection::Call(uint64_t object, const InterfaceDesc& desc, int member, std::span<VARIANT> frame) {
    if (member < 0 || static_cast<size_t>(member) >= desc.members.size()) return E_NOTIMPL;
    const MemberDesc& described = desc.members[static_cast<size_t>(member)];
    wire::Message request;
    request.type = wire::MessageType::kCall;
    request.object = object;
    request.iid = desc.iid;
    request.member = static_cast<uint16_t>(member);
    request.values.resize(frame.size());
    for (size_t i = 0; i < frame.size(); ++i) {
        const IID* hint = i < described.paramCount ? described.params[i].iid : nullptr;
        HRESULT hr = state_->ToWire(std::move(frame[i]), hint, &request.values[i]);
        if (Failed(hr)) {
            state_->ReleaseRefs(request.values);
            return hr;
        }
    }
    State::Reply reply = state_->Request(std::move(request));
    if (reply.values.empty() && Failed(reply.hr)) return reply.hr;
    if (reply.values.size() != frame.size()) return RPC_E_BAD_STUB_DATA;
    for (size_t i = 0; i < frame.size(); ++i)
        if (i < described.paramCount && described.params[i].dir != ParamDir::kIn) frame[i] = std::move(reply.values[i]);
    return reply.hr;
}

HRESULT Connection::QueryRemote(uint64_t object, const IID& iid) {
    wire::Message request;
    request.type = wire::MessageType::kQueryInterface;
    request.object = object;
    request.iid = iid;
    return state_->Request(std::move(request)).hr;
}

HRESULT Connection::GetIdsOfNames(uint64_t object, const IID& iid, const OLECHAR* const* names, uint32_t count,
                                  DISPID* ids) {
    if (count == 0) return S_OK;
    if (names == nullptr || ids == nullptr) return E_POINTER;
    if (count > wire::kMaxValues) return E_INVALIDARG;
    wire::Message request;
    request.type = wire::MessageType::kGetIdsOfNames;
    request.object = object;
    request.iid = iid;
    for (uint32_t i = 0; i < count; ++i) {
        wire::Value name;
        name.plain = VARIANT::OwnedBstr(AllocBstrZ(names[i] ? names[i] : u""));
        request.values.push_back(std::move(name));
    }
    State::Reply reply = state_->Request(std::move(request));
    if (reply.values.empty() && Failed(reply.hr)) return reply.hr;
    if (reply.values.size() != count) return RPC_E_BAD_STUB_DATA;
    for (uint32_t i = 0; i < count; ++i) ids[i] = reply.values[i].vt == VT_I4 ? reply.values[i].lVal : DISPID_UNKNOWN;
    return reply.hr;
}

HRESULT Connection::Invoke(uint64_t object, const IID& iid, DISPID member, uint16_t flags, DispParams* params,
                           VARIANT* result, ExcepInfo* excepInfo, uint32_t* argError) {
    if (params == nullptr) return E_POINTER;
    if (params->argCount > 0 && params->args == nullptr) return E_POINTER;
    if (params->namedArgCount > 0 && params->namedArgs == nullptr) return E_POINTER;
    if (params->argCount > wire::kMaxValues || params->namedArgCount > params->argCount) return E_INVALIDARG;
    if (result != nullptr) result->Clear();
    wire::Message request;
    request.type = wire::MessageType::kInvoke;
    request.object = object;
    request.iid = iid;
    request.dispid = member;
    request.flags = flags;
    request.namedArgs.assign(params->namedArgs, params->namedArgs + params->namedArgCount);
    request.values.resize(params->argCount);
    for (uint32_t i = 0; i < params->argCount; ++i) {
        HRESULT hr = state_->ToWire(VARIANT(params->args[i]), nullptr, &request.values[i]);
        if (Failed(hr)) {
            state_->ReleaseRefs(request.values);
            return hr;
        }
    }
    State::Reply reply = state_->Request(std::move(request));
    if (reply.values.empty() && Failed(reply.hr)) return reply.hr;
    if (reply.values.size() != 5) return RPC_E_BAD_STUB_DATA;
    if (result != nullptr && Succeeded(reply.hr)) *result = std::move(reply.values[0]);
    if (excepInfo != nullptr && reply.hr == DISP_E_EXCEPTION) {
        excepInfo->Clear();
        excepInfo->scode = reply.values[1].vt == VT_I4 ? reply.values[1].lVal : E_FAIL;
        if (reply.values[2].vt == VT_BSTR) std::swap(excepInfo->source, reply.values[2].bstrVal);
        if (reply.values[3].vt == VT_BSTR) std::swap(excepInfo->description, reply.values[3].bstrVal);
    }
    if (argError != nullptr && (reply.hr == DISP_E_TYPEMISMATCH || reply.hr == DISP_E_PARAMNOTFOUND) &&
        reply.values[4].vt == VT_UI4)
        *argError = reply.values[4].ulVal;
    return reply.hr;
}

}  // namespace remoting
}  // namespace mcom
