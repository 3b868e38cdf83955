#pragma once
// The engine logger: every message the user may see goes to the day's session log, the program
// log and the event sink.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/path.h"
#include "log/log.h"
#include "platform/text_file.h"

namespace velnor::zelvik {

class Zelvik;
class ClientConfig;

enum MsgLevel : int { mlDebug = 0, mlInfo = 1, mlWarning = 2, mlError = 3, mlFatal = 4 };
enum MsgClass : int { mcSystem = 0, mcAsas = 1, mcModule = 2, mcCount = 3 };
enum MsgOrigin : int {
    moPReader = 0,
    moPChecker = 1,
    moPAnonymizer = 2,
    moPEncrypter = 3,
    moPSender = 4,
    moDVReceiver = 5,
    moDVChecker = 6,
    moPDownloader = 7,
    moPWriter = 8,
};

// One engine message, fields in the order of the COM event's parameters.
struct LogMessage {
    int level = 0;
    int msgClass = 0;
    int origin = 0;
    int code = 0;
    std::string fileName;
    std::string message;
};

class IZelvikSystemLogger {
public:
    virtual void Log(LogMessage message) = 0;

protected:
    ~IZelvikSystemLogger() = default;
};

// Passes program-log records at or above a threshold to an inner logger (not owned).
class FilteringLogger : public log::BaseLogger {
public:
    FilteringLogger(int threshold, log::BaseLogger* inner) : threshold_(threshold), inner_(inner) {}
    bool Log(log::LogData* record) override;

private:
    int threshold_;
    log::BaseLogger* inner_;
};

class ZelvikLogger {
public:
    using Clock = std::function<int64_t()>;  // seconds since 1970 (UTC)

    ZelvikLogger(std::shared_ptr<Zelvik> engine, int threshold);
    ~ZelvikLogger();
    ZelvikLogger(const ZelvikLogger&) = delete;
    ZelvikLogger& operator=(const ZelvikLogger&) = delete;

    void SetEventSink(std::shared_ptr<IZelvikSystemLogger> sink);
    void Log(int level, int msgClass, int origin, int code, std::string fileName, std::string message);
    void Log(const std::shared_ptr<LogMessage>& message);

    // Tests replace the clock to cross midnight.
    void SetClock(Clock clock);
    // The program log of the process: set up by the first logger made, kept for the process.
    static std::string ProgramLogFile();

private:
    std::mutex mutex_;
    common::Path sessionLogPath_;
    common::Path programLogPath_;
    platform::AppendFile sessionLog_;
    std::string refusedLink_;  // the session log last refused as a link, told once
    FilteringLogger* filteringLogger_ = nullptr;
    std::shared_ptr<IZelvikSystemLogger> sink_;
    std::weak_ptr<Zelvik> engine_;
    std::shared_ptr<ClientConfig> clientConfig_;
    Clock clock_;
};

// One field of a session-log line: CR and LF become blanks so that a message is one record.
std::string SessionLogField(const std::string& text);

}  // namespace velnor::zelvik
