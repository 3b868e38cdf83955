#pragma once
// The record of invoices sent to the trust center, kept in memory and in the work directory's
// "zelvik.log", so that an invoice sent before is refused.
#include <climits>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/path.h"

namespace velnor::zelvik {

class SimpleInvoice;

class DuplicateLog {
public:
    using Clock = std::function<int64_t()>;  // seconds since 1970 (UTC)

    class DupLogEntry {
    public:
        // Recorded now.
        explicit DupLogEntry(std::shared_ptr<SimpleInvoice> invoice);
        DupLogEntry(std::shared_ptr<SimpleInvoice> invoice, int64_t time);
        virtual ~DupLogEntry() = default;
        DupLogEntry(const DupLogEntry&) = default;
        DupLogEntry& operator=(const DupLogEntry&) = default;

        std::shared_ptr<SimpleInvoice> invoice;
        int64_t time = 0;
    };

    // The log of the file at path; nothing is read before Load.
    explicit DuplicateLog(common::Path file);
    virtual ~DuplicateLog();
    DuplicateLog(const DuplicateLog&) = delete;
    DuplicateLog& operator=(const DuplicateLog&) = delete;

    // Reads the file. False when it is missing, unreadable or does not start with the header; a file
    // that exists but has another first line is kept beside it as a backup. The log is empty then.
    bool Load();
    bool IsDuplicate(std::shared_ptr<SimpleInvoice> invoice) const;
    // Records the invoice now and saves: a line appended to the file this log wrote last, else
    // the whole log.
    void Add(std::shared_ptr<SimpleInvoice> invoice);
    // Writes every entry younger than 30 days to a temporary file and renames it over the log.
    bool Save();
    // Records an invoice with a given time without marking the log changed.
    void AddLoaded(std::shared_ptr<SimpleInvoice> invoice, int64_t time);

    size_t Size() const;
    common::Path GetFile() const { return file_; }
    // The backup made by the last Load of a file with a foreign first line, else empty.
    std::string GetBackupFile() const;
    // Tests replace the clock to age entries.
    void SetClock(Clock clock);

    // The text of one record and its reading; exposed for the fuzz target and tests.
    static std::string FormatRecord(const SimpleInvoice& invoice, int64_t time);
    static bool ParseRecord(const std::string& line, SimpleInvoice& invoice, int64_t& time);

private:
    int64_t Now() const;
    bool SaveLocked();
    bool AppendLocked(const std::string& line);

    mutable std::mutex mutex_;  // the validation and send steps may run on different workers
    common::Path file_;
    std::multimap<std::string, DupLogEntry> entries_;
    bool dirty_ = false;
    bool appendable_ = false;  // the file is the one SaveLocked wrote, ending with a whole line
    uint64_t writtenInode_ = 0;
    uint64_t writtenDevice_ = 0;
    int64_t oldestWritten_ = INT64_MAX;  // the oldest record in that file
    std::string backupFile_;
    Clock clock_;
};

}  // namespace velnor::zelvik
