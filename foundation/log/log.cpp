/*
 * Builds one log record per logging site and hands it to a logger. LogMessage::Init creates the
 * LogData, stamps the time and writes the header. The site then adds text through Stream or
 * Format, and the destructor's Flush ends the line and passes it to the logger. The logger's
 * return value decides whether LogMessage deletes the record. The file loggers write under one
 * mutex per logger. The rotating logger moves the live file to numbered copies, and the default
 * logger is an atomic pointer that falls back to a discarding logger.
 */
#include "log/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <vector>

#include "common/path_separator.h"
#include "platform/fs.h"
#include "platform/codepage.h"
#include "platform/text_mode.h"

namespace velnor::log {

const char* LevelName(int level) {
    static const char* const kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    // Only levels 0 to 5 have names; any other value prints as OTHER.
    if (level < 0 || level > 5) return "OTHER";
    return kNames[level];
}

// --- LogMessage -------------------------------------------------------------------------------

LogMessage::LogMessage(const char* file, int line, int level, BaseLogger* logger) : logger_(logger) {
    Init(0, file, line, level);
}

LogMessage::~LogMessage() {
    Flush();
    if (deleteData_) delete data_;
}

void LogMessage::Init(unsigned number, const char* file, int line, int level) {
    data_ = new LogData();
    data_->level = level;
    data_->file = file ? file : "";
    const char* slash = std::strrchr(data_->file, '/');
    const char* backslash = std::strrchr(data_->file, '\\');
    // A '/' wins over a '\': "foundation/log/log.cpp" gives "log.cpp", and a name without either
    // is kept whole.
    data_->baseName = slash ? slash + 1 : backslash ? backslash + 1 : data_->file;
    data_->line = line;
    data_->time = static_cast<int64_t>(std::time(nullptr));
    data_->number = number;
    std::time_t t = static_cast<std::time_t>(data_->time);
    localtime_r(&t, &data_->localTime);
    flushed_ = false;
    deleteData_ = false;
    WriteHeader();
}

void LogMessage::WriteHeader() {
    char buffer[80];
    // "%X" of the C locale.
    std::strftime(buffer, sizeof buffer, "[%d.%m.%y %H:%M:%S] ", &data_->localTime);
    std::ostream& out = data_->text;
    // The level is left-aligned and padded to five columns, so "INFO" becomes "INFO "; std::left
    // stays set on the stream, while setw applies only to the next value.
    out << buffer << std::left << std::setw(5) << LevelName(data_->level) << std::dec;
    // The constructor always passes 0 as the number.
    out << " - " << data_->number << " " << data_->baseName << "(" << data_->line << "): ";
}

std::ostream& LogMessage::Format(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    int needed = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // vsnprintf returns the length it needed; a negative value is an encoding failure, and the
    // buffer is then just "...".
    if (needed < 0)
        std::memcpy(buffer, "...", 4);
    else if (needed >= static_cast<int>(sizeof buffer))
        std::memcpy(buffer + 1020, "...", 4);
    buffer[sizeof buffer - 1] = '\0';
    data_->text << buffer;
    return data_->text;
}

void LogMessage::Flush() {
    // The guard makes Flush idempotent, so an explicit Flush followed by the destructor logs once.
    if (flushed_) return;
    std::string text = data_->text.str();
    // A newline is added only when the text does not already end in one.
    if (text.empty() || text.back() != '\n') data_->text << '\n';
    // With no logger, the record is deleted by this LogMessage.
    deleteData_ = logger_ ? logger_->Log(data_) : true;
    flushed_ = true;
}

// --- loggers ----------------------------------------------------------------------------------

bool OstreamLogger::Log(LogData* record) {
    std::lock_guard<std::mutex> lock(mutex_);
    WriteRecord(record);
    return true;
}

void OstreamLogger::WriteRecord(LogData* record) {
    // A null target writes nothing; FileLogger passes null and writes through its own file
    // instead.
    if (!target_) return;
    const std::string text = platform::ToTextMode(record->text.str());
    target_->write(text.data(), static_cast<std::streamsize>(text.size()));
    target_->flush();
}

FileLogger::FileLogger(const std::string& fileName, bool append) : OstreamLogger(nullptr) {
    SetFile(fileName, append);
}

FileLogger::~FileLogger() { file_.Close(); }

void FileLogger::SetFile(const std::string& fileName, bool append) {
    fileName_ = fileName;
    Open(append);
}

void FileLogger::Open(bool append) { file_.Open(fileName_, !append); }

bool FileLogger::WriteToFile(LogData* record) { return file_.Write(record->text.str()); }

bool FileLogger::Log(LogData* record) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A file that failed earlier is reopened for appending, so a retry never empties it.
    if (!file_.IsGood()) Open(true);
    if (file_.IsGood()) WriteToFile(record);
    return true;
}

