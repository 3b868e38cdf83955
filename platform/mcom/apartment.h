#pragma once
// Stand-in for COM apartments (CoInitializeEx, CoUninitialize and the waits of a single-threaded
// apartment).
//
// A thread joins the multithreaded apartment or makes its own single-threaded one. Objects that
// a thread hands to another process belong to that thread's apartment: calls into objects of
// the multithreaded apartment (and of threads that joined none) each run on a thread of their
// own; calls into objects of a single-threaded apartment run on its thread only, when it
// processes them: in its event loop (ApartmentEventFd becomes readable, then
// ProcessIncomingCalls) and whenever it waits for the answer of an outgoing call, so a callback
// during a call never deadlocks.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "platform/mcom/hresult.h"

namespace mcom {

enum class ApartmentKind { kMultiThreaded, kSingleThreaded };

// S_OK the first time on a thread, S_FALSE when the thread is already in that kind of apartment
// (each success needs its UninitializeApartment), RPC_E_CHANGED_MODE for the other kind.
HRESULT InitializeApartment(ApartmentKind kind);
void UninitializeApartment();

class ApartmentScope {
public:
    explicit ApartmentScope(ApartmentKind kind) : result_(InitializeApartment(kind)) {}
    ~ApartmentScope() {
        if (Succeeded(result_)) UninitializeApartment();
    }
    ApartmentScope(const ApartmentScope&) = delete;
    ApartmentScope& operator=(const ApartmentScope&) = delete;
    HRESULT Result() const { return result_; }

private:
    HRESULT result_;
};

// Single-threaded apartment of the calling thread: a descriptor that is readable while calls
// wait (-1 on other threads), running the waiting calls (their count), and waiting up to
// `timeout` for calls to arrive and running them.
int ApartmentEventFd();
size_t ProcessIncomingCalls();
size_t WaitForIncomingCalls(std::chrono::milliseconds timeout);

namespace apartment_detail {

class Watcher;

// The queue of one single-threaded apartment, and the connections its thread reads itself.
class Apartment {
public:
    Apartment();
    ~Apartment();
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

    // Queues work for the apartment's thread; false once the apartment has ended.
    bool Post(std::function<void()> work);
    // Serves queued work and the watched connections until done() holds; another thread that
    // makes it true must call Wake afterwards. With waitMs, no single wait lasts longer than it
    // says, so that done() can also turn true by the clock.
    void PumpUntil(const std::function<bool()>& done, const std::function<int()>& waitMs = nullptr);
    void Wake();
    size_t RunQueued();
    // Runs what is queued and serves the watched connections that are ready, waiting up to
    // timeoutMs (0: not at all) for something to be.
    size_t Serve(int timeoutMs);
    bool HasQueued();
    // Readable while work waits or a watched connection has data (the watcher's descriptor).
    int EventFd() const;
    bool IsCurrentThread() const;
    void End();
    // The watcher of the connections this thread reads; null once the apartment has ended.
    std::shared_ptr<Watcher> ConnectionWatcher();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The single-threaded apartment of the calling thread, or null.
std::shared_ptr<Apartment> CurrentSingleThreaded();

// Calls that run at once in this process, at most: on threads of the pool (RunOnOwnThread) or
// on the reader threads of connections (which take a place with TakeCallSlot).
inline constexpr size_t kMaxCallThreads = 128;
// Threads of the pool, at most: a thread for every call, and readers of the connections besides.
inline constexpr size_t kMaxPoolThreads = 2 * kMaxCallThreads + 128;

// Runs work on a thread of its own (an idle thread of an elastic pool, or a new one), so that
// no call ever waits for another. False, with the work dropped, when kMaxCallThreads calls are
// running or no thread can be started. An exception that escapes the work is dropped.
bool RunOnOwnThread(std::function<void()> work);

// A place among the kMaxCallThreads calls, for a call that runs on a thread it already has;
// false when there is none. Each place taken is given back with ReturnCallSlot.
bool TakeCallSlot();
void ReturnCallSlot();

// Runs a connection's reader loop on a thread of the pool, outside the calls' places.
bool RunReaderThread(std::function<void()> work);

}  // namespace apartment_detail

}  // namespace mcom
