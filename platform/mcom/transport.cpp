// Frames out: sending, requests and their replies; the end of a connection.
#include "platform/mcom/connection_state.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "platform/mcom/call_chain.h"

namespace mcom::remoting {

bool Connection::State::SendFrame(const std::string& frame) {
    if (ScopedCallLimit* limit = CurrentCallLimit()) return SendFrameWithin(frame, limit) == Sent::kWhole;
    // A reply the peer never gets would keep its caller waiting, and this thread with its place.
    ScopedCallLimit bound(std::chrono::steady_clock::now() + kSendDeadline);
    Sent sent = SendFrameWithin(frame, &bound);
    if (sent == Sent::kNothing) ShutDownNow();
    return sent == Sent::kWhole;
}

void Connection::State::ShutDownNow() {
    std::lock_guard lock(fdMutex);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool Connection::State::LimitReached(ScopedCallLimit* limit, HRESULT* hr) {
    if (limit == nullptr) return false;
    HRESULT result = limit->Check();
    if (Succeeded(result)) return false;
    if (result == RPC_E_TIMEOUT) limit->NoteExpired();
    if (result == RPC_E_CALL_CANCELED) limit->NoteAbandoned();
    *hr = result;
    return true;
}

Connection::State::Sent Connection::State::SendFrameWithin(const std::string& frame, ScopedCallLimit* limit) {
    std::unique_lock lock(writeMutex, std::defer_lock);
    if (limit == nullptr) {
        lock.lock();
    } else {
        // Another sender holds the connection: wait for it until the limit ends the wait. Each
        // wait is a short piece on the system clock (the limit itself runs on the steady clock),
        // as pthread_mutex_timedlock takes it.
        HRESULT ignored;
        constexpr auto kPiece = std::chrono::milliseconds(100);
        while (!lock.try_lock_until(std::chrono::system_clock::now() + std::min(limit->NextWait(), kPiece))) {
            if (LimitReached(limit, &ignored)) return Sent::kNothing;
        }
    }
    if (closed) return Sent::kFailed;
    auto cutOff = [&] {
        closed = true;
        ::shutdown(fd, SHUT_RDWR);
        return Sent::kFailed;
    };
    size_t sent = 0;
    while (sent < frame.size()) {
        int flags = MSG_NOSIGNAL | (limit != nullptr ? MSG_DONTWAIT : 0);
        ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, flags);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && limit != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The peer does not take the frame: wait for room, within the limit.
            HRESULT ignored;
            if (LimitReached(limit, &ignored)) return sent == 0 ? Sent::kNothing : cutOff();
            pollfd room{fd, POLLOUT, 0};
            ::poll(&room, 1, static_cast<int>(limit->NextWait().count()));
            continue;
        }
        if (n <= 0) return cutOff();
        sent += static_cast<size_t>(n);
    }
    return Sent::kWhole;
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
    ScopedCallLimit* limit = CurrentCallLimit();
    auto forget = [&] {
        std::lock_guard lock(pendingMutex);
        return pending.erase(message.request) > 0;
    };
    bool leads = !waiting->apartment && TakeReading();
    Sent sent = SendFrameWithin(frame, limit);
    if (sent != Sent::kWhole) {
        if (leads) ReleaseRead();
        forget();
        HRESULT hr = RPC_E_SERVER_UNAVAILABLE;
        LimitReached(limit, &hr);
        // The peer holds the references of a frame it never got.
        if (sent == Sent::kNothing) ReleaseRefs(message.values);
        return Reply{hr, {}};
    }
    HRESULT stopped = S_OK;
    if (!Wait(waiting, leads, limit, &stopped) && forget()) return Reply{stopped, {}};
    // The answer came (or is being handed over) before the call gave up on it.
    {
        std::unique_lock lock(waiting->mutex);
        waiting->done.wait(lock, [&] { return waiting->finished.load(std::memory_order_acquire); });
    }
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

bool Connection::State::IdleWithoutObjects() {
    {
        std::lock_guard lock(exportMutex);
        if (!exports.empty()) return false;
    }
    {
        std::lock_guard lock(importMutex);
        if (!imports.empty()) return false;
    }
    {
        std::lock_guard lock(pendingMutex);
        if (!pending.empty()) return false;
    }
    return serving->requests.load() == 0;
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
        std::lock_guard number(fdMutex);
        ::close(fd);
        fd = -1;
    }
    Uncount();
    keepAlive.reset();  // whoever read the end still holds the connection
}

}  // namespace mcom::remoting
