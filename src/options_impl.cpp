/*
 * Keeps the user's settings in memory as a map from section names to key/value pairs, filled from
 * the file when the object is built. Set changes only memory and records the key in changedKeys_.
 * Get, GetInt and GetBool read only the "globals" section. save runs under a file lock: it first
 * takes in the file's current values for keys this process has not changed, then replaces the file
 * with the serialized store, and only then forgets the changed keys. Load and save catch every
 * exception and log it, so their callers never see an I/O failure.
 */
#include "options_impl.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <ios>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "log/log.h"
#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/text_mode.h"

namespace velnor::zelvik {

namespace {

// Each CR or LF becomes one blank, so the length stays the same: "a\r\nb" becomes "a  b".
std::string WithoutLineBreaks(const std::string& text) {
    std::string clean = text;
    for (char& c : clean)
        if (c == '\r' || c == '\n') c = ' ';
    return clean;
}

bool IsStreamSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads an int the way an input stream extracts one: white space, sign, digits, then stop.
bool ParseLeadingInt(const std::string& text, int& value) {
    // Leading white space is skipped, an optional sign is read, then digits, and anything after
    // the digits is ignored: "  -12abc" gives -12, while "abc" or "-" give false.
    size_t i = 0;
    while (i < text.size() && IsStreamSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long magnitude = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        magnitude = magnitude * 10 + (text[i] - '0');
        // The limit is INT_MAX + 1 so that "-2147483648" (INT_MIN) still parses. Stopping here
        // also keeps a long digit run from overflowing long long.
        if (magnitude > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (digits == 0) return false;
    const long long result = negative ? -magnitude : magnitude;
    // "2147483648" passes the loop, because its magnitude is exactly INT_MAX + 1, but it is
    // refused here because it is positive.
    if (result > INT_MAX || result < INT_MIN) return false;
    value = static_cast<int>(result);
    return true;
}

[[noreturn]] void ThrowStreamFailure(const char* what, int err) {
    // The generic category makes code() compare equal to the errno value passed in.
    throw std::ios_base::failure(what, std::error_code(err, std::generic_category()));
}

const char* StageText(platform::FileIoStage stage) {
    switch (stage) {
    case platform::FileIoStage::Open: return "cannot open file";
    case platform::FileIoStage::Read: return "cannot read file";
    case platform::FileIoStage::Replace: return "cannot replace file";
    // Write and any other stage get the write text.
    default: return "cannot write file";
    }
}

// The stage's text with the file's name; a name that is no regular file (a pipe, a device) says so.
std::string ReadFailureText(const std::string& osName, const platform::FileIoResult& read) {
    // A failure with EINVAL is reported as "not a regular file"; any other failure uses its
    // stage's text.
    return std::string(read.err == EINVAL ? "not a regular file" : StageText(read.stage)) + " " +
           platform::FromOsName(osName);
}

std::string ReadWholeFile(const std::string& osName) {
    std::string bytes;
    const platform::FileIoResult read = platform::ReadWholeFile(osName, &bytes);
    // Any failure throws, so a caller never gets partial content.
    if (!read) ThrowStreamFailure(ReadFailureText(osName, read).c_str(), read.err);
    return bytes;
}

// A reader sees either the old or the new file; a failed write leaves the old one in place.
void ReplaceFileAtomically(const std::string& osName, const std::string& bytes) {
    const platform::FileIoResult written = platform::ReplaceFileAtomically(osName, bytes, platform::kPrivateFileMode, true,
                                                                           platform::LinkedTarget::WriteTarget);
    if (!written) ThrowStreamFailure(StageText(written.stage), written.err);
}

}  // namespace

// Loading starts at once. A missing or unreadable file is only logged and leaves the store empty.
IniOptions::IniOptions(const velnor::common::Path& file) : file_(file) { Load(); }

bool IniOptions::CanHold(const std::string& value) { return value.find_first_of("#\r\n") == std::string::npos; }

// The value is stored as "1" or "0" through the int overload, so the key is also marked changed
// and the set is logged twice.
void IniOptions::Set(const std::string& key, bool value) {
    VLOG_WARN << "IniOptions::Set: " << WithoutLineBreaks(key) << ":" << (value ? 1 : 0);
    Set(key, value ? 1 : 0);
}

void IniOptions::Set(const std::string& key, int value) {
    VLOG_WARN << "IniOptions::Set: " << WithoutLineBreaks(key) << ":" << value;
    Store(key, std::to_string(value));
    // The cleaned key is recorded, so it is the same string Store uses as the map key.
    changedKeys_.insert(WithoutLineBreaks(key));
}

void IniOptions::Set(const std::string& key, const std::string& value) {
    const std::string cleanValue = WithoutLineBreaks(value);
    VLOG_WARN << "IniOptions::Set: " << WithoutLineBreaks(key) << ":" << cleanValue;
    Store(key, cleanValue);
    changedKeys_.insert(WithoutLineBreaks(key));
}

void IniOptions::Store(const std::string& key, const std::string& value) {
    // Keys that differ only in CR or LF collapse: "a\nb" and "a b" name the same entry.
    sections_[kSection][WithoutLineBreaks(key)] = WithoutLineBreaks(value);
}

// The key is looked up as given. An empty value counts as missing, the same as an absent key. The
// returned reference points into the map and stays valid only until the next Store.
const std::string& IniOptions::Fetch(const std::string& key) const {
    auto section = sections_.find(kSection);
    if (section != sections_.end()) {
        auto entry = section->second.find(key);
        if (entry != section->second.end() && !entry->second.empty()) return entry->second;
    }
    throw OptionNotFoundException("option not found", key, 0);
}

std::string IniOptions::Get(const std::string& key) {
    VLOG_WARN << "IniOptions::Get (string): " << key;
    return Fetch(key);
}

int IniOptions::GetInt(const std::string& key) {
    VLOG_WARN << "IniOptions::Get (int): " << key;
    int value = 0;
    // "12abc" reads as 12. Text without leading digits, or a number outside the int range, throws
    // "option is unparsable".
    if (!ParseLeadingInt(Fetch(key), value)) throw OptionNotFoundException("option is unparsable", key, 0);
    return value;
}

bool IniOptions::GetBool(const std::string& key) {
    VLOG_WARN << "IniOptions::Get (bool): " << key;
    // Any nonzero int counts as true. Text such as "true" throws, because GetInt finds no digits.
    return GetInt(key) != 0;
}

// Lines are split at LF, and everything from the first '#' is dropped. Keys and values are not
// trimmed, so "a = b" gives key "a " and value " b". The split is at the first '=', so a value may
// itself hold '='. Lines before any header, or without '=', are skipped.
void IniOptions::ParseLines(const std::string& text,
                            const std::function<void(const std::string&, const std::string&)>& take) {
    std::string section;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // Stepping one past the LF; on the last line end equals the size, so the loop ends.
        start = end + 1;

        const size_t comment = line.find('#');
        if (comment != std::string::npos) line.erase(comment);
        if (line.empty()) continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            // A header without ']' or a "[]" header leaves the section empty, so the key lines
            // after it are skipped until the next valid header.
            section = close == std::string::npos ? std::string() : line.substr(1, close - 1);
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos || section.empty()) continue;
        take(line.substr(0, equals), line.substr(equals + 1));
    }
}

void IniOptions::Parse(const std::string& text) {
    // Read values are stored as Set stores them, but are no change of this process.
    ParseLines(text, [this](const std::string& key, const std::string& value) {
        VLOG_WARN << "IniOptions::Set: " << WithoutLineBreaks(key) << ":" << WithoutLineBreaks(value);
        // Store always writes under kSection, whatever header the line was under. Keys read here
        // are not added to changedKeys_.
        Store(key, value);
    });
}

void IniOptions::TakeInFileChanges(const std::string& osName) {
    std::string bytes;
    const platform::FileIoResult read = platform::ReadWholeFile(osName, &bytes);
    if (!read) {
        // No file under the name (or a folder): nothing another process wrote is lost.
        if (read.err == ENOENT || read.err == EISDIR) return;
        // Throwing aborts save before the replacement, so a file that cannot be read stays as it
        // is.
        ThrowStreamFailure(ReadFailureText(osName, read).c_str(), read.err);
    }
    ParseLines(platform::FromTextMode(bytes), [this](const std::string& key, const std::string& value) {
        // Keys set by this process keep their value in memory. Keys that exist only in memory are
        // kept, not removed.
        if (changedKeys_.count(key) == 0) Store(key, value);
    });
}

void IniOptions::Load() {
    try {
        Parse(platform::FromTextMode(ReadWholeFile(platform::ToOsName(file_.ToString()))));
    } catch (const std::exception& e) {
        // A failed load keeps whatever the store already held.
        VLOGF(velnor::log::kWarn, "IniOptions::Load: %s", e.what());
    } catch (...) {
        VLOGF(velnor::log::kWarn, "IniOptions::Load: unknown I/O error");
    }
}

// std::map keeps sections and keys sorted, and each section ends with a blank line. {"globals":
// {"a": "1", "b": "x"}} gives "[globals]\na=1\nb=x\n\n". An empty store gives "".
std::string IniOptions::Serialize() const {
    std::string text;
    for (const auto& [name, keys] : sections_) {
        text += "[" + name + "]\n";
        for (const auto& [key, value] : keys) text += key + "=" + value + "\n";
        text += "\n";
    }
    return text;
}

void IniOptions::save() {
    try {
        const std::string osName = platform::ToOsName(file_.ToString());
        // The servers of one user share the file: no other one writes between its reading and
        // its replacement.
        platform::FileLock lock;
        // Acquire returns an errno value, where zero means the lock is held. EWOULDBLOCK is
        // reported as a lock failure and anything else as an open failure.
        if (const int err = lock.Acquire(platform::LockFileNameOf(osName), true, true))
            ThrowStreamFailure(err == EWOULDBLOCK ? "cannot lock file" : "cannot open file", err);
        TakeInFileChanges(osName);
        ReplaceFileAtomically(osName, platform::ToTextMode(Serialize()));
        // The keys are cleared only after the replacement has succeeded. If save fails, the keys
        // stay marked, so the next save still prefers this process's values.
        changedKeys_.clear();
    } catch (const std::exception& e) {
        VLOGF(velnor::log::kWarn, "IniOptions::save: %s", e.what());
    } catch (...) {
        VLOGF(velnor::log::kWarn, "IniOptions::save: unknown I/O error");
    }
}

}  // namespace velnor::zelvik
