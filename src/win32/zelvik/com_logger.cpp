#include "src/win32/zelvik/com_logger.h"

#include <algorithm>
#include <atomic>

#include "common/utf8_string.h"
#include "log/log.h"
#include "platform/mcom/bstr.h"
#include "step_semaphore.h"

namespace velnor::zelvik {

using namespace mcom;

namespace {
std::atomic<int64_t> g_eventCallLimitMs{EventSource::kEventCallLimit.count()};
}  // namespace

EventSource::EventSource(IConnectionPointContainer* container) : events_(container, IID__IZelvikEvents) {
    ConnectionPoint::SinkLimit limit;
    limit.perCall = std::chrono::milliseconds(g_eventCallLimitMs.load());
    limit.abandon = [] { return CancelRequested.load(); };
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
    case 4: return ::mlFatal;
    default: return ::mlError;
    }
}

tagMsgClass ComLogger::MapClass(int msgClass) {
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
        std::lock_guard lock(mutex_);
        source = source_;
    }
    if (!source) return Raised::kDetached;
    if (!source->HasSinks()) return Raised::kNoSink;
    size_t reached = 0;
    try {
        Bstr filename = Bstr::FromAnsi(message.fileName);
        Bstr text = Bstr::FromAnsi(common::Utf8String(message.message, common::Utf8String::kAuto).ToLatin1());
        source->Fire(MapLevel(message.level), MapClass(message.msgClass), MapOrigin(message.origin), message.code,
                     filename.Get(), text.Get(), &reached);
    } catch (...) {
        // An event that cannot be raised is dropped; the step goes on.
        return Raised::kReached;
    }
    std::lock_guard lock(mutex_);
    if (!source_) return Raised::kDetached;
    return reached > 0 ? Raised::kReached : Raised::kNoSink;
}

void ComLogger::Detach() {
    std::shared_ptr<EventSource> released;
    std::lock_guard lock(mutex_);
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
    std::erase_if(loggers_, [](const Entry& entry) { return entry.logger.expired(); });
    loggers_.push_back(Entry{logger.get(), logger});
}

void NewestObjectSink::Remove(const ComLogger* logger) {
    std::lock_guard lock(mutex_);
    std::erase_if(loggers_, [&](const Entry& entry) { return entry.key == logger || entry.logger.expired(); });
}

void NewestObjectSink::Log(LogMessage message) {
    // The objects tried already, newest first; each round raises the message, passes over one
    // more object or drops one entry, so it ends.
    std::vector<std::shared_ptr<ComLogger>> passed;
    for (;;) {
        std::shared_ptr<ComLogger> candidate;
        {
            std::lock_guard lock(mutex_);
            for (size_t i = loggers_.size(); i-- > 0 && !candidate;) {
                if (std::any_of(passed.begin(), passed.end(),
                                [&](const std::shared_ptr<ComLogger>& tried) { return tried.get() == loggers_[i].key; }))
                    continue;
                candidate = loggers_[i].logger.lock();
                if (!candidate) loggers_.erase(loggers_.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (!candidate) return;
        switch (candidate->Raise(message)) {
        case ComLogger::Raised::kReached: return;
        case ComLogger::Raised::kDetached: Remove(candidate.get()); break;
        case ComLogger::Raised::kNoSink: break;
        }
        try {
            passed.push_back(std::move(candidate));
        } catch (...) {
            return;  // dropped, as an event that cannot be raised; the step goes on
        }
    }
}

}  // namespace velnor::zelvik
