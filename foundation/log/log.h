#pragma once
// The program-log framework: one record per logging site, handed to a logger when the site's
// temporary LogMessage dies at the end of its statement.
#include <cstdint>
#include <ctime>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>

#include "platform/text_file.h"

namespace velnor::log {

using LogLevel = int;
inline constexpr LogLevel kTrace = 0;
inline constexpr LogLevel kDebug = 1;
inline constexpr LogLevel kInfo = 2;
inline constexpr LogLevel kWarn = 3;
inline constexpr LogLevel kError = 4;
inline constexpr LogLevel kFatal = 5;

const char* LevelName(int level);

// One log line.
class LogData {
public:
    LogData() : text(std::ios::out) {}
    virtual ~LogData() = default;

    std::ostringstream text;
    int level = 0;
    int line = 0;
    const char* file = "";
    const char* baseName = "";
    int64_t time = 0;
    std::tm localTime{};
    unsigned number = 0;
};

class BaseLogger {
public:
    // True when the caller keeps the record and must delete it.
    virtual bool Log(LogData* record) = 0;
    virtual ~BaseLogger() = default;
};

class VoidLogger : public BaseLogger {
public:
    bool Log(LogData*) override { return true; }
};

// Writes each record whole to a stream and flushes it. Log is serialised by one mutex.
class OstreamLogger : public VoidLogger {
public:
    explicit OstreamLogger(std::ostream* target) : target_(target) {}
    bool Log(LogData* record) override;

protected:
    // Writes one record; the caller holds mutex_.
    void WriteRecord(LogData* record);
    std::ostream* target_;
    std::mutex mutex_;
};

// A log file, kept open, written in text mode (LF as CR LF). It is never opened through a link
// at its name, and a new one is readable by its user alone.
class FileLogger : public OstreamLogger {
public:
    FileLogger(const std::string& fileName, bool append);
    ~FileLogger() override;
    void SetFile(const std::string& fileName, bool append);
    const std::string& FileName() const { return fileName_; }
    bool Log(LogData* record) override;

protected:
    void Open(bool append);
    // Writes one record to the file; the caller holds mutex_.
    bool WriteToFile(LogData* record);
    std::string fileName_;
    platform::AppendFile file_;
};

// A log file that is shifted into numbered copies (.0 newest) once it grows past max bytes.
class SizeRotateFileLogger : public FileLogger {
public:
    SizeRotateFileLogger(const std::string& fileName, unsigned maxBytes, int maxFiles, bool append);
    bool Log(LogData* record) override;
    void Rotate();

private:
    void RotateLocked();
    unsigned maxBytes_;
    int maxFiles_;
    // The position beyond which the next record rotates: max bytes, or after a rotation that
    // could not move the live file, another max bytes beyond where that attempt stood.
    uint32_t rotateAbove_;
    std::string directory_;
};

// The stack object of one logging site.
class LogMessage {
public:
    LogMessage(const char* file, int line, int level, BaseLogger* logger);
    virtual ~LogMessage();
    LogMessage(const LogMessage&) = delete;
    LogMessage& operator=(const LogMessage&) = delete;

    void Init(unsigned number, const char* file, int line, int level);
    std::ostream& Stream() { return data_->text; }
    std::ostream& Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Flush();

private:
    void WriteHeader();
    BaseLogger* logger_;
    LogData* data_ = nullptr;
    bool flushed_ = false;
    bool deleteData_ = false;
};

// The process-wide default logger: a discarding one until SetDefaultLogger; never deleted.
BaseLogger* GetDefaultLogger();
void SetDefaultLogger(BaseLogger* logger);

}  // namespace velnor::log

#define VLOG(level) ::velnor::log::LogMessage(__FILE__, __LINE__, (level), ::velnor::log::GetDefaultLogger()).Stream()
#define VLOGF(level, ...) \
    ::velnor::log::LogMessage(__FILE__, __LINE__, (level), ::velnor::log::GetDefaultLogger()).Format(__VA_ARGS__)
#define VLOG_DEBUG VLOG(::velnor::log::kDebug)
#define VLOG_INFO VLOG(::velnor::log::kInfo)
#define VLOG_WARN VLOG(::velnor::log::kWarn)
#define VLOG_ERROR VLOG(::velnor::log::kError)
#define VLOG_FATAL VLOG(::velnor::log::kFatal)
