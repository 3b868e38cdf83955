/*
 * Keeps a file-backed record of invoices already sent so that a repeat can be detected. entries_
 * is a multimap from invoice id to the invoice and the time it was recorded; Load and Refresh fill
 * it from the file, and Add extends it. The file holds one header line followed by one
 * '|'-separated record of seven fields per line, and lines that do not parse are kept as they are
 * and written back. Reads take the lock file shared and writes take it exclusively. The log
 * remembers the file it last read or wrote, so that Refresh and Add can handle only its tail;
 * otherwise SaveLocked rereads, merges and atomically replaces the whole file, leaving out expired
 * records.
 */
#include "duplicate_log.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "invoice_keys.h"
#include "log/log.h"
#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"

namespace velnor::zelvik {

namespace {
// Both headers begin with these bytes. ReadHeader matches on this prefix and then tells the two
// apart by the whole first line, so a first line such as "zkdl-1.10" counts as a raw file.
constexpr const char kHeader[] = "zkdl-1.1";
// Our files say that their fields are escaped; a plain header is a file whose fields are raw.
constexpr const char kEscapedHeader[] = "zkdl-1.1+esc";
constexpr size_t kHeaderLength = sizeof kHeader - 1;
constexpr int64_t kKeepSeconds = 2592000;  // 30 days
// Fields in order: id, amount, time, zsr, ean, timestamp, storno.
constexpr int kFieldCount = 7;

int64_t SystemNow() { return static_cast<int64_t>(std::time(nullptr)); }

// '%', '|', CR and LF as %XX, so that a field can never end its record or shift the next field.
std::string EscapeField(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Example: "a|b%" becomes "a%7Cb%25". Every other byte, non-ASCII included, passes through
    // unchanged.
    for (const char c : text) {
        switch (c) {
            case '%': out += "%25"; break;
            case '|': out += "%7C"; break;
            case '\r': out += "%0D"; break;
            case '\n': out += "%0A"; break;
            default: out += c;
        }
    }
    return out;
}

// Accepts hex digits of either case; -1 marks any other character.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// A '%' not followed by two hex digits rejects the whole field: "%7C" gives "|", while "%7" or
// "%zz" gives false. Any byte value can be decoded, including ones EscapeField never writes.
bool UnescapeField(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// Every '|' ends a field: "a||b" gives "a", "", "b", and a trailing bar adds an empty last field.
// The result is never empty.
std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t bar = line.find('|', start);
        if (bar == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, bar - start));
        start = bar + 1;
    }
}

// Only an optional leading '-' followed by digits is accepted, so "+5", " 5" and "-" are refused.
// A value beyond long long sets ERANGE and is refused as well.
bool ParseTime(const std::string& text, int64_t& time) {
    if (text.empty()) return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return false;
    time = static_cast<int64_t>(value);
    return true;
}

// Only the value 1 counts as storno. Because strtoll skips leading blanks and stops at the first
// non-digit, " 1x" is true, while "", "0" and "2" are false.
bool ParseStornoField(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    return errno != ERANGE && end != text.c_str() && value == 1;
}

// Moves the file aside under the first free name "<file>.bak", "<file>.bak.1", ...; never replaces.
std::string KeepAsBackup(const std::string& osName) {
    // At most 1000 names are tried. link fails with EEXIST on a name already taken, so an existing
    // file is never overwritten.
    for (int n = 0; n < 1000; ++n) {
        const std::string candidate = osName + ".bak" + (n == 0 ? std::string() : "." + std::to_string(n));
        if (::link(osName.c_str(), candidate.c_str()) == 0) {
            ::unlink(osName.c_str());
            return candidate;
        }
        if (errno == EEXIST) continue;
        // No hard links here (or a directory): a rename, after checking the name is free.
        struct stat st {};
        // A name that lstat finds is taken, so the next candidate is tried.
        if (::lstat(candidate.c_str(), &st) == 0) continue;
        if (::rename(osName.c_str(), candidate.c_str()) == 0) return candidate;
        // Any other failure gives an empty name, leaving errno from the failed call for the
        // caller.
        return {};
    }
    return {};
}
}  // namespace

