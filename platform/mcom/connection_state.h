#pragma once
// The state of one end of a connection, shared by the files that each do one of
// its jobs: transport.cpp (frames out and in, requests waiting for replies),
// object_tables.cpp (the objects exported to the peer and imported from it, and
// marshalling values across), stubs.cpp (serving the peer's requests).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/mcom/apartment.h"
#include "platform/mcom/call_limit.h"
#include "platform/mcom/remoting.h"
#include "platform/mcom/watcher.h"
#include "platform/mcom/wire.h"

namespace mcom::remoting {

static_assert(kMaxCallsPerConnection < apartment_detail::kMaxCallThreads, "a connection holds only a share");

// Connections open in this process.
inline std::atomic<size_t>& OpenConnections() {
    static std::atomic<size_t> count{0};
    return count;
}

inline bool IsDispatchInterface(const IID& iid) {
    if (iid == IDispatch::kIid) return true;
    const RegisteredInterface* registered = FindRegisteredInterface(iid);
    return registered && registered->desc && registered->desc->kind == InterfaceKind::kDual;
}

inline IUnknown* InterfaceOfVariant(const VARIANT& v) {
    if (v.vt == VT_UNKNOWN) return v.punkVal;
    if (v.vt == VT_DISPATCH) return v.pdispVal;
    return nullptr;
}

// A VARIANT holding an interface pointer that the caller already counted.
inline VARIANT AdoptInterface(VARTYPE vt, void* pointer) {
    VARIANT v;
    v.vt = vt;
    if (vt == VT_DISPATCH) {
        v.pdispVal = static_cast<IDispatch*>(pointer);
    } else {
        v.punkVal = static_cast<IUnknown*>(pointer);
    }
    return v;
}

struct Connection::State {
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        std::atomic<bool> finished{false};
        std::atomic<bool> mayRead{false};  // the reading of the connection was handed to this waiter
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
    };

    struct ExportEntry {
        uint64_t id = 0;
        IUnknown* key = nullptr;  // the identity's address, for the lookup by object
        std::shared_ptr<apartment_detail::Apartment> apartment;  // null: calls on threads of their own
        std::mutex mutex;
        Ptr<IUnknown> identity;
        std::vector<std::pair<IID, Ptr<IUnknown>>> interfaces;
        bool rawSinkAsked = false;
        Ptr<IUnknown> rawSink;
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
        // Whether the object takes every call as it comes (IRawCallSink), asked of it once.
        HRESULT RawSink(Ptr<IUnknown>* out) {
            {
                std::lock_guard lock(mutex);
                if (rawSinkAsked) {
                    if (!rawSink) return E_NOINTERFACE;
                    *out = rawSink;
                    return S_OK;
                }
            }
            HRESULT hr = InterfaceFor(IRawCallSink::kIid, out);
            std::lock_guard lock(mutex);
            if (identity) {
                rawSinkAsked = true;
                if (Succeeded(hr)) rawSink = *out;
            }
            return hr;
        }
        void Drop() {
            Ptr<IUnknown> released;
            Ptr<IUnknown> releasedSink;
            std::vector<std::pair<IID, Ptr<IUnknown>>> releasedInterfaces;
            {
                std::lock_guard lock(mutex);
                released = std::move(identity);
                releasedSink = std::move(rawSink);
                releasedInterfaces.swap(interfaces);
            }
        }
    };

    Connection* self = nullptr;
    int fd = -1;
    CreateHandler onCreate;
    std::atomic<bool> counted{true};  // among OpenConnections
    // Requests of the peer being served (each work item holds a mark), and how many of them hold
    // one of the process's call places.
    struct Serving {
        std::atomic<int> requests{0};
        std::atomic<int> places{0};
    };
    std::shared_ptr<Serving> serving = std::make_shared<Serving>();
    struct ServingMark {
        explicit ServingMark(std::shared_ptr<Serving> counts) : counts_(std::move(counts)) { ++counts_->requests; }
        ~ServingMark() {
            if (holdsPlace_) --counts_->places;
            --counts_->requests;
        }
        ServingMark(const ServingMark&) = delete;
        ServingMark& operator=(const ServingMark&) = delete;
        // One of the connection's kMaxCallsPerConnection places, until the mark goes; false when
        // they are all taken.
        bool TakePlace() {
            if (counts_->places.fetch_add(1) >= static_cast<int>(kMaxCallsPerConnection)) {
                --counts_->places;
                return false;
            }
            holdsPlace_ = true;
            return true;
        }

