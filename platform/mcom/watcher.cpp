/*
 * Implements the watcher over one epoll instance plus an eventfd that is registered under key 0
 * and carries kicks. Targets are held weakly in a map keyed by NewKey values, so a target that has
 * already been destroyed is skipped rather than called. A one-thread watcher is level-triggered,
 * and WaitAndServe serves up to 16 ready descriptors and every queued kick in one pass. A shared
 * watcher registers everything one-shot, so each readiness wakes a single reader thread; the
 * descriptor must be re-armed with Arm before it reports again. Reader threads run ReaderLoop, are
 * started by EnsureSpareReader and leave after Close.
 */
#include "platform/mcom/watcher.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/mcom/apartment.h"

namespace mcom::apartment_detail {

namespace {

// NewKey starts counting at 1, so no target key can equal this one.
constexpr uint64_t kKickKey = 0;
constexpr int kIdleReaderMs = 10000;  // a spare reader thread ends after this long without work

}  // namespace

// If either epoll_create1 or eventfd fails, the kick is never registered; Add and WaitAndServe
// then refuse to work because epoll_ is negative.
Watcher::Watcher(Mode mode) : mode_(mode), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    kickFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ >= 0 && kickFd_ >= 0) {
        epoll_event event{};
        // In shared mode the kick is one-shot as well, so a single write wakes only one reader
        // thread, which must re-arm it.
        event.events = EPOLLIN | (mode_ == Mode::kShared ? EPOLLONESHOT : 0u);
        event.data.u64 = kKickKey;
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, kickFd_, &event);
    }
}

Watcher::~Watcher() {
    if (kickFd_ >= 0) ::close(kickFd_);
    if (epoll_ >= 0) ::close(epoll_);
}

// One counter serves all watchers, and relaxed ordering is enough because only uniqueness matters.
uint64_t Watcher::NewKey() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

uint32_t Watcher::Events(Watch watch) const {
    uint32_t oneShot = mode_ == Mode::kShared ? EPOLLONESHOT : 0u;
    switch (watch) {
    case Watch::kNothing: return 0;
    case Watch::kEnd: return EPOLLRDHUP | oneShot;
    case Watch::kData: return EPOLLIN | EPOLLRDHUP | oneShot;
    }
    return 0;
}

// The map entry goes in before epoll_ctl so that a readiness reported at once on another reader
// thread already finds its target. A duplicate key replaces the earlier target.
bool Watcher::Add(int fd, uint64_t key, std::weak_ptr<Readable> target, Watch watch) {
    if (epoll_ < 0) return false;
    {
        std::lock_guard lock(mutex_);
        targets_[key] = std::move(target);
    }
    epoll_event event{};
    event.events = Events(watch);
    event.data.u64 = key;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
        std::lock_guard lock(mutex_);
        targets_.erase(key);
        return false;
    }
    return true;
}

void Watcher::Arm(int fd, uint64_t key, Watch watch) {
    epoll_event event{};
    event.events = Events(watch);
    event.data.u64 = key;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
}

// The descriptor stays registered and its key stays mapped; only the event mask is emptied.
void Watcher::Disarm(int fd, uint64_t key) {
    epoll_event event{};
    event.data.u64 = key;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
}

// A thread that already took an event for this key finds nothing once the entry is erased and
// skips it.
void Watcher::Remove(int fd, uint64_t key) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lock(mutex_);
    targets_.erase(key);
}

// The eventfd counter adds up, so several kicks before one read produce a single wake-up, while
// the deque keeps every target.
void Watcher::Kick(std::weak_ptr<Readable> target) {
    {
        std::lock_guard lock(mutex_);
        kicks_.push_back(std::move(target));
    }
    uint64_t one = 1;
    (void)!::write(kickFd_, &one, sizeof one);
}

std::shared_ptr<Readable> Watcher::Find(uint64_t key) {
    std::lock_guard lock(mutex_);
    auto it = targets_.find(key);
    return it == targets_.end() ? nullptr : it->second.lock();
}

std::vector<std::shared_ptr<Readable>> Watcher::Targets() {
    std::vector<std::shared_ptr<Readable>> result;
    std::lock_guard lock(mutex_);
    for (auto& [key, target] : targets_)
        if (auto held = target.lock()) result.push_back(std::move(held));
    return result;
}