// The one-argument form stamps system time directly, not the log's injected clock.
DuplicateLog::DupLogEntry::DupLogEntry(std::shared_ptr<SimpleInvoice> i) : invoice(std::move(i)), time(SystemNow()) {}
DuplicateLog::DupLogEntry::DupLogEntry(std::shared_ptr<SimpleInvoice> i, int64_t t) : invoice(std::move(i)), time(t) {}

// The clock defaults to system time; SetClock can replace it.
DuplicateLog::DuplicateLog(common::Path file) : file_(std::move(file)), clock_(SystemNow) {}

DuplicateLog::~DuplicateLog() {
    if (knownFd_ >= 0) ::close(knownFd_);
}

// Takes ownership of fd and closes the previous one. An fd of -1 leaves no known file, and
// IsKnownFile is then false for every fd.
void DuplicateLog::Know(int fd, uint64_t size, bool escaped) {
    if (knownFd_ >= 0) ::close(knownFd_);
    knownFd_ = fd;
    knownSize_ = size;
    knownEscaped_ = escaped;
}

// Files are compared by inode and device, so a file replaced under the same name, as an atomic
// replace does, counts as a different file.
bool DuplicateLog::IsKnownFile(int fd) const {
    struct stat st {}, known {};
    return knownFd_ >= 0 && fd >= 0 && ::fstat(fd, &st) == 0 && ::fstat(knownFd_, &known) == 0 &&
           st.st_ino == known.st_ino && st.st_dev == known.st_dev;
}

// An empty clock restores system time.
void DuplicateLog::SetClock(Clock clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = clock ? std::move(clock) : Clock(SystemNow);
}

int64_t DuplicateLog::Now() const { return clock_(); }

// Time and storno are written without escaping; neither a number nor "0"/"1" contains a character
// that needs it. Example: id "R1", amount "12|5", time 100 gives "R1|12%7C5|100|...|0".
std::string DuplicateLog::FormatRecord(const SimpleInvoice& invoice, int64_t time) {
    std::string line = EscapeField(invoice.GetId());
    line += '|';
    line += EscapeField(invoice.GetAmount());
    line += '|';
    line += std::to_string(time);
    line += '|';
    line += EscapeField(invoice.GetZsr());
    line += '|';
    line += EscapeField(invoice.GetEan());
    line += '|';
    line += EscapeField(invoice.GetTimestamp());
    line += '|';
    line += invoice.IsStorno() ? "1" : "0";
    return line;
}

namespace {
// Only the time field is checked; every other field is accepted as any text. The invoice is filled
// only after the time has parsed, so a refused line leaves it untouched.
bool ParseLine(const std::string& line, bool escaped, SimpleInvoice& invoice, int64_t& time) {
    const std::vector<std::string> fields = SplitFields(line);
    if (fields.size() != kFieldCount) return false;
    std::string values[kFieldCount];
    for (int i = 0; i < kFieldCount; ++i) {
        if (!escaped) {
            values[i] = fields[i];
        } else if (!UnescapeField(fields[i], values[i])) {
            return false;
        }
    }
    if (!ParseTime(values[2], time)) return false;
    invoice.SetId(values[0]);
    invoice.SetAmount(values[1]);
    invoice.SetZsr(values[3]);
    invoice.SetEan(values[4]);
    invoice.SetTimestamp(values[5]);
    invoice.SetStorno(ParseStornoField(values[6]));
    return true;
}
}  // namespace

// Always parses escaped fields, the form FormatRecord writes.
bool DuplicateLog::ParseRecord(const std::string& line, SimpleInvoice& invoice, int64_t& time) {
    return ParseLine(line, true, invoice, time);
}

namespace {
// EINVAL is the code Open sets for a name that is not a regular file.
std::string ReadErrorText(int err) {
    return "errno " + std::to_string(err) + (err == EINVAL ? ": not a regular file" : "");
}
}  // namespace

// calls_.open, when set, replaces ::open.
int DuplicateLog::Open(const std::string& osName, int flags, mode_t mode) const {
    // Non-blocking, so that a pipe under the name cannot hold the server; only a regular file is
    // the log (anything else fails with EINVAL).
    flags |= O_NONBLOCK | O_NOCTTY;
    const int fd = calls_.open ? calls_.open(osName, flags, mode) : ::open(osName.c_str(), flags, mode);
    if (fd < 0) return -1;
    struct stat st {};
    // A failing fstat reports its own errno; a file that is not regular reports EINVAL.
    const int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    if (err == 0) return fd;
    ::close(fd);
    // errno is set again after close, since close may change it.
    errno = err;
    return -1;
}

