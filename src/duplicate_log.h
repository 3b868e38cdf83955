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
#include <sys/types.h>
#include <unordered_set>
#include <vector>

#include "common/path.h"

namespace velnor::zelvik {

class SimpleInvoice;

class DuplicateLog {
public:
    using Clock = std::function<int64_t()>;  // seconds since 1970 (UTC)
    // The calls through which the log reaches its file (open(2) and pread(2) by default); tests
    // put failures in. Each returns -1 with errno set on failure.
    struct FileCalls {
        std::function<int(const std::string& osName, int flags, mode_t mode)> open;
        std::function<ssize_t(int fd, void* buffer, size_t size, off_t offset)> pread;
    };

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

    // Reads the file. False when it is missing, empty, cannot be read or does not start with the
    // header; a file that was read and has another first line is kept beside it as a backup. A
    // file that cannot be read is left as it is, and the log counts as unread (IsReadable).
    bool Load();
    // False while the file's records are unknown: the last read of it failed.
    bool IsReadable() const;
    // The errno of that failed read; 0 when the log is readable.
    int GetReadError() const;
    // Reads the file again when its records are unknown; true when the log is readable now.
    bool LoadIfUnread();
    // Takes in what another process recorded in the file since this log last read or wrote it
    // (a look at the file's size when nothing changed). False, and the log unread, when the file
    // cannot be read.
    bool Refresh();
    bool IsDuplicate(std::shared_ptr<SimpleInvoice> invoice) const;
    // Records the invoice now and saves: a line appended to the file this log wrote last (after
    // taking in what another process appended since), else the whole log. True once the record is
    // on disk (written and synced); false keeps it in memory, GetWriteError tells why.
    bool Add(std::shared_ptr<SimpleInvoice> invoice);
    // The errno of the last failed save; 0 after a successful one.
    int GetWriteError() const;
    // Under a lock on the file, merges what the file holds now (records another process added,
    // lines this program cannot read) and writes every entry younger than 30 days and those lines
    // to a temporary file renamed over the log.
    bool Save();
    // Records an invoice with a given time without marking the log changed.
    void AddLoaded(std::shared_ptr<SimpleInvoice> invoice, int64_t time);

    size_t Size() const;
    common::Path GetFile() const { return file_; }
    // The backup made by the last Load of a file with a foreign first line, else empty.
    std::string GetBackupFile() const;
    // The lines of the file that are no record this program reads; they are written back as
    // they stand.
    std::vector<std::string> GetKeptLines() const;
    // Tests replace the clock to age entries, and the file calls to make them fail.
    void SetClock(Clock clock);
    void SetFileCalls(FileCalls calls);

    // The text of one record and its reading; exposed for the fuzz target and tests.
    static std::string FormatRecord(const SimpleInvoice& invoice, int64_t time);
    static bool ParseRecord(const std::string& line, SimpleInvoice& invoice, int64_t& time);

private:
    int64_t Now() const;
    bool LoadLocked(bool merge);
    bool SaveLocked();
    bool AppendLocked(const std::string& line, int64_t time);
    // Takes in the records and the unreadable lines of a file's text from offset on; with merge,
    // only those the log does not hold yet. Returns the time of the oldest record of the text.
    int64_t TakeIn(const std::string& bytes, size_t offset, bool escaped, bool merge);
    void Insert(std::shared_ptr<SimpleInvoice> invoice, int64_t time, bool merge);
    void Keep(const std::string& line);
    int Open(const std::string& osName, int flags, mode_t mode) const;
    int ReadFrom(int fd, off_t offset, std::string* bytes) const;
    // Keeps fd (owned from now on) as the known file.
    void Know(int fd, uint64_t size, bool escaped);
    bool IsKnownFile(int fd) const;

    mutable std::mutex mutex_;  // the validation and send steps may run on different workers
    common::Path file_;
    std::multimap<std::string, DupLogEntry> entries_;
    bool dirty_ = false;
    int readError_ = 0;
    int writeError_ = 0;
    std::vector<std::string> keptLines_;
    std::unordered_set<std::string> keptSet_;
    // The file last read or written, kept open so that no other file can get its identity, and
    // how much of it this log has taken in.
    int knownFd_ = -1;
    uint64_t knownSize_ = 0;
    bool knownEscaped_ = false;
    bool appendable_ = false;  // that file is the one SaveLocked wrote, ending with a whole line
    int64_t oldestWritten_ = INT64_MAX;  // the oldest record in that file
    std::string backupFile_;
    Clock clock_;
    FileCalls calls_;
};

}  // namespace velnor::zelvik
