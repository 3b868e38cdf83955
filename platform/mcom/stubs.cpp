// Serving the peer's requests: where each runs, checks of the frame, the stubs.
#include "platform/mcom/connection_state.h"

#include "platform/mcom/call_chain.h"
#include "platform/mcom/remote_interfaces.h"

namespace mcom::remoting {

// There are three routes. A call for an apartment runs on that apartment's thread, either parked
// in deferred when this reader is that thread or posted to it. Other calls must first take a place
// within the connection's share. They are then deferred to this reader thread, which needs a free
// call slot and a spare reader to take over reading, or run on a thread of their own. Every
// refusal replies RPC_E_SERVERCALL_RETRYLATER, except a failed Post, which replies
// RPC_E_DISCONNECTED.
void Connection::State::Dispatch(const std::shared_ptr<apartment_detail::Apartment>& apartment, uint64_t request,
                                 std::function<void()> work, ServingMark& mark, Deferred* deferred,
                                 const Reader& reader) {
    if (apartment) {
        // Its own thread runs it at once, unless earlier calls wait in its queue.
        if (reader.apartment == apartment.get() && !deferred->work && !apartment->HasQueued()) {
            deferred->request = request;
            deferred->work = std::move(work);
            return;
        }
        if (!apartment->Post(std::move(work))) SendReply(request, RPC_E_DISCONNECTED, {}, nullptr, nullptr);
        return;
    }
    // One connection holds at most its share of the process's calls, so that a peer that sends
    // and does not read its replies keeps no one else out.
    if (!mark.TakePlace()) {
        SendReply(request, RPC_E_SERVERCALL_RETRYLATER, {}, nullptr, nullptr);
        return;
    }
    if (reader.freeCalls && !deferred->work) {
        // The reader thread runs it once another thread waits for what comes next.
        std::shared_ptr<apartment_detail::Watcher> readers;
        {
            std::lock_guard lock(readMutex);
            readers = watcher;
        }
        if (apartment_detail::TakeCallSlot()) {
            if (readers->EnsureSpareReader()) {
                deferred->request = request;
                deferred->work = std::move(work);
                deferred->holdsCallSlot = true;
                return;
            }
            // Without a spare reader the slot goes back, and the call is refused rather than
            // stalling reads.
            apartment_detail::ReturnCallSlot();
        }
    } else if (apartment_detail::RunOnOwnThread(std::move(work))) {
        return;
    }
    SendReply(request, RPC_E_SERVERCALL_RETRYLATER, {}, nullptr, nullptr);
}

// Releases are handled without decoding any values. A reply goes to whoever waits on its request
// id. Create needs a handler, and every other request needs a live export entry, or it is answered
// RPC_E_DISCONNECTED.
void Connection::State::Handle(wire::Message&& message, Deferred* deferred, const Reader& reader) {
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
    // The work holds this shared pointer, which keeps the connection alive while the work waits in
    // a queue.
    auto shared = self->shared_from_this();
    if (message.type == MessageType::kCreate) {
        if (!onCreate) {
            SendReply(message.request, E_NOTIMPL, {}, nullptr, nullptr);
            return;
        }
        uint64_t request = message.request;
        auto mark = std::make_shared<ServingMark>(serving);
        // Dispatch takes its place on this mark through the reference, while the work lambda owns
        // the mark itself.
        ServingMark& served = *mark;
        auto work = [shared, this, mark = std::move(mark), message = std::move(message)] {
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
                // The requested iid is the hint for converting the new object's pointer.
                SendReply(message.request, hr, std::move(result), nullptr, &message.iid);
            });
        };
        Dispatch(nullptr, request, std::move(work), served, deferred, reader);
        return;
    }
    std::shared_ptr<ExportEntry> entry = Find(message.object);
    uint64_t request = message.request;
    if (!entry) {
        SendReply(request, RPC_E_DISCONNECTED, {}, nullptr, nullptr);
        return;
    }
    auto mark = std::make_shared<ServingMark>(serving);
    ServingMark& served = *mark;
    auto work = [shared, this, entry, mark = std::move(mark), message = std::move(message),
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
    Dispatch(entry->apartment, request, std::move(work), served, deferred, reader);
}