    private:
        std::shared_ptr<Serving> counts_;
        bool holdsPlace_ = false;
    };
    // No object crosses this connection either way, and nothing is asked or served on it.
    bool IdleWithoutObjects();
    // Takes the connection out of OpenConnections (once).
    void Uncount() {
        if (counted.exchange(false)) OpenConnections().fetch_sub(1);
    }

    std::timed_mutex writeMutex;
    bool closed = false;
    // Keeps the socket's number from being closed while a thread that does not hold writeMutex
    // shuts the socket down (ShutDownNow).
    std::mutex fdMutex;

    std::mutex pendingMutex;
    bool ended = false;  // set once the reader has stopped
    std::unordered_map<uint64_t, std::shared_ptr<Pending>> pending;
    std::atomic<uint64_t> nextRequest{1};

    std::mutex exportMutex;
    std::unordered_map<uint64_t, std::shared_ptr<ExportEntry>> exports;
    std::unordered_map<IUnknown*, uint64_t> exportsByIdentity;
    uint64_t nextExport = 1;

    // ---- Reading ----
    // One thread at a time reads the connection: a caller waiting for its reply, one of its own
    // reader threads, or the thread of the single-threaded apartment that opened it. While nobody
    // reads, the watcher watches the socket for whoever comes next.
    std::mutex readMutex;
    bool reading = false;    // a thread holds the reading
    bool readEnded = false;  // the connection has closed
    bool unasked = false;    // frames may come that no call of this end waits for (calls, releases)
    apartment_detail::Watcher::Watch armedFor = apartment_detail::Watcher::Watch::kNothing;
    std::shared_ptr<apartment_detail::Apartment> home;  // null: the connection's own reader threads
    std::shared_ptr<apartment_detail::Watcher> watcher;
    uint64_t watchKey = 0;
    std::shared_ptr<apartment_detail::Readable> readable;
    std::deque<Pending*> idleWaiters;      // callers waiting while another reads, oldest first
    std::shared_ptr<Connection> keepAlive;  // the connection lives while it is open

    // Bytes received and not yet handled; only the thread that holds the reading uses them.
    std::vector<uint8_t> readBuffer;
    size_t readStart = 0;
    size_t readEnd = 0;
    // The frame begun at frameStart must be whole by frameDeadline (steady clock, in nanoseconds;
    // 0 while no frame is begun). The clock checks each connection at most once at a time
    // (inDeadlines).
    bool frameDeadlineArmed = false;
    size_t frameStart = 0;
    std::atomic<int64_t> frameDeadline{0};
    std::atomic<bool> inDeadlines{false};
    std::atomic<size_t> bufferSize{0};     // for diagnostics
    std::atomic<size_t> bytesReceived{0};  // for diagnostics

    std::mutex importMutex;
    std::unordered_map<uint64_t, ProxyObject*> imports;

    // ---- Sending ----

    // The peer drops a connection whose frame exceeds the limit, so such a frame
    // is never built nor sent.
    static bool FitsLimit(const wire::Message& message) {
        return wire::EncodedSize(message) <= wire::kHeaderSize + wire::kMaxBodySize;
    }

    // Sends the frame within the thread's call limit or, without one (replies, releases), within
    // the send deadline: a frame the peer does not take by then closes the connection, which
    // frees every thread that sends to it.
    bool SendFrame(const std::string& frame);
    // Shuts the socket down without waiting for a sender that holds the connection: senders fail,
    // the reader sees the end and cleans up.
    void ShutDownNow();
    enum class Sent { kWhole, kNothing, kFailed };
    // Sends the frame within the thread's call limit, if it has one: kNothing (the connection as
    // it was) when the limit ended the wait before a byte went out; a frame cut off by it closes
    // the connection (kFailed).
    Sent SendFrameWithin(const std::string& frame, ScopedCallLimit* limit);
    // Sets the limit's result in *hr when it has ended the call.
    static bool LimitReached(ScopedCallLimit* limit, HRESULT* hr);

    // ---- Marshalling ----

    HRESULT Marshal(IUnknown* pointer, const IID& iid, wire::InterfaceRef* ref);

    // Turns the VARIANT into a value of a message; interface pointers become
    // references.
    HRESULT ToWire(VARIANT&& v, const IID* hint, wire::Value* out);

    Ptr<ProxyObject> Import(uint64_t object);

