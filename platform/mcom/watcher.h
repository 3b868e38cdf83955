#pragma once
// Waiting for descriptors that have data, over epoll. A single-threaded apartment has one watcher
// that only its thread waits on (level-triggered); a connection read by no apartment has one that
// a few reader threads wait on together (each readiness goes to one of them, once, until it is
// armed again), so its wake-ups stay with its own threads.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace mcom::apartment_detail {

// Something whose descriptor a watcher watches.
class Readable {
public:
    virtual ~Readable() = default;
    // The descriptor is readable (or was closed), or a read was asked for: read it on this thread.
    // The number of calls served here.
    virtual size_t OnReadable() = 0;
    // The apartment that watched it ends: reader threads of the connection's own take over.
    virtual void OnWatcherEnded() = 0;
};

class Watcher : public std::enable_shared_from_this<Watcher> {
public:
    enum class Mode { kOneThread, kShared };
    explicit Watcher(Mode mode);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // The epoll descriptor (readable while something watched is ready); -1 when it could not be made.
    int Fd() const { return epoll_; }
    bool Shared() const { return mode_ == Mode::kShared; }

    static uint64_t NewKey();
    // What an armed descriptor is watched for: data, or only the peer's end (where nothing comes
    // unasked, a caller reads its reply itself and the watch need not change for it).
    enum class Watch { kNothing, kEnd, kData };
    // Watches fd for target; false when epoll refuses it.
    bool Add(int fd, uint64_t key, std::weak_ptr<Readable> target, Watch watch);
    void Arm(int fd, uint64_t key, Watch watch);
    void Disarm(int fd, uint64_t key);
    void Remove(int fd, uint64_t key);

    // Has target read on a watching thread soon (data it already holds waits to be handled).
    void Kick(std::weak_ptr<Readable> target);

    // Waits up to timeoutMs (-1: without end) for at most one ready descriptor and serves it; the
    // calls served. A one-thread watcher serves all that are ready.
    size_t WaitAndServe(int timeoutMs);

    // Shared watcher: before a reader thread runs a call that may take long, another thread has to
    // wait for the rest; false when no thread can be had.
    bool EnsureSpareReader();

    // The one target watched besides `key`, or null when there are more or none.
    std::shared_ptr<Readable> OnlyTargetBesides(uint64_t key);
    // Serves the targets kicked (without waiting); the calls served.
    size_t ServeKicks();

    // Everything watched (for the end of an apartment).
    std::vector<std::shared_ptr<Readable>> Targets();

    // A shared watcher's reader threads end (the connection it watched has closed).
    void Close();

private:
    uint32_t Events(Watch watch) const;
    std::shared_ptr<Readable> Find(uint64_t key);
    size_t TakeKicks();
    void ReaderLoop();

    Mode mode_;
    int epoll_ = -1;
    int kickFd_ = -1;
    std::mutex mutex_;
    std::unordered_map<uint64_t, std::weak_ptr<Readable>> targets_;
    std::deque<std::weak_ptr<Readable>> kicks_;
    std::atomic<int> waiting_{0};
    std::atomic<bool> closed_{false};
};

}  // namespace mcom::apartment_detail
