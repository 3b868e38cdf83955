/*
 * Implements single-threaded apartments and the threads that run calls. An apartment owns a work
 * queue and an eventfd registered in a Watcher beside the connections its thread reads. Post from
 * any thread queues work and writes the eventfd, and the owning thread runs the queue from Serve,
 * PumpUntil or the watcher. Thread-local state counts nested initializations and holds the
 * thread's apartment, while calls of other apartments go to an elastic pool capped by an atomic
 * counter.
 */
#include "platform/mcom/apartment.h"

#include "platform/mcom/watcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace mcom {

namespace apartment_detail {

namespace {

// Work of an apartment or the pool never ends the process with an exception.
void RunGuarded(std::function<void()>& work) noexcept {
    try {
        // Exceptions are swallowed, so a throwing work item ends only itself and nothing reports
        // it.
        work();
    } catch (...) {
    }
}

}  // namespace

namespace {

// The apartment's queue seen by its watcher: readable while work waits.
class QueueReadable final : public Readable {
public:
    explicit QueueReadable(Apartment* apartment) : apartment_(apartment) {}
    size_t OnReadable() override { return apartment_->RunQueued(); }
    void OnWatcherEnded() override {}

private:
    Apartment* apartment_;
};

}  // namespace

struct Apartment::State {
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    // Taken when State is built, so the Apartment must be constructed on the thread it serves, as
    // InitializeApartment does.
    std::thread::id owner = std::this_thread::get_id();
    bool ended = false;
    int eventFd = -1;
    std::atomic<bool> signalled{false};  // eventFd was written since it was last read
    uint64_t queueKey = 0;
    std::shared_ptr<Watcher> watcher = std::make_shared<Watcher>(Watcher::Mode::kOneThread);
    std::shared_ptr<QueueReadable> queueReadable;
};

Apartment::Apartment() : state_(std::make_unique<State>()) {
    // Non-blocking, so the read in RunQueued returns at once when no write is pending. If eventfd
    // fails, the queue is never added to the watcher.
    state_->eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    state_->queueReadable = std::make_shared<QueueReadable>(this);
    state_->queueKey = Watcher::NewKey();
    if (state_->eventFd >= 0) state_->watcher->Add(state_->eventFd, state_->queueKey, state_->queueReadable, Watcher::Watch::kData);
}

Apartment::~Apartment() {
    if (state_->eventFd >= 0) ::close(state_->eventFd);
}

bool Apartment::Post(std::function<void()> work) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->ended) return false;
        // The write happens after the lock is released; several posts before a read add up in one
        // counter value, which RunQueued drains with a single read.
        state_->queue.push_back(std::move(work));
    }
    state_->signalled.store(true);
    uint64_t one = 1;
    (void)!::write(state_->eventFd, &one, sizeof one);
    return true;
}

// The watcher's descriptor and not the eventfd, so one descriptor reports both queued work and
// ready connections.
int Apartment::EventFd() const { return state_->watcher->Fd(); }

bool Apartment::HasQueued() {
    std::lock_guard lock(state_->mutex);
    return !state_->queue.empty();
}

std::shared_ptr<Watcher> Apartment::ConnectionWatcher() {
    std::lock_guard lock(state_->mutex);
    if (state_->ended) return nullptr;
    return state_->watcher;
}

void Apartment::PumpUntil(const std::function<bool()>& done, const std::function<int()>& waitMs) {
    while (!done()) {
        // Queued work always goes before waiting, and waitMs is asked again before every wait, so
        // a deadline can shorten each one.
        if (HasQueued()) {
            RunQueued();
            continue;
        }
        Serve(waitMs ? waitMs() : -1);
    }
}

void Apartment::Wake() {
    if (IsCurrentThread()) return;  // its own wait checks again before it sleeps
    state_->signalled.store(true);
    uint64_t one = 1;
    (void)!::write(state_->eventFd, &one, sizeof one);
}

size_t Apartment::RunQueued() {
    // The flag and the counter are cleared before the queue is taken, so a Post that lands
    // meanwhile sets them again and is not lost. Work runs outside the lock, so it may Post more,
    // and that work runs in this same pass.
    state_->signalled.store(false);
    uint64_t count;
    (void)!::read(state_->eventFd, &count, sizeof count);
    size_t ran = 0;
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->queue.empty()) return ran;
            work = std::move(state_->queue.front());
            state_->queue.pop_front();
        }
        RunGuarded(work);
        ++ran;
    }
}

size_t Apartment::Serve(int timeoutMs) {
    std::shared_ptr<Readable> only;
    // The shortcut applies only to a zero wait with a single other target returned by
    // OnlyTargetBesides.
    if (timeoutMs == 0 && (only = state_->watcher->OnlyTargetBesides(state_->queueKey))) {
        // One connection: reading it at once costs what asking epoll which is ready would.
        size_t served = only->OnReadable() + state_->watcher->ServeKicks();
        if (state_->signalled.load() || HasQueued()) served += RunQueued();
        return served;
    }
    size_t served = state_->watcher->WaitAndServe(timeoutMs);
    if (HasQueued()) served += RunQueued();
    return served;
}

bool Apartment::IsCurrentThread() const { return state_->owner == std::this_thread::get_id(); }

