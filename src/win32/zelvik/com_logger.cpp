/*
 * Routes engine log messages to COM clients as zelvikEvent calls. EventSource wraps one object's
 * connection point and fixes, when it is made, how long a sink call may take and what is logged
 * when a sink is dropped. ComLogger holds a shared EventSource until Detach and reports whether a
 * message reached anyone. NewestObjectSink keeps weak references to the ComLoggers in creation
 * order and, for each message, tries them from the newest back until one reports the message
 * reached. Detach and Remove only drop references under a mutex, so neither waits for an event in
 * flight.
 */
#include "src/win32/zelvik/com_logger.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "common/utf8_string.h"
#include "log/log.h"
#include "platform/mcom/bstr.h"
#include "step_semaphore.h"

namespace velnor::zelvik {

using namespace mcom;

namespace {
// Read once by each EventSource constructor, so a changed limit applies only to sources made
// afterwards; atomic so setting and reading it need no lock.
std::atomic<int64_t> g_eventCallLimitMs{EventSource::kEventCallLimit.count()};
}  // namespace

EventSource::EventSource(IConnectionPointContainer* container) : events_(container, IID__IZelvikEvents) {
    ConnectionPoint::SinkLimit limit;
    limit.perCall = std::chrono::milliseconds(g_eventCallLimitMs.load());
    limit.abandon = [] { return CancelRequested.load(); };
    // perCall is captured by value, so the warning reports the limit this source was made with.
    limit.onDropped = [perCall = limit.perCall](uint32_t cookie) {
        VLOG_WARN << "[EventSource::Fire][event sink " << cookie << " did not answer within " << perCall.count()
                  << " ms and was disconnected]";
    };
    limit.onDroppedWith = [](uint32_t cookie, uint32_t missed) {
        VLOG_WARN << "[EventSource::Fire][event sink " << cookie << " was disconnected with event sink " << missed
                  << ", which its client did not answer]";
    };
    events_.SetSinkLimit(std::move(limit));
}

void EventSource::SetEventCallLimit(std::chrono::milliseconds limit) { g_eventCallLimitMs.store(limit.count()); }

HRESULT EventSource::Fire(tagMsgLevel level, tagMsgClass mclass, tagMsgOrigin origin, int32_t code, BSTR filename,
                          BSTR msg, size_t* reached) {
    return events_.ForEachSink<_IZelvikEvents>(
        [&](_IZelvikEvents* sink) { return sink->zelvikEvent(level, mclass, origin, code, filename, msg); }, reached);
}

tagMsgLevel ComLogger::MapLevel(int level) {
    switch (level) {
    case 0: return ::mlDebug;
    case 1: return ::mlInfo;
    case 2: return ::mlWarning;
    // Level 3 falls to the default along with every other unlisted value, so it maps to mlError.
    case 4: return ::mlFatal;
    default: return ::mlError;
    }
}

tagMsgClass ComLogger::MapClass(int msgClass) {
    // Values 1 to 3 are passed through as the same enum number; anything else, 0 included, becomes
    // mcSystem.
    if (msgClass >= 1 && msgClass <= 3) return static_cast<::tagMsgClass>(msgClass);
    return ::mcSystem;
}

tagMsgOrigin ComLogger::MapOrigin(int origin) {
    if (origin >= 1 && origin <= 8) return static_cast<::tagMsgOrigin>(origin);
    return ::moPReader;
}

ComLogger::Raised ComLogger::Raise(const LogMessage& message) {
    std::shared_ptr<EventSource> source;
    {
        // source_ is copied under the lock and used outside it, so a Detach during Fire does not
        // free the EventSource, and no lock is held across the sink calls.
        std::lock_guard lock(mutex_);
        source = source_;
    }
    if (!source) return Raised::kDetached;
    if (!source->HasSinks()) return Raised::kNoSink;
    size_t reached = 0;
    try {
        Bstr filename = Bstr::FromAnsi(message.fileName);
        // The message text is turned into Latin-1 before it becomes a BSTR; the file name goes
        // unchanged.
        Bstr text = Bstr::FromAnsi(common::Utf8String(message.message, common::Utf8String::kAuto).ToLatin1());
        source->Fire(MapLevel(message.level), MapClass(message.msgClass), MapOrigin(message.origin), message.code,
                     filename.Get(), text.Get(), &reached);
    } catch (...) {
        // An event that cannot be raised is dropped; the step goes on.
        return Raised::kReached;
    }
    std::lock_guard lock(mutex_);
    // Checked again after firing: if Detach ran meanwhile, the result is kDetached even when sinks
    // took the event.
    if (!source_) return Raised::kDetached;
    return reached > 0 ? Raised::kReached : Raised::kNoSink;
}

void ComLogger::Detach() {
    std::shared_ptr<EventSource> released;
    std::lock_guard lock(mutex_);
    // released is declared before the lock_guard, so it is destroyed after the mutex is unlocked,
    // and the last reference to the EventSource goes outside the lock.
    released.swap(source_);
}

std::shared_ptr<NewestObjectSink> NewestObjectSink::Instance() {
    // Never destroyed: workers may still raise events while the process ends.
    static auto* instance = new std::shared_ptr<NewestObjectSink>(std::make_shared<NewestObjectSink>());
    return *instance;
}

void NewestObjectSink::Add(const std::shared_ptr<ComLogger>& logger) {
    if (!logger) return;
    std::lock_guard lock(mutex_);
    // Expired entries are purged on each Add, so the list does not grow with objects that went
    // without Remove.
    std::erase_if(loggers_, [](const Entry& entry) { return entry.logger.expired(); });
    // The raw pointer is kept as key so Remove can match an object whose weak_ptr has already
    // expired.
    loggers_.push_back(Entry{nextSerial_++, logger.get(), logger});
}

void NewestObjectSink::Remove(const ComLogger* logger) {
    std::lock_guard lock(mutex_);
    std::erase_if(loggers_, [&](const Entry& entry) { return entry.key == logger || entry.logger.expired(); });
}

std::shared_ptr<ComLogger> NewestObjectSink::NextOlder(uint64_t* serial) {
    std::lock_guard lock(mutex_);
    // Entries that joined or went since the last step leave the position of *serial as it was.
    auto end = std::lower_bound(loggers_.begin(), loggers_.end(), *serial,
                                [](const Entry& entry, uint64_t bound) { return entry.serial < bound; });
    while (end != loggers_.begin()) {
        auto entry = end - 1;
        if (std::shared_ptr<ComLogger> logger = entry->logger.lock()) {
            *serial = entry->serial;
            return logger;
        }
        // erase returns the iterator just after the removed entry, which is the same boundary, so
        // the loop goes on with the next older entry.
        end = loggers_.erase(entry);
    }
    return nullptr;
}

void NewestObjectSink::Log(LogMessage message) {
    // Every object is asked at most once; objects that join meanwhile are newer than the walk.
    uint64_t serial = std::numeric_limits<uint64_t>::max();
    while (std::shared_ptr<ComLogger> candidate = NextOlder(&serial)) {
        switch (candidate->Raise(message)) {
        case ComLogger::Raised::kReached: return;
        // The detached object is dropped, so later messages skip it without trying it again.
        case ComLogger::Raised::kDetached: Remove(candidate.get()); break;
        case ComLogger::Raised::kNoSink: break;
        }
    }
}

}  // namespace velnor::zelvik