// Example: with a map of {key, t}, this returns t locked; a map of size 1 or 3 gives null.
std::shared_ptr<Readable> Watcher::OnlyTargetBesides(uint64_t key) {
    std::lock_guard lock(mutex_);
    if (targets_.size() != 2 || !targets_.count(key)) return nullptr;
    for (auto& [known, target] : targets_)
        if (known != key) return target.lock();
    return nullptr;
}

// Peeking under the lock avoids reading the eventfd when nothing is queued.
size_t Watcher::ServeKicks() {
    {
        std::lock_guard lock(mutex_);
        if (kicks_.empty()) return 0;
    }
    return TakeKicks();
}

// Reading resets the eventfd counter. Because the descriptor is non-blocking, a zero counter makes
// the read fail instead of block. Targets are called outside the lock so that OnReadable can call
// Kick or Add without deadlocking on the non-recursive mutex.
size_t Watcher::TakeKicks() {
    uint64_t count;
    (void)!::read(kickFd_, &count, sizeof count);
    std::deque<std::weak_ptr<Readable>> kicked;
    {
        std::lock_guard lock(mutex_);
        if (mode_ == Mode::kShared) {
            // One per reader thread: the rest go to the next one.
            if (!kicks_.empty()) {
                kicked.push_back(std::move(kicks_.front()));
                kicks_.pop_front();
            }
            if (!kicks_.empty()) {
                uint64_t one = 1;
                (void)!::write(kickFd_, &one, sizeof one);
            }
        } else {
            kicked.swap(kicks_);
        }
    }
    // The one-shot kick is re-armed only after the counter is drained and rewritten, so the next
    // reader sees any remaining kicks.
    if (mode_ == Mode::kShared) Arm(kickFd_, kKickKey, Watch::kData);
    size_t served = 0;
    for (auto& target : kicked)
        if (auto held = target.lock()) served += held->OnReadable();
    return served;
}

size_t Watcher::WaitAndServe(int timeoutMs) {
    if (epoll_ < 0) return 0;
    constexpr int kMany = 16;
    epoll_event events[kMany];
    int count = ::epoll_wait(epoll_, events, mode_ == Mode::kShared ? 1 : kMany, timeoutMs);
    // A timeout or an error, EINTR included, serves nothing.
    if (count <= 0) return 0;
    // Targets are looked up first: a target served may stop watching another.
    std::vector<std::shared_ptr<Readable>> ready;
    bool kicked = false;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kKickKey) {
            kicked = true;
        } else if (auto target = Find(events[i].data.u64)) {
            ready.push_back(std::move(target));
        }
    }
    size_t served = 0;
    for (auto& target : ready) served += target->OnReadable();
    // Kicks are taken after the descriptors that were ready in the same wait.
    if (kicked) served += TakeKicks();
    return served;
}

// A positive waiting_ means some thread is already inside epoll_wait. The lambda holds a
// shared_ptr to the watcher, so the watcher must be owned by one, and it lives as long as the
// thread.
bool Watcher::EnsureSpareReader() {
    if (mode_ != Mode::kShared) return true;
    if (waiting_.load() > 0) return true;
    return RunReaderThread([self = shared_from_this()] { self->ReaderLoop(); });
}

// The kick is written but never read here, so it stays readable. Each reader that wakes re-arms
// it, and the chain reaches every waiting thread.
void Watcher::Close() {
    closed_.store(true);
    uint64_t one = 1;
    (void)!::write(kickFd_, &one, sizeof one);
}

void Watcher::ReaderLoop() {
    for (;;) {
        waiting_.fetch_add(1);
        epoll_event event{};
        int count = ::epoll_wait(epoll_, &event, 1, kIdleReaderMs);
        // fetch_sub returns the earlier count, so left is the number of other threads still
        // waiting.
        int left = waiting_.fetch_sub(1) - 1;
        if (closed_.load()) {
            Arm(kickFd_, kKickKey, Watch::kData);  // the next waiting thread sees it too
            return;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return;
        // Example: when three idle threads time out together, left comes out as 2, 1 and 0, so two
        // exit and one keeps waiting.
        if (count == 0) {
            if (left > 0) return;  // others wait: this thread goes back to the pool
            continue;
        }
        // A target's one-shot registration stays disabled after this until Arm is called for it.
        if (event.data.u64 == kKickKey) {
            TakeKicks();
        } else if (auto target = Find(event.data.u64)) {
            target->OnReadable();
        }
    }
}

}  // namespace mcom::apartment_detail