// Reads with pread from offset to end of file, leaving the descriptor's offset unmoved, and
// retries on EINTR. Returns 0 at end of file, otherwise the errno of the failed read.
int DuplicateLog::ReadFrom(int fd, off_t offset, std::string* bytes) const {
    bytes->clear();
    char buffer[65536];
    for (;;) {
        const ssize_t n = calls_.pread ? calls_.pread(fd, buffer, sizeof buffer, offset)
                                       : ::pread(fd, buffer, sizeof buffer, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        bytes->append(buffer, static_cast<size_t>(n));
        offset += n;
    }
}

// With merge, a record equal in every field to one already held, time included, is dropped, so
// rereading a file does not double its records. Without merge every record is added.
void DuplicateLog::Insert(std::shared_ptr<SimpleInvoice> invoice, int64_t time, bool merge) {
    const std::string id = invoice->GetId();
    if (merge) {
        const auto range = entries_.equal_range(id);
        for (auto it = range.first; it != range.second; ++it) {
            const SimpleInvoice& known = *it->second.invoice;
            if (it->second.time == time && known.GetAmount() == invoice->GetAmount() &&
                known.GetZsr() == invoice->GetZsr() && known.GetEan() == invoice->GetEan() &&
                known.GetTimestamp() == invoice->GetTimestamp() && known.IsStorno() == invoice->IsStorno())
                return;
        }
    }
    entries_.emplace(id, DupLogEntry(std::move(invoice), time));
}

// keptSet_ drops repeated lines, while keptLines_ keeps the order in which lines were first seen.
void DuplicateLog::Keep(const std::string& line) {
    if (keptSet_.insert(line).second) keptLines_.push_back(line);
}

// Splits on LF, strips one trailing CR and skips empty lines. A last line without LF is also taken
// in, so callers that may see a line still being written cut the text to whole lines first.
// Returns the oldest time parsed, or INT64_MAX when no line was a record.
int64_t DuplicateLog::TakeIn(const std::string& bytes, size_t offset, bool escaped, bool merge) {
    size_t skipped = 0;
    int64_t oldest = INT64_MAX;
    while (offset < bytes.size()) {
        size_t lineEnd = bytes.find('\n', offset);
        if (lineEnd == std::string::npos) lineEnd = bytes.size();
        std::string line = bytes.substr(offset, lineEnd - offset);
        offset = lineEnd + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        auto invoice = std::make_shared<SimpleInvoice>();
        int64_t time = 0;
        if (ParseLine(line, escaped, *invoice, time)) {
            oldest = std::min(oldest, time);
            Insert(std::move(invoice), time, merge);
        } else {
            // Not ours to drop: a line of another version, or one damaged by hand.
            Keep(line);
            ++skipped;
        }
    }
    if (skipped) VLOG_WARN << "DuplicateLog: " << skipped << " line(s) that are no record kept as they are";
    return oldest;
}

namespace {
// The header of a file's text; false when the text does not start with it.
bool ReadHeader(const std::string& bytes, bool& escaped, size_t& bodyStart) {
    if (bytes.compare(0, kHeaderLength, kHeader) != 0) return false;
    const size_t lineEnd = bytes.find('\n');
    std::string header = bytes.substr(0, lineEnd);
    if (!header.empty() && header.back() == '\r') header.pop_back();
    escaped = header == kEscapedHeader;
    bodyStart = lineEnd == std::string::npos ? bytes.size() : lineEnd + 1;
    return true;
}
}  // namespace

// Loads without merging: records already in memory are not compared with the file's.
bool DuplicateLog::Load() {
    std::lock_guard<std::mutex> lock(mutex_);
    return LoadLocked(false);
}

// Reads again only after a read error, and merges so that records already held are not doubled.
bool DuplicateLog::LoadIfUnread() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (readError_ == 0) return true;
    (void)LoadLocked(true);
    return readError_ == 0;
}

bool DuplicateLog::IsReadable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readError_ == 0;
}

int DuplicateLog::GetReadError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readError_;
}

