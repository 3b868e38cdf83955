// Frames in: who reads the connection, and when. A caller waiting for its reply reads the socket
// itself when nobody else does (its reply then costs no hand-over); a reader thread of the
// connection or the thread of its single-threaded apartment reads when the socket becomes
// readable and nobody reads, and runs the call it read itself, after handing the reading on.
#include "platform/mcom/connection_state.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>
#include <poll.h>
#include <sys/socket.h>

namespace mcom::remoting {

// Reaches the connection's state (a friend's job).
struct ConnectionAccess {
    static Connection::State& Of(Connection& connection) { return *connection.state_; }
    // The deadline the clock should check again (0: none), after closing a connection whose begun
    // frame is overdue.
    static int64_t CheckFrameDeadline(Connection& connection, int64_t now) {
        Connection::State& state = Of(connection);
        int64_t deadline = state.frameDeadline.load();
        if (deadline != 0 && deadline <= now) {
            // As Close does, without waiting behind a sender that is stuck (checked again soon).
            std::unique_lock lock(state.writeMutex, std::try_to_lock);
            if (!lock) return now + 1000000000;
            if (!state.closed) {
                state.closed = true;
                ::shutdown(state.fd, SHUT_RDWR);  // the reader sees the end and cleans up
            }
            return 0;
        }
        if (deadline != 0) return deadline;
        state.inDeadlines.store(false);
        // A frame begun meanwhile found the flag still set: take it on again.
        deadline = state.frameDeadline.load();
        if (deadline != 0 && !state.inDeadlines.exchange(true)) return deadline;
        return 0;
    }
};

namespace {

using apartment_detail::Watcher;

class WatchedConnection final : public apartment_detail::Readable {
public:
    explicit WatchedConnection(std::weak_ptr<Connection> connection) : connection_(std::move(connection)) {}
    size_t OnReadable() override;
    void OnWatcherEnded() override;

private:
    std::weak_ptr<Connection> connection_;
};

void RunGuarded(std::function<void()>& work) noexcept {
    try {
        work();
    } catch (...) {
    }
}

std::atomic<int64_t> g_frameDeadlineMs{std::chrono::duration_cast<std::chrono::milliseconds>(kFrameDeadline).count()};

int64_t SteadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Closes the connections whose begun frame has not become whole by its deadline: one entry per
// connection, checked at the earliest deadline it may have.
class FrameDeadlines {
public:
    void Add(std::weak_ptr<Connection> connection, int64_t deadline) {
        std::lock_guard lock(mutex_);
        bool earliest = armed_.empty() || deadline < armed_.begin()->first;
        armed_.emplace(deadline, std::move(connection));
        if (!running_) {
            try {
                std::thread([this] { Run(); }).detach();
                running_ = true;
            } catch (...) {
                armed_.clear();  // no clock: frames are not timed
            }
        } else if (earliest) {
            changed_.notify_one();
        }
    }

private:
    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (armed_.empty()) {
                changed_.wait(lock);
                continue;
            }
            auto first = armed_.begin();
            int64_t now = SteadyNanos();
            if (now < first->first) {
                changed_.wait_for(lock, std::chrono::nanoseconds(first->first - now));
                continue;
            }
            std::weak_ptr<Connection> due = std::move(first->second);
            armed_.erase(first);
            lock.unlock();
            int64_t again = 0;
            std::shared_ptr<Connection> connection = due.lock();
            if (connection) again = ConnectionAccess::CheckFrameDeadline(*connection, now);
            lock.lock();
            if (again != 0) armed_.emplace(again, std::move(due));
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::multimap<int64_t, std::weak_ptr<Connection>> armed_;
    bool running_ = false;
};

FrameDeadlines& Deadlines() {
    static auto* deadlines = new FrameDeadlines;  // lives until the process ends (its thread uses it)
    return *deadlines;
}

}  // namespace

void SetFrameDeadline(std::chrono::milliseconds deadline) { g_frameDeadlineMs.store(deadline.count()); }

void Connection::State::ArmFrameDeadline() {
    int64_t deadline = SteadyNanos() + g_frameDeadlineMs.load() * 1000000;
    frameDeadline.store(deadline);
    if (!inDeadlines.exchange(true)) Deadlines().Add(self->weak_from_this(), deadline);
}


size_t WatchedConnection::OnReadable() {
    std::shared_ptr<Connection> connection = connection_.lock();
    return connection ? ConnectionAccess::Of(*connection).OnReadable() : 0;
}

void WatchedConnection::OnWatcherEnded() {
    if (std::shared_ptr<Connection> connection = connection_.lock()) ConnectionAccess::Of(*connection).Rehome();
}

bool Connection::State::StartWatching(const std::shared_ptr<Connection>& shared) {
    readable = std::make_shared<WatchedConnection>(shared);
    home = apartment_detail::CurrentSingleThreaded();
    if (home) watcher = home->ConnectionWatcher();
    if (!watcher) {
        home = nullptr;
        watcher = std::make_shared<Watcher>(Watcher::Mode::kShared);
    }
    watchKey = Watcher::NewKey();
    keepAlive = shared;
    std::lock_guard lock(readMutex);
    // An apartment's thread waits for its replies through its watcher.
    unasked = static_cast<bool>(onCreate) || home;
    if (!watcher->Add(fd, watchKey, readable, IdleWatch())) {
        keepAlive.reset();
        return false;
    }
    armedFor = IdleWatch();
    if (!home && !watcher->EnsureSpareReader()) {
        watcher->Remove(fd, watchKey);
        watcher->Close();
        keepAlive.reset();
        return false;
    }
    return true;
}

void Connection::State::Rehome() {
    std::lock_guard lock(readMutex);
    if (readEnded || !home) return;
    watcher->Remove(fd, watchKey);
    home = nullptr;
    watcher = std::make_shared<Watcher>(Watcher::Mode::kShared);
    Watcher::Watch watch = reading ? Watcher::Watch::kNothing : IdleWatch();
    armedFor = watcher->Add(fd, watchKey, readable, watch) ? watch : Watcher::Watch::kNothing;
    watcher->EnsureSpareReader();
}

void Connection::State::WatchForData() {
    std::lock_guard lock(readMutex);
    if (unasked) return;
    unasked = true;
    if (!reading && !readEnded && armedFor != Watcher::Watch::kData) {
        watcher->Arm(fd, watchKey, Watcher::Watch::kData);
        armedFor = Watcher::Watch::kData;
    }
}

size_t Connection::State::OnReadable() {
    Reader reader;
    {
        std::lock_guard lock(readMutex);
        if (watcher && watcher->Shared()) armedFor = Watcher::Watch::kNothing;  // the readiness disarmed it
        if (reading || readEnded) return 0;  // the one reading sees the data
        reading = true;
        if (home && home->IsCurrentThread()) reader.apartment = home.get();
    }
    reader.freeCalls = !apartment_detail::CurrentSingleThreaded();
    if (!Receive(false)) {
        OnClosed();
        return 0;
    }
    Deferred deferred;
    for (;;) {
        wire::Message message;
        Frame frame = NextFrame(&message);
        if (frame == Frame::kBad) {
            OnClosed();  // not our protocol or oversized: drop the peer
            return 0;
        }
        if (frame == Frame::kNone) break;
        Handle(std::move(message), &deferred, reader);
        if (deferred.work) break;
    }
    ReleaseRead();
    if (!deferred.work) return 0;
    RunGuarded(deferred.work);
    if (deferred.holdsCallSlot) apartment_detail::ReturnCallSlot();
    return 1;
}

bool Connection::State::TakeReading() {
    std::lock_guard lock(readMutex);
    if (reading || readEnded) return false;
    reading = true;
    // Its reply must not wake a reader thread; the peer's end may.
    if (armedFor == Watcher::Watch::kData) {
        watcher->Disarm(fd, watchKey);
        armedFor = Watcher::Watch::kNothing;
    }
    return true;
}

bool Connection::State::Wait(const std::shared_ptr<Pending>& waiting, bool leads, ScopedCallLimit* limit,
                             HRESULT* hr) {
    if (leads) return ReadAsCaller(*waiting, limit, hr);
    auto finished = [&] { return waiting->finished.load(std::memory_order_acquire); };
    if (waiting->apartment && waiting->apartment->IsCurrentThread()) {
        // Its apartment serves incoming calls, and reads the connections it opened, meanwhile;
        // another connection's reply comes through that connection's reader threads.
        bool otherHome;
        {
            std::lock_guard lock(readMutex);
            otherHome = waiting->apartment != home;
        }
        if (otherHome) WatchForData();
        if (limit == nullptr) {
            waiting->apartment->PumpUntil(finished);
            return true;
        }
        bool reached = false;
        waiting->apartment->PumpUntil([&] { return finished() || (reached = LimitReached(limit, hr)); },
                                      [&] { return static_cast<int>(limit->NextWait().count()); });
        return !reached || finished();
    }
    for (;;) {
        {
            std::lock_guard lock(readMutex);
            if (finished()) return true;
            if (!reading && !readEnded) {
                leads = true;
                reading = true;
                if (armedFor == Watcher::Watch::kData) {
                    watcher->Disarm(fd, watchKey);
                    armedFor = Watcher::Watch::kNothing;
                }
            } else {
                idleWaiters.push_back(waiting.get());
            }
        }
        if (leads) return ReadAsCaller(*waiting, limit, hr);
        bool reached = false;
        {
            std::unique_lock lock(waiting->mutex);
            auto woken = [&] { return waiting->finished.load() || waiting->mayRead.load(); };
            if (limit == nullptr) {
                waiting->done.wait(lock, woken);
            } else {
                while (!woken() && !(reached = LimitReached(limit, hr))) waiting->done.wait_for(lock, limit->NextWait(), woken);
            }
        }
        bool handed;
        {
            std::lock_guard lock(readMutex);
            auto it = std::find(idleWaiters.begin(), idleWaiters.end(), waiting.get());
            if (it != idleWaiters.end()) idleWaiters.erase(it);
            handed = waiting->mayRead.exchange(false);
        }
        if (handed) {
            if (finished() || reached) {
                ReleaseRead();
                return finished();
            }
            return ReadAsCaller(*waiting, limit, hr);
        }
        if (finished()) return true;
        if (reached) return false;
    }
}

bool Connection::State::ReadAsCaller(Pending& waiting, ScopedCallLimit* limit, HRESULT* hr) {
    Reader nothingHere;  // the caller runs no incoming call while it waits
    for (;;) {
        wire::Message message;
        Frame frame = NextFrame(&message);
        if (frame == Frame::kBad) {
            OnClosed();
            return true;
        }
        if (frame == Frame::kWhole) {
            Deferred deferred;
            Handle(std::move(message), &deferred, nothingHere);
            if (waiting.finished.load(std::memory_order_acquire)) {
                ReleaseRead();
                return true;
            }
            continue;
        }
        if (limit != nullptr) {
            // Nothing to read yet: wait for it within the limit, then read what came.
            if (LimitReached(limit, hr)) {
                ReleaseRead();
                return false;
            }
            if (!WaitReadable(static_cast<int>(limit->NextWait().count()))) continue;
        }
        if (!Receive(limit == nullptr)) {
            OnClosed();
            return true;
        }
    }
}

void Connection::State::ReleaseRead() {
    std::shared_ptr<Watcher> kick;
    {
        std::lock_guard lock(readMutex);
        if (readEnded) return;
        if (!idleWaiters.empty()) {
            // The oldest waiting caller reads on; the lock keeps it waiting until it is told.
            Pending* next = idleWaiters.front();
            idleWaiters.pop_front();
            next->mayRead.store(true);
            { std::lock_guard wake(next->mutex); }
            next->done.notify_all();
            return;
        }
        if (HasWholeFrame()) kick = watcher;  // data the socket no longer shows
        reading = false;
        if (armedFor != IdleWatch()) {
            watcher->Arm(fd, watchKey, IdleWatch());
            armedFor = IdleWatch();
        }
    }
    if (kick) kick->Kick(readable);
}

Connection::State::Frame Connection::State::NextFrame(wire::Message* message) {
    size_t held = readEnd - readStart;
    if (held < wire::kHeaderSize) return Frame::kNone;
    wire::Header header;
    if (!wire::DecodeHeader({readBuffer.data() + readStart, wire::kHeaderSize}, &header)) return Frame::kBad;
    size_t need = wire::kHeaderSize + header.bodySize;
    if (held < need) return Frame::kNone;
    bool decoded = wire::DecodeBody({readBuffer.data() + readStart + wire::kHeaderSize, header.bodySize}, message);
    readStart += need;
    if (readStart == readEnd) readStart = readEnd = 0;
    NoteFrameProgress();
    return decoded ? Frame::kWhole : Frame::kBad;
}

bool Connection::State::HasWholeFrame() const {
    size_t held = readEnd - readStart;
    if (held < wire::kHeaderSize) return false;
    wire::Header header;
    if (!wire::DecodeHeader({readBuffer.data() + readStart, wire::kHeaderSize}, &header)) return true;  // to be dropped
    return held >= wire::kHeaderSize + header.bodySize;
}

bool Connection::State::WaitReadable(int timeoutMs) const {
    pollfd ready{fd, POLLIN | POLLRDHUP, 0};
    int n;
    do {
        n = ::poll(&ready, 1, timeoutMs);
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

bool Connection::State::Receive(bool block) {
    if (HasWholeFrame()) return true;
    constexpr size_t kPiece = 64 * 1024;
    if (readStart == readEnd && readBuffer.size() > 4 * kPiece) {
        // A big frame has gone: so does its room.
        std::vector<uint8_t>().swap(readBuffer);
        readStart = readEnd = 0;
    }
    if (readStart > 0 && readBuffer.size() - readEnd < kPiece) {
        std::copy(readBuffer.begin() + static_cast<ptrdiff_t>(readStart),
                  readBuffer.begin() + static_cast<ptrdiff_t>(readEnd), readBuffer.begin());
        readEnd -= readStart;
        if (frameDeadlineArmed) frameStart -= readStart;
        readStart = 0;
    }
    if (readBuffer.size() - readEnd < kPiece) {
        // The buffer grows with the bytes that came, not with what a header announces.
        size_t need = wire::kHeaderSize;
        wire::Header header;
        if (readEnd - readStart >= wire::kHeaderSize &&
            wire::DecodeHeader({readBuffer.data() + readStart, wire::kHeaderSize}, &header))
            need += header.bodySize;
        readBuffer.resize(std::max(readEnd + kPiece, std::min(2 * readBuffer.size(), readStart + need)));
        bufferSize.store(readBuffer.size(), std::memory_order_relaxed);
    }
    for (;;) {
        ssize_t n = ::recv(fd, readBuffer.data() + readEnd, readBuffer.size() - readEnd, block ? 0 : MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && !block && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        readEnd += static_cast<size_t>(n);
        bytesReceived.fetch_add(static_cast<size_t>(n), std::memory_order_relaxed);
        NoteFrameProgress();
        return true;
    }
}

void Connection::State::NoteFrameProgress() {
    // A frame that has started must be whole within the deadline; the clock starts with its first
    // bytes (a frame that follows a whole one starts it again).
    if (readEnd - readStart == 0 || HasWholeFrame()) {
        if (frameDeadlineArmed) frameDeadline.store(0);
        frameDeadlineArmed = false;
        return;
    }
    if (frameDeadlineArmed && frameStart == readStart) return;
    frameDeadlineArmed = true;
    frameStart = readStart;
    ArmFrameDeadline();
}

}  // namespace mcom::remoting
