// The public face of a connection: starting, closing, and the requests of this
// end.
#include "platform/mcom/connection_state.h"

#include <deque>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace mcom::remoting {

// ---- Connection ----

Connection::Connection(int fd, CreateHandler onCreate) : state_(std::make_unique<State>()) {
    // The back-pointer lets State reach its Connection, for example through
    // self->shared_from_this() when serving.
    state_->self = this;
    state_->fd = fd;
    state_->onCreate = std::move(onCreate);
}

Connection::~Connection() {
    // Close only shuts the socket down, so the descriptor is released here alone. Start's failure
    // path depends on this.
    if (state_->fd >= 0) ::close(state_->fd);
}

namespace {

// The connections this process accepted as a server, oldest first.
std::mutex g_acceptedMutex;
// The deque is allocated once and never destroyed, so it stays usable while other statics are
// being torn down. Weak pointers keep the list from holding connections alive.
std::deque<std::weak_ptr<Connection>>& Accepted() {
    static auto* accepted = new std::deque<std::weak_ptr<Connection>>;
    return *accepted;
}

}  // namespace

// Scans oldest first under g_acceptedMutex. It drops entries whose connection is gone or closed,
// and takes the first one that is idle without objects. Uncount and Close run after the lock is
// released. The evicted connection gives up its counted place, which the newcomer's fetch_add in
// Start already took.
bool Connection::MakeRoomForAccepted() {
    std::shared_ptr<Connection> oldest;
    {
        std::lock_guard lock(g_acceptedMutex);
        auto& accepted = Accepted();
        for (auto it = accepted.begin(); it != accepted.end();) {
            std::shared_ptr<Connection> connection = it->lock();
            if (!connection || !connection->IsOpen()) {
                it = accepted.erase(it);
                continue;
            }
            if (connection->state_->IdleWithoutObjects()) {
                // The iterator is not used after the erase because the loop breaks at once.
                accepted.erase(it);
                oldest = std::move(connection);
                break;
            }
            ++it;
        }
    }
    if (!oldest) return false;
    oldest->state_->Uncount();
    oldest->Close();
    return true;
}

std::shared_ptr<Connection> Connection::Start(int fd, CreateHandler onCreate) {
    // Only servers pass onCreate, so its presence marks a socket that was accepted.
    const bool accepted = static_cast<bool>(onCreate);
    // A peer that connects to a full server takes the place of the oldest connection that holds
    // nothing (a flood of idle or half-sent connections must not lock clients out).
    if (OpenConnections().fetch_add(1) >= kMaxConnections && !(accepted && MakeRoomForAccepted())) {
        // The place reserved by fetch_add is undone on refusal. Example: with 64 open, fetch_add
        // returns 64, so a client-made socket is refused at once. An accepted one is refused only
        // when no idle accepted connection can be closed.
        OpenConnections().fetch_sub(1);
        ::close(fd);
        return nullptr;
    }
    std::shared_ptr<Connection> connection;
    try {
        // The constructor or StartWatching may throw. The empty catch lets both cases fall through
        // to the shared cleanup below.
        connection.reset(new Connection(fd, std::move(onCreate)));
        // The connection joins Accepted only after watching has started, so eviction never sees a
        // half-started connection.
        if (connection->state_->StartWatching(connection)) {
            if (accepted) {
                std::lock_guard lock(g_acceptedMutex);
                Accepted().push_back(connection);
            }
            return connection;
        }
    } catch (...) {
    }
    // Once constructed, the connection owns the socket and its count place. Before that, both must
    // be undone here.
    if (connection) {
        connection->state_->Uncount();  // the connection's destructor closes the socket
    } else {
        OpenConnections().fetch_sub(1);
        ::close(fd);
    }
    return nullptr;
}

bool Connection::IsOpen() const {
    // closed is read under writeMutex, the same lock Close sets it under.
    std::lock_guard lock(state_->writeMutex);
    return !state_->closed;
}

// Close can be called more than once; after the first call it does nothing. shutdown, not close,
// keeps the descriptor valid until the destructor.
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