bool DuplicateLog::LoadLocked(bool merge) {
    const std::string osName = platform::ToOsName(file_.ToString());
    std::string bytes;
    // Shared with other readers, so that a writer's append is never seen half done; a file that
    // no writer has locked yet (or whose lock file cannot be opened) is read as it is.
    platform::FileLock lock;
    // EWOULDBLOCK means the lock could not be had. The file is then not opened, and that code
    // becomes the read error; other lock failures still let the file be read.
    int err = lock.Acquire(platform::LockFileNameOf(osName), false, false);
    int fd = -1;
    if (err != EWOULDBLOCK) {
        fd = Open(osName, O_RDONLY | O_CLOEXEC, 0);
        err = fd < 0 ? errno : ReadFrom(fd, 0, &bytes);
    }
    // The lock is released as soon as the bytes are read; parsing happens without it.
    lock.Release();
    // Closes the descriptor on every return unless it was handed to Know, which sets fd to -1
    // first.
    struct FdCloser {
        int& fd;
        ~FdCloser() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    // A missing file, or a missing directory on its path, is no error: nothing is loaded and false
    // is returned.
    if (err == ENOENT || err == ENOTDIR) {
        readError_ = 0;
        return false;
    }
    if (err != 0) {
        // Its records are unknown: the file stays as it is, and nothing may be sent on it.
        readError_ = err;
        VLOG_ERROR << "DuplicateLog::Load: cannot read " << file_.ToString() << " (" << ReadErrorText(err) << ")";
        return false;
    }
    readError_ = 0;
    // An empty file is readable but holds nothing, so no file becomes known.
    if (bytes.empty()) return false;
    bool escaped = false;
    size_t bodyStart = 0;
    if (!ReadHeader(bytes, escaped, bodyStart)) {
        // Read and found to be something else: kept aside, never emptied.
        backupFile_ = platform::FromOsName(KeepAsBackup(osName));
        if (backupFile_.empty())
            VLOG_ERROR << "DuplicateLog::Load: " << file_.ToString() << " is no duplicate log and could not be kept aside";
        else
            VLOG_WARN << "DuplicateLog::Load: " << file_.ToString() << " is no duplicate log; kept as " << backupFile_;
        return false;
    }
    (void)TakeIn(bytes, bodyStart, escaped, merge);
    // The file just read becomes the known file, with the length of the bytes read as its known
    // size.
    Know(fd, bytes.size(), escaped);
    fd = -1;
    appendable_ = false;  // written whole at the first record, which also drops what has expired
    return true;
}

// Refused while a read error is recorded; LoadIfUnread clears that. Unlike Load, the shared lock
// is held until the function returns.
bool DuplicateLog::Refresh() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (readError_ != 0) return false;
    const std::string osName = platform::ToOsName(file_.ToString());
    platform::FileLock fileLock;
    int err = fileLock.Acquire(platform::LockFileNameOf(osName), false, false);
    // A lock that cannot be had is recorded as a read error, so later refreshes are refused until
    // a reload succeeds.
    if (err == EWOULDBLOCK) {
        readError_ = err;
        return false;
    }
    const int fd = Open(osName, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        // A missing file leaves everything as it is and counts as success.
        if (errno == ENOENT) return true;  // nothing recorded there
        readError_ = errno;
        VLOG_ERROR << "DuplicateLog::Refresh: cannot read " << file_.ToString() << " (" << ReadErrorText(readError_) << ")";
        return false;
    }
    struct stat st {};
    // The tail alone is read only when this is the known file and it has not shrunk. Otherwise the
    // whole file is read from the start and merged.
    const bool known = IsKnownFile(fd) && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= knownSize_;
    std::string bytes;
    err = ReadFrom(fd, known ? static_cast<off_t>(knownSize_) : 0, &bytes);
    if (err != 0) {
        ::close(fd);
        readError_ = err;
        VLOG_ERROR << "DuplicateLog::Refresh: cannot read " << file_.ToString() << " (" << ReadErrorText(err) << ")";
        return false;
    }
    bool escaped = false;
    size_t bodyStart = 0;
    if (known) {
        // Only whole lines: a line still being written is taken in with the next look.
        const size_t whole = bytes.rfind('\n') == std::string::npos ? 0 : bytes.rfind('\n') + 1;
        (void)TakeIn(bytes.substr(0, whole), 0, knownEscaped_, true);
        knownSize_ += whole;
        ::close(fd);
    } else if (ReadHeader(bytes, escaped, bodyStart)) {
        (void)TakeIn(bytes, bodyStart, escaped, true);
        // A different file becomes the known file. Appending is then stopped, so the next Add
        // writes the whole file.
        Know(fd, bytes.size(), escaped);
        appendable_ = false;
    } else {
        ::close(fd);  // empty, or no duplicate log: nothing to take in
    }
    return true;
}