    VARIANT FromWire(wire::Value&& value);

    std::vector<VARIANT> FromWire(std::vector<wire::Value>&& values);

    std::shared_ptr<ExportEntry> Find(uint64_t object);

    // ---- Requests ----

    struct Reply {
        HRESULT hr;
        std::vector<VARIANT> values;
    };

    Reply Request(wire::Message&& message);

    void SendReply(uint64_t request, HRESULT hr, std::vector<VARIANT>&& values, const MemberDesc* member,
                   const IID* hint);

    void ReleaseRefs(const std::vector<wire::Value>& values);

    void DropRefs(uint64_t object, uint64_t count);

    // An object of a single-threaded apartment is released on its thread.
    static void DropInApartment(const std::shared_ptr<ExportEntry>& entry);

    // A request to be served on the thread that read it, once it has handed the reading on.
    struct Deferred {
        uint64_t request = 0;
        std::function<void()> work;
        bool holdsCallSlot = false;  // the work has a place among the calls, given back after it
    };
    // What the reading thread may run itself: calls into objects of its single-threaded apartment
    // (`apartment`), or calls into objects of no apartment (`freeCalls`, a reader thread).
    struct Reader {
        apartment_detail::Apartment* apartment = nullptr;
        bool freeCalls = false;
    };
    // Runs the work of one request where it belongs: left in deferred for the reading thread,
    // queued for a single-threaded apartment (apartment) or on a thread of its own.
    // A call that needs a thread of the pool also takes one of the connection's places (in mark).
    void Dispatch(const std::shared_ptr<apartment_detail::Apartment>& apartment, uint64_t request,
                  std::function<void()> work, ServingMark& mark, Deferred* deferred, const Reader& reader);

    // Serves one request; an exception escaping the served object fails only this
    // call, as COM's stubs do (the values of the call are released while it
    // unwinds).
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

    void Handle(wire::Message&& message, Deferred* deferred, const Reader& reader);

    static bool FitsParameter(const ParamDesc& param, const VARIANT& v);

    void ServeCall(ExportEntry& entry, const wire::Message& message, std::vector<VARIANT>&& frame);

    static HRESULT DispatchOf(ExportEntry& entry, const IID& iid, Ptr<IUnknown>* out);

    void ServeGetIdsOfNames(ExportEntry& entry, const wire::Message& message, const std::vector<VARIANT>& names);

    void ServeInvoke(ExportEntry& entry, const wire::Message& message, std::vector<VARIANT>&& args);

    // ---- Reading ----

    // Watching the socket from the start; false when it cannot be watched.
    bool StartWatching(const std::shared_ptr<Connection>& shared);
    // From the apartment's thread to reader threads of the connection's own.
    void Rehome();
    // The peer may send calls or releases from now on (an object was exported to it).
    void WatchForData();
    // What the watcher watches for while nobody reads (under readMutex).
    apartment_detail::Watcher::Watch IdleWatch() const {
        return unasked ? apartment_detail::Watcher::Watch::kData : apartment_detail::Watcher::Watch::kEnd;
    }
    // The socket is readable (or data waits in the buffer): read and serve what there is. The
    // calls served on this thread.
    size_t OnReadable();
    // A caller that is not an apartment's thread takes the reading before it sends, when nobody
    // reads (its reply then wakes nobody else).
    bool TakeReading();
    // The caller waits for its reply, reading the connection itself when it leads or nobody reads;
    // false when the thread's call limit ended the wait first (its result in *hr).
    bool Wait(const std::shared_ptr<Pending>& waiting, bool leads, ScopedCallLimit* limit, HRESULT* hr);
    bool ReadAsCaller(Pending& waiting, ScopedCallLimit* limit, HRESULT* hr);
    // Hands the reading to a waiting caller, or back to the watcher.
    void ReleaseRead();

    enum class Frame { kWhole, kNone, kBad };
    // The next whole frame of the buffer, decoded.
    Frame NextFrame(wire::Message* message);
    bool HasWholeFrame() const;
    // Receives what the socket has (waiting for it when `block`); false at its end.
    bool Receive(bool block);
    // After bytes came or a frame was taken: starts, keeps or ends the deadline of the frame begun.
    void NoteFrameProgress();
    void ArmFrameDeadline();
    // Waits up to timeoutMs for the socket to have data or its end; false on time-out.
    bool WaitReadable(int timeoutMs) const;

    void OnClosed();
};

}  // namespace mcom::remoting