Connection::ReceiveFigures Connection::Received() const {
    return ReceiveFigures{state_->bytesReceived.load(), state_->bufferSize.load()};
}

// The import entry is erased only if it still maps to this proxy, since another ProxyObject may
// have taken the same remote id. Every reference received for the proxy is returned to the peer in
// one kRelease message.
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

// On success the reply must hold exactly one value. A success code from the peer is passed through
// as reply.hr.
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
    // Without a proxy for iid here the reply holds only the object's identity:
    // ask it for iid (the reply's own reference goes with the VARIANT).
    HRESULT hr = pointer->QueryInterface(iid, out);
    if (Failed(hr) || *out == nullptr) {
        *out = nullptr;
        return Failed(hr) ? hr : E_NOINTERFACE;
    }
    return reply.hr;
}

// An out-of-range member fails before anything is sent. If converting a value fails, the
// references already converted are released. Example: Advise(sink, cookie) sends two values, and
// only frame[1], the out cookie, is replaced from the reply.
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
        // Frame entries beyond paramCount get no interface hint.
        const IID* hint = i < described.paramCount ? described.params[i].iid : nullptr;
        HRESULT hr = state_->ToWire(std::move(frame[i]), hint, &request.values[i]);
        if (Failed(hr)) {
            state_->ReleaseRefs(request.values);
            return hr;
        }
    }
    State::Reply reply = state_->Request(std::move(request));
    // A failed reply with no values is the plain error shape. Any reply with values must match the
    // frame in count.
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
    // A count of 0 makes no round trip. Null names are sent as empty texts, and any id not
    // returned as VT_I4 becomes DISPID_UNKNOWN.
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
    // The named arguments are a subset of the arguments, so there can be no more of them than
    // arguments. The value count is capped by the wire's limit.
    if (params->argCount > wire::kMaxValues || params->namedArgCount > params->argCount) return E_INVALIDARG;
    // A text that no frame can carry is refused before it is copied.
    for (uint32_t i = 0; i < params->argCount; ++i)
        if (params->args[i].vt == VT_BSTR &&
            size_t{BstrLength(params->args[i].bstrVal)} * sizeof(char16_t) > wire::kMaxBodySize)
            return RPC_E_MESSAGE_TOO_LARGE;
    // The result is cleared before sending, so it is empty even when the call later fails.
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
        // Each argument is copied, since the caller keeps ownership of params.
        HRESULT hr = state_->ToWire(VARIANT(params->args[i]), nullptr, &request.values[i]);
        if (Failed(hr)) {
            state_->ReleaseRefs(request.values);
            return hr;
        }
    }
    State::Reply reply = state_->Request(std::move(request));
    if (reply.values.empty() && Failed(reply.hr)) return reply.hr;
    // ServeInvoke always replies with five values in a fixed order: the result, scode, source,
    // description and the argument error.
    if (reply.values.size() != 5) return RPC_E_BAD_STUB_DATA;
    if (result != nullptr && Succeeded(reply.hr)) *result = std::move(reply.values[0]);
    if (excepInfo != nullptr && reply.hr == DISP_E_EXCEPTION) {
        excepInfo->Clear();
        excepInfo->scode = reply.values[1].vt == VT_I4 ? reply.values[1].lVal : E_FAIL;
        // swap moves the text into excepInfo and leaves excepInfo's previous pointer in the reply,
        // so each text has one owner.
        if (reply.values[2].vt == VT_BSTR) std::swap(excepInfo->source, reply.values[2].bstrVal);
        if (reply.values[3].vt == VT_BSTR) std::swap(excepInfo->description, reply.values[3].bstrVal);
    }
    if (argError != nullptr && (reply.hr == DISP_E_TYPEMISMATCH || reply.hr == DISP_E_PARAMNOTFOUND) &&
        reply.values[4].vt == VT_UI4)
        *argError = reply.values[4].ulVal;
    return reply.hr;
}

}  // namespace mcom::remoting