void Apartment::End() {
    std::deque<std::function<void()>> left;
    {
        std::lock_guard lock(state_->mutex);
        // Set first, so from here on Post fails and ConnectionWatcher returns null; the queue is
        // taken out under the lock.
        state_->ended = true;
        left.swap(state_->queue);
    }
    // Work that was queued still runs (it answers its callers and drops its references).
    for (auto& work : left) RunGuarded(work);
    // Connections this thread read get reader threads of their own from now on.
    for (auto& target : state_->watcher->Targets()) target->OnWatcherEnded();
}

namespace {

struct ThreadState {
    int depth = 0;
    ApartmentKind kind = ApartmentKind::kMultiThreaded;
    std::shared_ptr<Apartment> apartment;
};
thread_local ThreadState t_state;

// Threads that finished their work wait a while for more before they end; at most
// kMaxPoolThreads of them live at once.
class ThreadPool {
public:
    bool Run(std::function<void()> work) {
        std::unique_lock lock(mutex_);
        // Work is queued only when idle threads outnumber the work already queued: with 2 idle and
        // 1 queued the item is queued, and with 1 and 1 a new thread starts.
        if (idle_ > queue_.size()) {
            queue_.push_back(std::move(work));
            ready_.notify_one();
            return true;
        }
        if (threads_ >= kMaxPoolThreads) return false;
        // Counted before the thread exists, so concurrent callers cannot pass the cap; the count
        // is undone if starting the thread throws.
        ++threads_;
        lock.unlock();
        try {
            std::thread([this, first = std::move(work)]() mutable { Loop(std::move(first)); }).detach();
        } catch (...) {
            lock.lock();
            --threads_;
            return false;
        }
        return true;
    }

private:
    void Loop(std::function<void()> work) {
        for (;;) {
            RunGuarded(work);
            // Releases the finished work's captures before the thread idles for up to 10 s.
            work = nullptr;
            std::unique_lock lock(mutex_);
            ++idle_;
            ready_.wait_for(lock, std::chrono::seconds(10), [&] { return !queue_.empty(); });
            --idle_;
            // Nothing arrived within 10 s, so the thread ends and gives back its count under the
            // lock.
            if (queue_.empty()) {
                --threads_;
                return;
            }
            work = std::move(queue_.front());
            queue_.pop_front();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    size_t idle_ = 0;
    size_t threads_ = 0;
};

}  // namespace

std::shared_ptr<Apartment> CurrentSingleThreaded() { return t_state.apartment; }

namespace {

ThreadPool& Pool() {
    // Never destroyed, so detached pool threads that are still in Loop at exit never use a
    // destroyed pool.
    static ThreadPool* pool = new ThreadPool;  // lives until the process ends
    return *pool;
}

std::atomic<size_t> g_runningCalls{0};

// Gives the place back when the call's work ends, also by an exception.
struct CallSlotHeld {
    CallSlotHeld() = default;
    CallSlotHeld(const CallSlotHeld&) = delete;
    CallSlotHeld& operator=(const CallSlotHeld&) = delete;
    ~CallSlotHeld() { ReturnCallSlot(); }
};

}  // namespace

bool TakeCallSlot() {
    size_t running = g_runningCalls.load();
    do {
        if (running >= kMaxCallThreads) return false;
    } while (!g_runningCalls.compare_exchange_weak(running, running + 1));
    return true;
}

void ReturnCallSlot() { g_runningCalls.fetch_sub(1); }

bool RunOnOwnThread(std::function<void()> work) {
    if (!TakeCallSlot()) return false;
    // The slot taken above is held by the work itself and given back when the work ends; if no
    // thread takes the work, the slot is given back here.
    bool started = Pool().Run([work = std::move(work)]() mutable {
        CallSlotHeld slot;
        RunGuarded(work);
    });
    if (!started) ReturnCallSlot();
    return started;
}

bool RunReaderThread(std::function<void()> work) { return Pool().Run(std::move(work)); }

}  // namespace apartment_detail

using apartment_detail::t_state;

HRESULT InitializeApartment(ApartmentKind kind) {
    // A nested call of the same kind only deepens the count; the apartment is made on the first
    // call alone.
    if (t_state.depth > 0) {
        if (t_state.kind != kind) return RPC_E_CHANGED_MODE;
        ++t_state.depth;
        return S_FALSE;
    }
    t_state.kind = kind;
    t_state.depth = 1;
    if (kind == ApartmentKind::kSingleThreaded) t_state.apartment = std::make_shared<apartment_detail::Apartment>();
    return S_OK;
}

void UninitializeApartment() {
    // Only the call that matches the first initialization ends the apartment; a call at depth zero
    // does nothing.
    if (t_state.depth == 0 || --t_state.depth > 0) return;
    if (t_state.apartment) {
        t_state.apartment->End();
        t_state.apartment.reset();
    }
}

int ApartmentEventFd() { return t_state.apartment ? t_state.apartment->EventFd() : -1; }

size_t ProcessIncomingCalls() { return t_state.apartment ? t_state.apartment->Serve(0) : 0; }

size_t WaitForIncomingCalls(std::chrono::milliseconds timeout) {
    if (!t_state.apartment) {
        std::this_thread::sleep_for(timeout);
        return 0;
    }
    // Clamped to 0 through 2^30 ms so the value fits an int and stays non-negative.
    return t_state.apartment->Serve(static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 1 << 30)));
}

}  // namespace mcom
