// Frames out: sending, requests and their replies; the end of a connection.
#include "platform/mcom/connection_state.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/mcom/call_chain.h"

namespace mcom::remoting {

bool Connection::State::SendFrame(const std::string& frame) {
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

Connection::State::Reply Connection::State::Request(wire::Message&& message) {
    auto waiting = std::make_shared<Pending>();
    waiting->apartment = apartment_detail::CurrentSingleThreaded();
    message.request = nextRequest.fetch_add(1, std::memory_order_relaxed);
    message.chain = CurrentCallChain();
    if (!FitsLimit(message)) {
        ReleaseRefs(message.values);
        return Reply{RPC_E_MESSAGE_TOO_LARGE, {}};
    }
    std::string frame = wire::EncodeFrame(message);
    {
        std::lock_guard lock(pendingMutex);
        if (ended) {
            ReleaseRefs(message.values);
            return Reply{RPC_E_SERVER_UNAVAILABLE, {}};
        }
        pending[message.request] = waiting;
    }
    bool leads = !waiting->apartment && TakeReading();
    if (!SendFrame(frame)) {
        if (leads) ReleaseRead();
        std::lock_guard lock(pendingMutex);
        pending.erase(message.request);
        return Reply{RPC_E_SERVER_UNAVAILABLE, {}};
    }
    Wait(waiting, leads);
    return Reply{waiting->hr, std::move(waiting->values)};
}

void Connection::State::SendReply(uint64_t request, HRESULT hr, std::vector<VARIANT>&& values, const MemberDesc* member,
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
        // An out pointer that cannot cross makes the call fail; references already
        // counted for the peer go with the values it then never sees.
        ReleaseRefs(reply.values);
        reply.values.clear();
    }
    if (!FitsLimit(reply)) {
        // Results too large to cross: the call fails, the connection stays.
        ReleaseRefs(reply.values);
        reply.values.clear();
        reply.hr = RPC_E_MESSAGE_TOO_LARGE;
    }
    SendFrame(wire::EncodeFrame(reply));
}

void Connection::State::OnClosed() {
    {
        std::lock_guard lock(readMutex);
        readEnded = true;
        if (watcher) {
            watcher->Remove(fd, watchKey);
            if (!home) watcher->Close();
        }
        armedFor = apartment_detail::Watcher::Watch::kNothing;
        idleWaiters.clear();  // each is answered below
    }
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
    {
        std::lock_guard lock(writeMutex);
        ::close(fd);
        fd = -1;
    }
    OpenConnections().fetch_sub(1);
    keepAlive.reset();  // whoever read the end still holds the connection
}

}  // namespace mcom::remoting
