/*
 * Implements connection points: a sink list guarded by one mutex, raising that calls each sink
 * outside the lock, and a container that finds its embedded points by sink IID. Advise gives each
 * connection a fresh serial. CallEach records each call in running_ by serial and call chain, and
 * Unadvise waits on callEnded_ until calls from other chains end. Under a sink limit, a sink that
 * outlasts its deadline is dropped together with every sink that shares its remote connection.
 * Enumerators get snapshots that hold their own references.
 */
#include "platform/mcom/connection_point.h"

#include <algorithm>

#include "platform/mcom/call_chain.h"
#include "platform/mcom/call_limit.h"
#include "platform/mcom/remoting.h"

namespace mcom {

namespace {
struct OwnedConnection {
    Ptr<IUnknown> unknown;
    uint32_t cookie;
    // Only borrows the pointer; the enumerator's copy rule adds the reference for each item it
    // hands out.
    ConnectData Get() const { return ConnectData{unknown.Get(), cookie}; }
};
using ConnectionEnumerator = EnumeratorImpl<IEnumConnections, ConnectData, OwnedConnection>;
using PointEnumerator = EnumeratorImpl<IEnumConnectionPoints, IConnectionPoint*, Ptr<IConnectionPoint>>;

// A call that never reached the sink's client: its connection is closed, or its apartment gone.
bool ConnectionGone(HRESULT hr) { return hr == RPC_E_SERVER_UNAVAILABLE || hr == RPC_E_DISCONNECTED; }

// The connection through which a sink of another process is reached (only compared, never
// used); null for a sink of this process. The sink's proxy keeps that connection alive.
const void* LinkOf(IUnknown* sink) {
    void* raw = nullptr;
    // An object that does not answer kProxyObjectIid counts as belonging to this process.
    if (Failed(sink->QueryInterface(remoting::kProxyObjectIid, &raw)) || raw == nullptr) return nullptr;
    auto* proxy = static_cast<remoting::ProxyObject*>(static_cast<IUnknown*>(raw));
    const void* link = &proxy->Link();
    // Released right away, because the link's address is kept only as a key to compare.
    proxy->Release();
    return link;
}
}  // namespace

ConnectionPoint::ConnectionPoint(IConnectionPointContainer* container, const IID& sinkIid)
    : container_(container), sinkIid_(sinkIid) {}

ConnectionPoint::~ConnectionPoint() = default;

HRESULT ConnectionPoint::QueryInterface(const IID& iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (iid == IUnknown::kIid || iid == IConnectionPoint::kIid) {
        *out = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

// Counts go to the container, so a point lives as long as its embedding object, and the count
// returned is the container's.
uint32_t ConnectionPoint::AddRef() { return container_->AddRef(); }

uint32_t ConnectionPoint::Release() { return container_->Release(); }

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
    if (iid == nullptr) return E_POINTER;
    *iid = sinkIid_;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
    if (out == nullptr) return E_POINTER;
    *out = container_;
    container_->AddRef();
    return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, uint32_t* cookie) {
    if (cookie == nullptr) return E_POINTER;
    *cookie = 0;
    if (sink == nullptr) return E_POINTER;
    void* raw = nullptr;
    // The stored reference is the one for sinkIid_, so raising can cast it to the sink interface
    // directly.
    if (Failed(sink->QueryInterface(sinkIid_, &raw)) || raw == nullptr) return CONNECT_E_CANNOTCONNECT;
    auto connected = Ptr<IUnknown>::Attach(static_cast<IUnknown*>(raw));
    const void* link = LinkOf(connected.Get());
    std::lock_guard lock(mutex_);
    // Reuses the lowest empty slot: with slots 1 and 3 filled and slot 2 empty, the next sink gets
    // cookie 2.
    auto empty = std::find_if(slots_.begin(), slots_.end(), [](const Slot& slot) { return !slot.sink; });
    if (empty == slots_.end()) {
        slots_.emplace_back();
        empty = slots_.end() - 1;
    }
    empty->sink = std::move(connected);
    // A new serial every time, so calls still running on the previous occupant of a reused slot
    // are not confused with this sink.
    empty->serial = nextSerial_++;
    empty->link = link;
    *cookie = static_cast<uint32_t>(empty - slots_.begin()) + 1;
    return S_OK;
}

HRESULT ConnectionPoint::Unadvise(uint32_t cookie) {
    Ptr<IUnknown> released;  // released after the lock
    std::unique_lock lock(mutex_);
    // Cookie 0 and cookies past the end of the list are rejected before slots_[cookie - 1] is
    // indexed.
    if (cookie == 0 || cookie > slots_.size() || !slots_[cookie - 1].sink) return CONNECT_E_NOCONNECTION;
    Slot& slot = slots_[cookie - 1];
    // The slot is emptied before the wait, so raising that starts later skips it; the reference
    // itself goes when the function returns, after the lock.
    released = std::move(slot.sink);
    uint64_t serial = slot.serial;
    uint64_t chain = CurrentCallChain();
    // Waits only for calls of other chains; a sink that unadvises from inside its own call would
    // otherwise wait for itself forever.
    callEnded_.wait(lock, [&] {
        return std::none_of(running_.begin(), running_.end(),
                            [&](const RunningCall& call) { return call.serial == serial && call.chain != chain; });
    });
    return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    try {
        // The references are copied under the lock, so the enumerator stays valid after later
        // Advise or Unadvise calls.
        auto list = std::make_shared<std::vector<OwnedConnection>>();
        {
            std::lock_guard lock(mutex_);
            for (size_t i = 0; i < slots_.size(); ++i)
                if (slots_[i].sink) list->push_back(OwnedConnection{slots_[i].sink, static_cast<uint32_t>(i + 1)});
        }
        return CreateInstance<ConnectionEnumerator>(nullptr, IEnumConnections::kIid, reinterpret_cast<void**>(out),
                                                    std::shared_ptr<const std::vector<OwnedConnection>>(list),
                                                    Ptr<IUnknown>());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

bool ConnectionPoint::HasConnections() {
    std::lock_guard lock(mutex_);
    return std::any_of(slots_.begin(), slots_.end(), [](const Slot& slot) { return static_cast<bool>(slot.sink); });
}

void ConnectionPoint::DisconnectAll() {
    std::vector<Slot> released;
    std::lock_guard lock(mutex_);
    // Swaps every sink out under the lock; the references are released when `released` is
    // destroyed after the guard unlocks.
    released.swap(slots_);
}

void ConnectionPoint::SetSinkLimit(SinkLimit limit) {
    auto shared = std::make_shared<const SinkLimit>(std::move(limit));
    std::lock_guard lock(mutex_);
    // A perCall of zero or less clears the limit. The limit is shared, so a raise already in
    // progress keeps the limit it started with.
    limit_ = shared->perCall.count() > 0 ? std::move(shared) : nullptr;
}

HRESULT ConnectionPoint::CallEach(const std::function<HRESULT(IUnknown*)>& call, size_t* reached) {
    HRESULT result = S_OK;
    if (reached) *reached = 0;
    uint64_t chain = CurrentCallChain();
    std::shared_ptr<const SinkLimit> limit;
    {
        std::lock_guard lock(mutex_);
        // Copied once, so a SetSinkLimit made during the walk affects only later raises.
        limit = limit_;
    }
    // The index is checked against slots_ under the lock on each round, because sinks may be added
    // or the list cleared while earlier sinks are being called.
    for (size_t index = 0;; ++index) {
        Ptr<IUnknown> sink;
        uint64_t serial;
        {
            std::lock_guard lock(mutex_);
            if (index >= slots_.size()) break;
            // The continue still advances the index, so an empty slot is just passed over.
            if (!slots_[index].sink) continue;
            sink = slots_[index].sink;
            serial = slots_[index].serial;
            // Registered before the lock is released, so an Unadvise of this sink from another
            // chain waits for this call.
            running_.push_back(RunningCall{serial, chain});
        }
        HRESULT hr;
        bool expired = false;
        bool abandoned = false;
        bool dropped = false;
        std::vector<uint32_t> along;
        if (limit) {
            // While the call runs, this limit is the thread's innermost one, so the outgoing calls
            // that `call` makes are bounded by it.
            ScopedCallLimit bound(std::chrono::steady_clock::now() + limit->perCall, limit->abandon);
            hr = call(sink.Get());
            expired = bound.Expired();
            // A call that stopped waiting may never have reached the sink's client.
            abandoned = hr == RPC_E_CALL_CANCELED && bound.Abandoned();
            if (expired) {
                // The sink missed its time: it is disconnected, and so is every other sink of its
                // connection, whose peer would keep each of them waiting as long. Their
                // references go within the limit, so that a peer that reads nothing does not
                // hold this thread either.
                dropped = DropMissed(index, serial, &along);
                // Drops this thread's reference too, so the stalled sink is not held past its
                // limit.
                sink.Reset();
            }
        } else {
            hr = call(sink.Get());
        }
        {
            std::lock_guard lock(mutex_);
            // Removes one entry for this serial and chain only; a re-entrant raise on the same
            // chain has its own entry.
            auto it = std::find_if(running_.begin(), running_.end(), [&](const RunningCall& running) {
                return running.serial == serial && running.chain == chain;
            });
            if (it != running_.end()) running_.erase(it);
        }
        // Notified outside the lock; each waiting Unadvise checks running_ again itself.
        callEnded_.notify_all();
        if (dropped) {
            // The cookie of the sink that missed its limit: index 2 gives cookie 3.
            const auto missed = static_cast<uint32_t>(index) + 1;
            // The callbacks run with no lock held. An exception ends the callbacks for this sink
            // but not the walk.
            try {
                if (limit->onDropped) limit->onDropped(missed);
                if (limit->onDroppedWith)
                    for (uint32_t cookie : along) limit->onDroppedWith(cookie, missed);
            } catch (...) {
            }
        }
        // A later failure overwrites an earlier one, so the HRESULT of the last failing sink is
        // returned.
        if (Failed(hr)) result = hr;
        if (reached && !expired && !abandoned && !ConnectionGone(hr)) ++*reached;
    }
    return result;
}

bool ConnectionPoint::DropMissed(size_t index, uint64_t serial, std::vector<uint32_t>* along) {
    std::vector<Ptr<IUnknown>> released;  // released after the lock
    std::lock_guard lock(mutex_);
    // The slot may have been unadvised or reused while the call ran; a different serial means the
    // sink that missed its limit is already gone.
    if (index >= slots_.size() || slots_[index].serial != serial || !slots_[index].sink) return false;
    const void* link = slots_[index].link;
    released.push_back(std::move(slots_[index].sink));
    // A sink of this process, whose link is null, takes no other sinks with it.
    for (size_t other = 0; link != nullptr && other < slots_.size(); ++other) {
        if (other == index || !slots_[other].sink || slots_[other].link != link) continue;
        released.push_back(std::move(slots_[other].sink));
        // These cookies are slot positions plus one, like the ones Advise gives.
        along->push_back(static_cast<uint32_t>(other) + 1);
    }
    return true;
}

HRESULT ConnectionPointContainerImpl::EnumConnectionPoints(IEnumConnectionPoints** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    try {
        auto list = std::make_shared<std::vector<Ptr<IConnectionPoint>>>();
        for (ConnectionPoint* point : points_) list->push_back(Ptr<IConnectionPoint>(point));
        return CreateInstance<PointEnumerator>(nullptr, IEnumConnectionPoints::kIid, reinterpret_cast<void**>(out),
                                               std::shared_ptr<const std::vector<Ptr<IConnectionPoint>>>(list),
                                               Ptr<IUnknown>());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT ConnectionPointContainerImpl::FindConnectionPoint(const IID& iid, IConnectionPoint** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Returns the first point whose sink IID matches.
    for (ConnectionPoint* point : points_) {
        if (point->SinkIid() == iid) {
            // The count goes to the container, like every count on a point.
            point->AddRef();
            *out = point;
            return S_OK;
        }
    }
    return CONNECT_E_NOCONNECTION;
}

}  // namespace mcom