namespace {
uint32_t SaturatedLimit(uint64_t bytes) { return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes); }
}  // namespace

SizeRotateFileLogger::SizeRotateFileLogger(const std::string& fileName, unsigned maxBytes, int maxFiles, bool append)
    : FileLogger(fileName, append), maxBytes_(maxBytes), maxFiles_(maxFiles < 1 ? 1 : maxFiles), rotateAbove_(maxBytes) {
    size_t cut = fileName.find_last_of(common::kPathSeparators);
    // directory_ is empty for a bare name; RotateLocked then searches ".".
    directory_ = cut == std::string::npos ? std::string() : fileName.substr(0, cut);
}

bool SizeRotateFileLogger::Log(LogData* record) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A file that could not be opened is retried on each record; the copies are left alone.
    if (!file_.IsGood()) Open(true);
    if (!file_.IsGood()) return true;
    // A failed write (a full disk, say) leaves the file to be opened again for later records.
    if (!WriteToFile(record)) return true;
    const int64_t size = file_.Size();
    // With maxBytes 1000, a write that leaves the file at 1030 bytes rotates. Log already holds
    // mutex_, which is not recursive, so it calls RotateLocked rather than Rotate.
    if (size > static_cast<int64_t>(rotateAbove_)) RotateLocked();
    return true;
}

void SizeRotateFileLogger::Rotate() {
    std::lock_guard<std::mutex> lock(mutex_);
    RotateLocked();
}

void SizeRotateFileLogger::RotateLocked() {
    const std::string baseName = directory_.empty() ? fileName_ : fileName_.substr(directory_.size() + 1);
    const std::string prefix = baseName + ".";
    {
        platform::DirectorySearch search(directory_.empty() ? std::string(".") : directory_);
        std::vector<std::string> doomed;
        std::string entry;
        while (search.Next(entry)) {
            if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) continue;
            int number = std::atoi(entry.c_str() + entry.rfind('.') + 1);
            // Copies numbered maxFiles−1 or more are deleted because the shift below would push
            // them past the last kept number. With maxFiles 3, ".2" is deleted, ".1" becomes ".2"
            // and ".0" becomes ".1".
            if (number >= maxFiles_ - 1) doomed.push_back(entry);
        }
        for (const auto& name : doomed)
            platform::DeleteFile(directory_.empty() ? name : common::JoinPath(directory_, name));
    }
    char from[1024], to[1024];
    // Renamed from the highest number down, so no rename replaces a copy that has not moved yet.
    for (int i = maxFiles_ - 1; i >= 1; --i) {
        std::snprintf(from, sizeof from, "%s.%d", fileName_.c_str(), i - 1);
        std::snprintf(to, sizeof to, "%s.%d", fileName_.c_str(), i);
        platform::RenameReplacing(from, to);
    }
    // When the live file cannot be moved aside (a read-only folder, say), emptying it would lose
    // its records: keep appending and try again only once another limit's worth has been written,
    // not at every record.
    const int64_t position = file_.IsGood() ? file_.Size() : -1;
    file_.Close();
    const bool moved = platform::RenameReplacing(fileName_, fileName_ + ".0");
    // Example: maxBytes 1000 and a failed move at 1030 bytes set the next attempt above 2030,
    // capped at UINT32_MAX.
    rotateAbove_ = moved || position < 0 ? maxBytes_ : SaturatedLimit(static_cast<uint64_t>(position) + maxBytes_);
    // After a successful move a fresh file is opened; otherwise the unmoved file is appended to.
    Open(!moved);
}

// --- default logger ---------------------------------------------------------------------------

namespace {
std::atomic<BaseLogger*> defaultLogger{nullptr};

// The discarding logger made on first demand; kept reachable here so that it stays alive (and
// is not reported as lost) after another logger replaces it.
BaseLogger* DiscardingLogger() {
    static BaseLogger* const logger = new VoidLogger();
    return logger;
}
}  // namespace

BaseLogger* GetDefaultLogger() {
    BaseLogger* current = defaultLogger.load(std::memory_order_acquire);
    if (current) return current;
    BaseLogger* fresh = DiscardingLogger();
    // If another thread stored a logger first, the exchange fails and that logger is returned.
    if (defaultLogger.compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return fresh;
    return current;  // another thread set one first
}

// The previous logger is not deleted. Storing null makes the next GetDefaultLogger reinstall the
// discarding logger.
void SetDefaultLogger(BaseLogger* logger) { defaultLogger.store(logger, std::memory_order_release); }

}  // namespace velnor::log