std::string DuplicateLog::GetBackupFile() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return backupFile_;
}

size_t DuplicateLog::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

// Adds to memory only: the record is neither marked unsaved nor written.
void DuplicateLog::AddLoaded(std::shared_ptr<SimpleInvoice> invoice, int64_t time) {
    if (!invoice) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Insert(std::move(invoice), time, false);
}

std::vector<std::string> DuplicateLog::GetKeptLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keptLines_;
}

void DuplicateLog::SetFileCalls(FileCalls calls) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_ = std::move(calls);
}

// Every field except the recorded time must match; the same invoice with another storno flag is no
// duplicate.
bool DuplicateLog::IsDuplicate(std::shared_ptr<SimpleInvoice> invoice) const {
    if (!invoice) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    const auto range = entries_.equal_range(invoice->GetId());
    for (auto it = range.first; it != range.second; ++it) {
        const SimpleInvoice& known = *it->second.invoice;
        if (known.GetAmount() == invoice->GetAmount() && known.GetTimestamp() == invoice->GetTimestamp() &&
            known.GetEan() == invoice->GetEan() && known.GetZsr() == invoice->GetZsr() &&
            known.IsStorno() == invoice->IsStorno())
            return true;
    }
    return false;
}

bool DuplicateLog::Add(std::shared_ptr<SimpleInvoice> invoice) {
    if (!invoice) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Records of a failed save are still to be written: then the whole log is.
    const bool allSaved = !dirty_;
    dirty_ = true;
    // A copy: the caller's invoice may change after it was recorded.
    auto recorded = std::make_shared<SimpleInvoice>(*invoice);
    const int64_t time = Now();
    // Added without merging: the same invoice recorded twice keeps two entries with their own
    // times.
    entries_.emplace(recorded->GetId(), DupLogEntry(recorded, time));
    // The file this log wrote last only needs the new line; any other is written whole (which
    // also drops what has expired and mends a line cut off by an earlier failure).
    if (allSaved && appendable_ && AppendLocked(FormatRecord(*recorded, time) + "\r\n", time)) {
        dirty_ = false;
        writeError_ = 0;
        return true;
    }
    return SaveLocked();
}

int DuplicateLog::GetWriteError() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writeError_;
}

bool DuplicateLog::AppendLocked(const std::string& line, int64_t time) {
    const std::string osName = platform::ToOsName(file_.ToString());
    platform::FileLock lock;
    bool done = false;
    // O_NOFOLLOW refuses a symbolic link under the name, which also ends in a whole write.
    const int fd = lock.Acquire(platform::LockFileNameOf(osName), true, true) == 0
                       ? Open(osName, O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0)
                       : -1;
    if (fd >= 0) {
        struct stat st {};
        // Only the very file written last, grown at most by whole lines of other writers; one
        // replaced or cut meanwhile is written whole.
        std::string added;
        const bool same = ::fstat(fd, &st) == 0 && IsKnownFile(fd) && static_cast<uint64_t>(st.st_size) >= knownSize_;
        // Lines added by others must end in LF. They are taken in as escaped, since appending is
        // only enabled after SaveLocked wrote an escaped file.
        const bool grownWhole = same && ReadFrom(fd, static_cast<off_t>(knownSize_), &added) == 0 &&
                                (added.empty() || added.back() == '\n');
        // Records appended by other writers can lower the oldest time in the file.
        if (grownWhole) oldestWritten_ = std::min(oldestWritten_, TakeIn(added, 0, true, true));
        // Appending is allowed only while nothing in the file has expired. Example: with
        // oldestWritten_ 100 and now 100 + kKeepSeconds, 100 > 100 fails, and the whole rewrite
        // drops the old record.
        if (grownWhole && oldestWritten_ > Now() - kKeepSeconds) {
            const int err = platform::AppendDurably(fd, line);
            done = err == 0;
            if (!done) {
                // No part of the line stays behind to be read as a record, or kept as a foreign line.
                VLOG_WARN << "DuplicateLog::Add: cannot append to " << file_.ToString() << " (errno " << err << ")";
                (void)::ftruncate(fd, static_cast<off_t>(knownSize_ + added.size()));
            }
            if (done) {
                // The known size grows by the other writers' lines and by this one, so the next
                // append starts its tail read after both.
                knownSize_ += added.size() + line.size();
                oldestWritten_ = std::min(oldestWritten_, time);
            }
        }
        ::close(fd);
    }
    // Any failure stops appending until SaveLocked has written the whole file successfully.
    if (!done) appendable_ = false;
    return done;
}