// Any parameter that is not an in parameter must arrive VT_EMPTY. An interface parameter accepts
// either interface kind or empty, which is null. A CLSID travels as text that must parse as a
// GUID. Other types must match exactly: a VT_I2 value for a VT_I4 parameter is refused, with no
// conversion.
bool Connection::State::FitsParameter(const ParamDesc& param, const VARIANT& v) {
    if (param.dir != ParamDir::kIn) return v.vt == VT_EMPTY;
    switch (param.type) {
    case VT_VARIANT: return true;
    case VT_UNKNOWN:
    case VT_DISPATCH: return v.vt == VT_UNKNOWN || v.vt == VT_DISPATCH || v.vt == VT_EMPTY;
    case VT_CLSID: return v.vt == VT_BSTR && ParseGuid(AnsiFromBstr(v.bstrVal)).has_value();
    default: return v.vt == param.type;
    }
}

// The object must answer the iid before anything else runs. A raw call sink then takes the call
// whatever the iid's registration. Otherwise the registered description, the member range, the
// parameter count and the types are checked before the thunk runs. In values are cleared, so only
// out values travel back.
void Connection::State::ServeCall(ExportEntry& entry, const wire::Message& message, std::vector<VARIANT>&& frame) {
    Ptr<IUnknown> pointer;
    HRESULT hr = entry.InterfaceFor(message.iid, &pointer);
    if (Failed(hr)) {
        SendReply(message.request, hr, {}, nullptr, nullptr);
        return;
    }
    Ptr<IUnknown> sink;
    if (Succeeded(entry.RawSink(&sink))) {
        hr = static_cast<IRawCallSink*>(sink.Get())->OnCall(message.iid, message.member, frame);
        // The sink's frame is cleared but keeps its size, because the caller's Connection::Call
        // rejects a reply of a different count.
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

HRESULT Connection::State::DispatchOf(ExportEntry& entry, const IID& iid, Ptr<IUnknown>* out) {
    // Only IDispatch-based iids qualify, and the object's own interface for that iid is used as
    // its IDispatch.
    if (!IsDispatchInterface(iid)) return E_NOINTERFACE;
    return entry.InterfaceFor(iid, out);  // an IDispatch-based interface is its IDispatch
}

void Connection::State::ServeGetIdsOfNames(ExportEntry& entry, const wire::Message& message,
                                           const std::vector<VARIANT>& names) {
    Ptr<IUnknown> pointer;
    HRESULT hr = DispatchOf(entry, message.iid, &pointer);
    std::vector<const OLECHAR*> texts;
    for (const VARIANT& name : names) {
        // A name that is not text fails the request unless an earlier failure already set hr.
        // Every name is still counted, so the reply keeps one entry per name.
        if (name.vt != VT_BSTR) hr = Failed(hr) ? hr : RPC_E_BAD_STUB_DATA;
        texts.push_back(name.vt == VT_BSTR && name.bstrVal ? name.bstrVal : u"");
    }
    std::vector<DISPID> ids(names.size(), DISPID_UNKNOWN);
    if (Succeeded(hr) && !names.empty()) {
        auto* dispatch = static_cast<IDispatch*>(pointer.Get());
        hr = dispatch->GetIDsOfNames(IID_NULL, texts.data(), static_cast<uint32_t>(texts.size()), 0, ids.data());
    }
    std::vector<VARIANT> result;
    // The reply always has one VT_I4 per name, with DISPID_UNKNOWN where unresolved, so the
    // caller's count check passes even on failure.
    for (DISPID id : ids) result.push_back(VARIANT::I4(id));
    SendReply(message.request, hr, std::move(result), nullptr, nullptr);
}

void Connection::State::ServeInvoke(ExportEntry& entry, const wire::Message& message, std::vector<VARIANT>&& args) {
    Ptr<IUnknown> pointer;
    HRESULT hr = DispatchOf(entry, message.iid, &pointer);
    // More named arguments than arguments is a malformed request.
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
        hr = dispatch->Invoke(message.dispid, IID_NULL, 0, message.flags, &params, &result, &excepInfo, &argError);
    }
    // The arguments are released on this thread before the reply is sent.
    args.clear();
    std::vector<VARIANT> values;
    values.push_back(std::move(result));
    values.push_back(VARIANT::I4(excepInfo.scode));
    values.push_back(VARIANT::OwnedBstr(excepInfo.source));
    values.push_back(VARIANT::OwnedBstr(excepInfo.description));
    // The texts now belong to the VARIANTs above, and nulling them here leaves each with a single
    // owner.
    excepInfo.source = nullptr;
    excepInfo.description = nullptr;
    VARIANT error;
    error.vt = VT_UI4;
    error.ulVal = argError;
    values.push_back(std::move(error));
    // Five values are always sent, even when hr failed, matching the fixed layout
    // Connection::Invoke expects.
    SendReply(message.request, hr, std::move(values), nullptr, nullptr);
}

}  // namespace mcom::remoting
