#include "zelvik_logger.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "client_config.h"
#include "common/exception.h"
#include "common/file.h"
#include "common/utf8_string.h"
#include "platform/file_io.h"
#include "platform/last_error.h"
#include "zelvik.h"

namespace velnor::zelvik {

bool FilteringLogger::Log(log::LogData* record) {
    if (record->level < threshold_ || !inner_) return true;
    return inner_->Log(record);
}

namespace {
std::once_flag programLogOnce;
FilteringLogger* programLog = nullptr;
std::string programLogFile;
}  // namespace

namespace {
// A line cut at its limit inside a UTF-8 letter no longer reads as UTF-8 and would be written
// unconverted: drop the broken tail of a line that is UTF-8 otherwise.
void DropBrokenUtf8Tail(char* line) {
    if (common::IsUtf8(line)) return;
    const size_t end = std::strlen(line);
    size_t cut = end;
    while (cut > 0 && end - cut < 3 && (static_cast<unsigned char>(line[cut - 1]) & 0xC0) == 0x80) --cut;
    if (cut == 0 || static_cast<unsigned char>(line[cut - 1]) < 0xC0) return;
    --cut;
    const char kept = line[cut];
    line[cut] = '\0';
    if (!common::IsUtf8(line)) line[cut] = kept;
}
}  // namespace

std::string SessionLogField(const std::string& text) {
    std::string field = text;
    for (char& c : field)
        if (c == '\r' || c == '\n') c = ' ';
    return field;
}

ZelvikLogger::ZelvikLogger(std::shared_ptr<Zelvik> engine, int threshold)
    : engine_(engine), clock_([] { return static_cast<int64_t>(std::time(nullptr)); }) {
    clientConfig_ = engine ? engine->GetClientConfig() : nullptr;
    if (clientConfig_) programLogPath_ = clientConfig_->GetAppDataDir();
    programLogPath_.SetFileName("zelvik.log");
    // The program log of the process: installed once and never freed.
    std::call_once(programLogOnce, [&] {
        programLogFile = programLogPath_.ToString();
        auto* rotating = new log::SizeRotateFileLogger(programLogFile, 1048576, 5, true);
        programLog = new FilteringLogger(threshold, rotating);
        log::SetDefaultLogger(programLog);
    });
    filteringLogger_ = programLog;
}

std::string ZelvikLogger::ProgramLogFile() {
    return programLog ? programLogFile : std::string();
}

ZelvikLogger::~ZelvikLogger() { sessionLog_.Close(); }

void ZelvikLogger::SetEventSink(std::shared_ptr<IZelvikSystemLogger> sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
}

void ZelvikLogger::SetClock(Clock clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(clock);
}

void ZelvikLogger::Log(const std::shared_ptr<LogMessage>& message) {
    if (!message) return;
    Log(message->level, message->msgClass, message->origin, message->code, message->fileName, message->message);
}

void ZelvikLogger::Log(int level, int msgClass, int origin, int code, std::string fileName, std::string message) {
    std::shared_ptr<IZelvikSystemLogger> sink;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if ((!clientConfig_ || !clientConfig_->GetDebug()) && level <= 0) return;
        const int64_t now = clock_();
        std::time_t t = static_cast<std::time_t>(now);
        std::tm local{};
        localtime_r(&t, &local);
        char date[32];
        std::snprintf(date, sizeof date, "%d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);

        auto engine = engine_.lock();
        common::Path newPath;
        bool onNewPath = false;  // the stream is the file of newPath
        try {
            if (clientConfig_) newPath = clientConfig_->GetLogsDir();
            newPath.SetFileName(date);
            newPath.SetExtension("log");
            // A stream that failed (open or write) is opened again, even on the same file; so is
            // one whose file was removed or replaced meanwhile.
            onNewPath = newPath.ToString() == sessionLogPath_.ToString() && sessionLog_.IsGood() &&
                        sessionLog_.IsNamedBy(newPath.ToString());
            if (!onNewPath) {
                if (clientConfig_)
                    common::File(clientConfig_->GetLogsDir()).CreateDirectoriesBelow(clientConfig_->GetWorkDir());
                else
                    common::File(common::Path()).CreateDirectories();
                sessionLog_.Close();
                if (sessionLog_.Open(newPath.ToString()))
                    onNewPath = sessionLog_.Write("QMV: " + (engine ? engine->GetLibVersion() : std::string()) + "\n");
                else if (platform::IsRefusedLink(sessionLog_.OpenError()) && refusedLink_ != newPath.ToString()) {
                    refusedLink_ = newPath.ToString();
                    VLOG_ERROR << "[ZelvikLogger::Log][session log " << refusedLink_
                               << " is a link; refused, nothing is written through it]";
                }
            }
            if (engine) engine->SetSession(date);
        } catch (const common::Exception& e) {
            // A link at the logs folder is told once, as one at the day's file is.
            const bool refusedFolder = static_cast<uint32_t>(e.Code()) == platform::winerr::kCantResolveFilename;
            if (!refusedFolder || refusedLink_ != e.DisplayText())
                VLOG_ERROR << "[ZelvikLogger::Log][failed to create session log][" << e.DisplayText() << "]";
            if (refusedFolder) refusedLink_ = e.DisplayText();
        } catch (...) {
            VLOG_ERROR << "[ZelvikLogger::Log][failed to create session log]";
        }

        std::string safeName = SessionLogField(fileName);
        for (char& c : safeName)
            if (c == '|') c = '/';
        char line[1024];
        const int length = std::snprintf(line, sizeof line, "%llu|%d|%d|%d|%d|%s|%s",
                                         static_cast<unsigned long long>(now), level, msgClass, origin, code,
                                         safeName.c_str(), SessionLogField(message).c_str());
        if (length >= static_cast<int>(sizeof line)) DropBrokenUtf8Tail(line);
        if (sessionLog_.IsGood()) {
            common::Utf8String text(line, common::Utf8String::kAuto);
            // A line that went to the previous file still leaves the switch to be tried again.
            if (sessionLog_.Write(text.ToLatin1() + "\n") && onNewPath) sessionLogPath_ = newPath;
        }
        log::LogMessage(__FILE__, __LINE__, log::kFatal, filteringLogger_).Stream() << line;

        const bool responseMessages = engine && engine->GetResponseMessagesEnabled();
        if (sink_ && (origin < 7 || responseMessages)) sink = sink_;
    }
    // Outside the lock: the sink raises COM events, which may call back into the engine.
    if (sink) sink->Log(LogMessage{level, msgClass, origin, code, std::move(fileName), std::move(message)});
}

}  // namespace velnor::zelvik
