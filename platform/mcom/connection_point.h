#pragma once
// Stand-in for connection points: IConnectionPointContainer, IConnectionPoint, their enumerators,
// IPropertyNotifySink, and the implementations an object embeds to raise events.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/mcom/dispatch.h"
#include "platform/mcom/enumerator.h"
#include "platform/mcom/object.h"

namespace mcom {

class IConnectionPointContainer;

struct ConnectData {
    IUnknown* unknown = nullptr;  // counted when handed out by an enumerator
    uint32_t cookie = 0;
};

template <>
struct EnumCopy<ConnectData> {
    static void Copy(ConnectData& dest, const ConnectData& src) {
        dest = src;
        if (src.unknown) src.unknown->AddRef();
    }
};

class IEnumConnections : public IUnknown {
public:
    static constexpr IID kIid = MakeGuid("{B196B287-BAB4-101A-B69C-00AA00341D07}");
    virtual HRESULT Next(uint32_t count, ConnectData* items, uint32_t* fetched) = 0;
    virtual HRESULT Skip(uint32_t count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** out) = 0;

protected:
    ~IEnumConnections() = default;
};

class IConnectionPoint : public IUnknown {
public:
    static constexpr IID kIid = MakeGuid("{B196B286-BAB4-101A-B69C-00AA00341D07}");
    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) = 0;
    // Connects a sink that answers the connection interface; CONNECT_E_CANNOTCONNECT otherwise.
    virtual HRESULT Advise(IUnknown* sink, uint32_t* cookie) = 0;
    // CONNECT_E_NOCONNECTION for a cookie that names no connection.
    virtual HRESULT Unadvise(uint32_t cookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** out) = 0;

protected:
    ~IConnectionPoint() = default;
};

class IEnumConnectionPoints : public IUnknown {
public:
    static constexpr IID kIid = MakeGuid("{B196B285-BAB4-101A-B69C-00AA00341D07}");
    virtual HRESULT Next(uint32_t count, IConnectionPoint** items, uint32_t* fetched) = 0;
    virtual HRESULT Skip(uint32_t count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** out) = 0;

protected:
    ~IEnumConnectionPoints() = default;
};

class IConnectionPointContainer : public IUnknown {
public:
    static constexpr IID kIid = MakeGuid("{B196B284-BAB4-101A-B69C-00AA00341D07}");
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) = 0;
    // CONNECT_E_NOCONNECTION when the object has no connection point for iid.
    virtual HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** out) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

class IPropertyNotifySink : public IUnknown {
public:
    static constexpr IID kIid = MakeGuid("{9BFBBC02-EFF1-101A-84ED-00AA00341D07}");
    virtual HRESULT OnChanged(DISPID dispid) = 0;
    virtual HRESULT OnRequestEdit(DISPID dispid) = 0;

protected:
    ~IPropertyNotifySink() = default;
};

// One connection point, embedded in its container object and counted through it.
//
// Sinks sit in a list with empty places (a cookie is the place's position + 1). Raising walks the
// list in order and takes each sink under the lock, so a sink whose Unadvise has returned is
// never called again; Unadvise also waits for calls into that sink that are still running,
// except calls of its own call chain (a sink that disconnects itself while it is being called).
class ConnectionPoint final : public IConnectionPoint {
public:
    ConnectionPoint(IConnectionPointContainer* container, const IID& sinkIid);
    ~ConnectionPoint();
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    HRESULT QueryInterface(const IID& iid, void** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;
    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override;
    HRESULT Advise(IUnknown* sink, uint32_t* cookie) override;
    HRESULT Unadvise(uint32_t cookie) override;
    HRESULT EnumConnections(IEnumConnections** out) override;

    const IID& SinkIid() const { return sinkIid_; }

    // Calls `call` for each connected sink in list order; a failing sink does not stop the
    // others. The result is S_OK, or the HRESULT of the last sink that failed. *reached (when
    // given) counts the sinks whose client took the call: every sink called, but one that missed
    // its limit, whose call stopped waiting for it (abandon), or whose connection is gone.
    template <class Sink, class Call>
    HRESULT ForEachSink(Call&& call, size_t* reached = nullptr) {
        return CallEach([&](IUnknown* sink) { return call(static_cast<Sink*>(sink)); }, reached);
    }

    // Whether any sink is connected.
    bool HasConnections();

    // Drops every connection (for an object that goes away while others still hold its sinks).
    void DisconnectAll();

    // A bound on each call into a sink of another process (call_limit.h): a sink that has not
    // answered within perCall is disconnected, and onDropped is told its cookie; every other sink
    // reached through the same connection goes with it (a stalled peer answers none of them), and
    // onDroppedWith is told each one's cookie and the cookie of the sink that missed its limit.
    // While abandon() answers true, calls stop waiting for their sinks, which stay connected; such
    // a call does not count as reached.
    // perCall 0: no bound.
    struct SinkLimit {
        std::chrono::milliseconds perCall{0};
        std::function<bool()> abandon;
        std::function<void(uint32_t cookie)> onDropped;
        std::function<void(uint32_t cookie, uint32_t missed)> onDroppedWith;
    };
    void SetSinkLimit(SinkLimit limit);

private:
    struct Slot {
        Ptr<IUnknown> sink;  // the sink's connection interface
        uint64_t serial = 0;
        const void* link = nullptr;  // the connection it is reached through; null in this process
    };
    struct RunningCall {
        uint64_t serial;
        uint64_t chain;
    };

    HRESULT CallEach(const std::function<HRESULT(IUnknown*)>& call, size_t* reached);
    // Disconnects the sink at index, which missed its limit, and every other sink of its
    // connection; the cookies of those others go to *along. False when it was no longer there.
    bool DropMissed(size_t index, uint64_t serial, std::vector<uint32_t>* along);

    IConnectionPointContainer* container_;
    IID sinkIid_;
    std::mutex mutex_;
    std::condition_variable callEnded_;
    std::vector<Slot> slots_;
    std::vector<RunningCall> running_;
    uint64_t nextSerial_ = 1;
    std::shared_ptr<const SinkLimit> limit_;
};

// IConnectionPointContainer over the connection points a class embeds; the class adds each of
// them in its constructor.
class ConnectionPointContainerImpl : public IConnectionPointContainer {
public:
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override;
    HRESULT FindConnectionPoint(const IID& iid, IConnectionPoint** out) override;

protected:
    void AddConnectionPoint(ConnectionPoint& point) { points_.push_back(&point); }

private:
    std::vector<ConnectionPoint*> points_;
};

}  // namespace mcom