bool DuplicateLog::Save() {
    std::lock_guard<std::mutex> lock(mutex_);
    return SaveLocked();
}

bool DuplicateLog::SaveLocked() {
    // With nothing unsaved, the file is left untouched.
    if (!dirty_) return true;
    const std::string osName = platform::ToOsName(file_.ToString());
    // Under the lock no other process writes the file between its reading and its replacement.
    platform::FileLock lock;
    // The lock is taken exclusively; failing to get it is recorded as a write error and nothing is
    // written.
    if (const int err = lock.Acquire(platform::LockFileNameOf(osName), true, true)) {
        VLOG_ERROR << "DuplicateLog::Save: cannot lock " << file_.ToString() << " (errno " << err << ")";
        writeError_ = err;
        return false;
    }
    std::string current;
    const int fd = Open(osName, O_RDONLY | O_CLOEXEC, 0);
    // A missing file is no error; a new one is written.
    int readError = fd < 0 && errno != ENOENT ? errno : 0;
    if (fd >= 0) {
        readError = ReadFrom(fd, 0, &current);
        ::close(fd);
    }
    if (readError) {
        VLOG_ERROR << "DuplicateLog::Save: cannot read " << file_.ToString() << " (" << ReadErrorText(readError) << ")";
        writeError_ = readError;
        return false;
    }
    bool escaped = false;
    size_t bodyStart = 0;
    // The file's current records are merged in first, so records added by other processes survive
    // the replacement.
    if (ReadHeader(current, escaped, bodyStart)) {
        (void)TakeIn(current, bodyStart, escaped, true);
    } else if (!current.empty()) {
        const std::string backup = platform::FromOsName(KeepAsBackup(osName));
        if (backup.empty()) {
            // Uses the errno left by the failed backup, or EIO when none was set.
            writeError_ = errno != 0 ? errno : EIO;
            VLOG_ERROR << "DuplicateLog::Save: " << file_.ToString() << " is no duplicate log and could not be kept aside";
            return false;
        }
        VLOG_WARN << "DuplicateLog::Save: " << file_.ToString() << " is no duplicate log; kept as " << backup;
    }
    readError_ = 0;  // what the file holds is known now

    // Records at or before the limit are left out of the file. Example: now 3000000 gives a limit
    // of 408000, so a record at 408000 is dropped and one at 408001 kept.
    const int64_t limit = Now() - kKeepSeconds;
    std::string text = kEscapedHeader;
    text += "\r\n";
    // Kept foreign lines come first and are written every time; they never expire.
    for (const std::string& line : keptLines_) {
        text += line;
        text += "\r\n";
    }
    int64_t oldest = INT64_MAX;
    // Expired entries stay in entries_ and still count for IsDuplicate; they are only left out of
    // the file.
    for (const auto& [id, entry] : entries_) {
        if (entry.time <= limit) continue;
        oldest = std::min(oldest, entry.time);
        text += FormatRecord(*entry.invoice, entry.time);
        text += "\r\n";
    }
    const platform::FileIoResult written = platform::ReplaceFileAtomically(osName, text, 0600, true);
    // On failure the records stay unsaved, so the next Add writes the whole log again.
    dirty_ = !written;
    writeError_ = written.err;
    oldestWritten_ = oldest;
    // Still under the lock: the file of the name is the one just written.
    if (written) {
        // The file just written is reopened to become the known file. If that open fails, fd is -1
        // and appending stays off.
        Know(::open(osName.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK), text.size(), true);
        appendable_ = knownFd_ >= 0;
    } else {
        appendable_ = false;
    }
    if (!written)
        VLOG_ERROR << "DuplicateLog::Save: cannot write " << file_.ToString() << " (errno " << written.err << ")";
    return static_cast<bool>(written);
}

}  // namespace velnor::zelvik
