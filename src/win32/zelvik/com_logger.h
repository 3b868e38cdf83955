#pragma once
// Engine messages to COM events: the event source of one CZelvik object (its _IZelvikEvents
// connection point) and ComLogger, the engine logger's sink that raises zelvikEvent on it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/mcom/connection_point.h"
#include "src/win32/zelvik/zelvik_contract.h"
#include "zelvik_logger.h"

namespace velnor::zelvik {

// The _IZelvikEvents connection point of one object. It lives on the heap, shared with the
// object's ComLogger, so that an event that is being raised while the object goes finishes on
// memory that is still there; the object disconnects every sink when it goes, so no event starts
// afterwards.
//
// A sink of another process that has not answered an event within kEventCallLimit is
// disconnected (and logged) with every other sink of the same client connection, and the step
// goes on; once a cancel is requested, the event calls stop waiting for their sinks, and a sink
// whose call stopped waiting counts as one that did not take the event.
class EventSource {
public:
    static constexpr std::chrono::milliseconds kEventCallLimit{30000};

    explicit EventSource(mcom::IConnectionPointContainer* container);

    // The limit of the sources made from now on (kEventCallLimit unless a test sets another).
    static void SetEventCallLimit(std::chrono::milliseconds limit);

    mcom::ConnectionPoint& Point() { return events_; }

    // zelvikEvent on every connected sink in list order; a failing sink does not stop the others.
    // S_OK, or the HRESULT of the last sink that failed. *reached: the sinks whose client took it.
    mcom::HRESULT Fire(tagMsgLevel level, tagMsgClass mclass, tagMsgOrigin origin, int32_t code,
                       mcom::BSTR filename, mcom::BSTR msg, size_t* reached = nullptr);

    bool HasSinks() { return events_.HasConnections(); }

private:
    mcom::ConnectionPoint events_;
};

// The event sink of one CZelvik object.
class ComLogger : public IZelvikSystemLogger {
public:
    explicit ComLogger(std::shared_ptr<EventSource> source) : source_(std::move(source)) {}
    virtual ~ComLogger() = default;

    enum class Raised {
        kReached,    // at least one sink's client took the event
        kNoSink,     // no sink connected, or none of them took it (gone, dropped or given up)
        kDetached,   // the object went before the event or while it was raised
    };

    void Log(LogMessage message) override { Raise(message); }
    // Raises the message's event on the object's sinks.
    Raised Raise(const LogMessage& message);
    // The object goes: later messages reach nobody. Never waits.
    void Detach();

    // The field mappings of the event.
    static tagMsgLevel MapLevel(int level);
    static tagMsgClass MapClass(int msgClass);
    static tagMsgOrigin MapOrigin(int origin);

private:
    std::mutex mutex_;
    std::shared_ptr<EventSource> source_;
};

// The engine's one event sink in the server: each message goes to the ComLogger of the newest
// object still alive that has a connected event sink. An object joins when it is made and leaves
// when it goes; one without a sink (never advised, unadvised, or its sinks dropped as
// unresponsive) is passed over until it advises again. It keeps no ComLogger alive between
// messages, and neither joining nor leaving waits for an event in flight: a message whose object
// went, or whose object's last sink went, while it was raised is raised again on the next one.
// Each message walks the objects once, from the newest to the oldest.
class NewestObjectSink : public IZelvikSystemLogger {
public:
    // The process's one, which every CZelvik joins.
    static std::shared_ptr<NewestObjectSink> Instance();

    void Add(const std::shared_ptr<ComLogger>& logger);
    void Remove(const ComLogger* logger);
    void Log(LogMessage message) override;

private:
    struct Entry {
        uint64_t serial;  // rises with each Add
        const ComLogger* key;
        std::weak_ptr<ComLogger> logger;
    };
    // The newest object still alive that joined before *serial, which becomes its serial; null
    // when there is none. Entries of objects that went, met on the way, are dropped.
    std::shared_ptr<ComLogger> NextOlder(uint64_t* serial);

    std::mutex mutex_;
    std::vector<Entry> loggers_;  // in creation order, so by serial
    uint64_t nextSerial_ = 1;
};

}  // namespace velnor::zelvik
