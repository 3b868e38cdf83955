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

namespace velnor::zelvik {

namespace {
constexpr const char kHeader[] = "zkdl-1.1";
// Our files say that their fields are escaped; a plain header is a file whose fields are raw.
constexpr const char kEscapedHeader[] = "zkdl-1.1+esc";
constexpr size_t kHeaderLength = sizeof kHeader - 1;
constexpr int64_t kKeepSeconds = 2592000;  // 30 days
constexpr int kFieldCount = 7;

int64_t SystemNow() { return static_cast<int64_t>(std::time(nullptr)); }

// '%', '|', CR and LF as %XX, so that a field can never end its record or shift the next field.
std::string EscapeField(const std::string& text) {
    std::string out;
    out.reserve(text.size());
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

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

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

bool ParseStornoField(const std::string& text) {
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    return errno != ERANGE && end != text.c_str() && value == 1;
}

// Moves the file aside under the first free name "<file>.bak", "<file>.bak.1", ...; never replaces.
std::string KeepAsBackup(const std::string& osName) {
    for (int n = 0; n < 1000; ++n) {
        const std::string candidate = osName + ".bak" + (n == 0 ? std::string() : "." + std::to_string(n));
        if (::link(osName.c_str(), candidate.c_str()) == 0) {
            ::unlink(osName.c_str());
            return candidate;
        }
        if (errno == EEXIST) continue;
        // No hard links here (or a directory): a rename, after checking the name is free.
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) == 0) continue;
        if (::rename(osName.c_str(), candidate.c_str()) == 0) return candidate;
        return {};
    }
    return {};
}
}  // namespace

DuplicateLog::DupLogEntry::DupLogEntry(std::shared_ptr<SimpleInvoice> i) : invoice(std::move(i)), time(SystemNow()) {}
DuplicateLog::DupLogEntry::DupLogEntry(std::shared_ptr<SimpleInvoice> i, int64_t t) : invoice(std::move(i)), time(t) {}

DuplicateLog::DuplicateLog(common::Path file) : file_(std::move(file)), clock_(SystemNow) {}

DuplicateLog::~DuplicateLog() = default;

void DuplicateLog::SetClock(Clock clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = clock ? std::move(clock) : Clock(SystemNow);
}

int64_t DuplicateLog::Now() const { return clock_(); }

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

bool DuplicateLog::ParseRecord(const std::string& line, SimpleInvoice& invoice, int64_t& time) {
    return ParseLine(line, true, invoice, time);
}

bool DuplicateLog::Load() {
    const std::string osName = platform::ToOsName(file_.ToString());
    std::string bytes;
    const platform::FileIoResult read = platform::ReadWholeFile(osName, &bytes);
    if (!read) {
        if (read.err == ENOENT || read.err == ENOTDIR) return false;
        VLOG_WARN << "DuplicateLog::Load: cannot read " << file_.ToString() << " (errno " << read.err << ")";
    }
    // A file with another first line (or one that cannot be read) is kept, never emptied.
    const bool headerOk = read && bytes.compare(0, kHeaderLength, kHeader) == 0;
    if (!headerOk) {
        if (read && bytes.empty()) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        backupFile_ = platform::FromOsName(KeepAsBackup(osName));
        if (backupFile_.empty())
            VLOG_ERROR << "DuplicateLog::Load: " << file_.ToString() << " is no duplicate log and could not be kept aside";
        else
            VLOG_WARN << "DuplicateLog::Load: " << file_.ToString() << " is no duplicate log; kept as " << backupFile_;
        return false;
    }

    size_t lineEnd = bytes.find('\n');
    std::string header = bytes.substr(0, lineEnd);
    if (!header.empty() && header.back() == '\r') header.pop_back();
    const bool escaped = header == kEscapedHeader;
    size_t skipped = 0;
    while (lineEnd != std::string::npos) {
        const size_t start = lineEnd + 1;
        lineEnd = bytes.find('\n', start);
        std::string line = bytes.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        auto invoice = std::make_shared<SimpleInvoice>();
        int64_t time = 0;
        if (ParseLine(line, escaped, *invoice, time))
            AddLoaded(invoice, time);
        else
            ++skipped;
    }
    if (skipped) VLOG_WARN << "DuplicateLog::Load: " << skipped << " unreadable line(s) skipped";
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

void DuplicateLog::AddLoaded(std::shared_ptr<SimpleInvoice> invoice, int64_t time) {
    if (!invoice) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string id = invoice->GetId();
    entries_.emplace(id, DupLogEntry(std::move(invoice), time));
}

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

void DuplicateLog::Add(std::shared_ptr<SimpleInvoice> invoice) {
    if (!invoice) return;
    std::lock_guard<std::mutex> lock(mutex_);
    dirty_ = true;
    // A copy: the caller's invoice may change after it was recorded.
    auto recorded = std::make_shared<SimpleInvoice>(*invoice);
    const int64_t time = Now();
    entries_.emplace(recorded->GetId(), DupLogEntry(recorded, time));
    // The file this log wrote last only needs the new line; any other is written whole (which
    // also drops what has expired and mends a line cut off by an earlier failure).
    const bool nothingExpired = oldestWritten_ > Now() - kKeepSeconds;
    if (appendable_ && nothingExpired && AppendLocked(FormatRecord(*recorded, time) + "\r\n")) {
        oldestWritten_ = std::min(oldestWritten_, time);
        dirty_ = false;
        return;
    }
    (void)SaveLocked();
}

bool DuplicateLog::AppendLocked(const std::string& line) {
    const std::string osName = platform::ToOsName(file_.ToString());
    const int fd = ::open(osName.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    bool done = false;
    if (fd >= 0) {
        struct stat st {};
        // Only the very file written last: one replaced meanwhile is written whole.
        char last = 0;
        if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_ino) == writtenInode_ &&
            static_cast<uint64_t>(st.st_dev) == writtenDevice_ && st.st_size > 0 &&
            ::pread(fd, &last, 1, st.st_size - 1) == 1 && last == '\n') {
            done = platform::AppendDurably(fd, line) == 0;
        }
        ::close(fd);
    }
    if (!done) appendable_ = false;
    return done;
}

bool DuplicateLog::Save() {
    std::lock_guard<std::mutex> lock(mutex_);
    return SaveLocked();
}

bool DuplicateLog::SaveLocked() {
    if (!dirty_) return true;
    const int64_t limit = Now() - kKeepSeconds;
    std::string text = kEscapedHeader;
    text += "\r\n";
    int64_t oldest = INT64_MAX;
    for (const auto& [id, entry] : entries_) {
        if (entry.time <= limit) continue;
        oldest = std::min(oldest, entry.time);
        text += FormatRecord(*entry.invoice, entry.time);
        text += "\r\n";
    }
    const std::string osName = platform::ToOsName(file_.ToString());
    const platform::FileIoResult written = platform::ReplaceFileAtomically(osName, text, 0600, true);
    dirty_ = !written;
    struct stat st {};
    appendable_ = written && ::stat(osName.c_str(), &st) == 0;
    oldestWritten_ = oldest;
    if (appendable_) {
        writtenInode_ = static_cast<uint64_t>(st.st_ino);
        writtenDevice_ = static_cast<uint64_t>(st.st_dev);
    }
    if (!written)
        VLOG_ERROR << "DuplicateLog::Save: cannot write " << file_.ToString() << " (errno " << written.err << ")";
    return static_cast<bool>(written);
}

}  // namespace velnor::zelvik
