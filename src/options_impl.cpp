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
#include "platform/text_mode.h"

namespace velnor::zelvik {

namespace {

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
    size_t i = 0;
    while (i < text.size() && IsStreamSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long magnitude = 0;
    size_t digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (digits == 0) return false;
    const long long result = negative ? -magnitude : magnitude;
    if (result > INT_MAX || result < INT_MIN) return false;
    value = static_cast<int>(result);
    return true;
}

[[noreturn]] void ThrowStreamFailure(const char* what, int err) {
    throw std::ios_base::failure(what, std::error_code(err, std::generic_category()));
}

const char* StageText(platform::FileIoStage stage) {
    switch (stage) {
    case platform::FileIoStage::Open: return "cannot open file";
    case platform::FileIoStage::Read: return "cannot read file";
    case platform::FileIoStage::Replace: return "cannot replace file";
    default: return "cannot write file";
    }
}

std::string ReadWholeFile(const std::string& osName) {
    std::string bytes;
    const platform::FileIoResult read = platform::ReadWholeFile(osName, &bytes);
    if (!read) ThrowStreamFailure(StageText(read.stage), read.err);
    return bytes;
}

// A reader sees either the old or the new file; a failed write leaves the old one in place.
void ReplaceFileAtomically(const std::string& osName, const std::string& bytes) {
    const platform::FileIoResult written = platform::ReplaceFileAtomically(osName, bytes, platform::kPrivateFileMode, true,
                                                                           platform::LinkedTarget::WriteTarget);
    if (!written) ThrowStreamFailure(StageText(written.stage), written.err);
}

}  // namespace

IniOptions::IniOptions(const velnor::common::Path& file) : file_(file) { Load(); }

void IniOptions::Set(const std::string& key, bool value) {
    VLOG_WARN << "IniOptions::Set: " << WithoutLineBreaks(key) << ":" << (value ? 1 : 0);
    Set(key, value ? 1 : 0);
}

void IniOptions::Set(const std::string& key, int value) {
    VLOG_WARN << "IniOptions::Set: " << WithoutLineBreaks(key) << ":" << value;
    Store(key, std::to_string(value));
}

void IniOptions::Set(const std::string& key, const std::string& value) {
    const std::string cleanValue = WithoutLineBreaks(value);
    VLOG_WARN << "IniOptions::Set: " << WithoutLineBreaks(key) << ":" << cleanValue;
    Store(key, cleanValue);
}

void IniOptions::Store(const std::string& key, const std::string& value) {
    sections_[kSection][WithoutLineBreaks(key)] = WithoutLineBreaks(value);
}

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
    if (!ParseLeadingInt(Fetch(key), value)) throw OptionNotFoundException("option is unparsable", key, 0);
    return value;
}

bool IniOptions::GetBool(const std::string& key) {
    VLOG_WARN << "IniOptions::Get (bool): " << key;
    return GetInt(key) != 0;
}

void IniOptions::Parse(const std::string& text) {
    std::string section;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;

        const size_t comment = line.find('#');
        if (comment != std::string::npos) line.erase(comment);
        if (line.empty()) continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            section = close == std::string::npos ? std::string() : line.substr(1, close - 1);
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos || section.empty()) continue;
        Set(line.substr(0, equals), line.substr(equals + 1));
    }
}

void IniOptions::Load() {
    try {
        Parse(platform::FromTextMode(ReadWholeFile(platform::ToOsName(file_.ToString()))));
    } catch (const std::exception& e) {
        VLOGF(velnor::log::kWarn, "IniOptions::Load: %s", e.what());
    } catch (...) {
        VLOGF(velnor::log::kWarn, "IniOptions::Load: unknown I/O error");
    }
}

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
        ReplaceFileAtomically(platform::ToOsName(file_.ToString()), platform::ToTextMode(Serialize()));
    } catch (const std::exception& e) {
        VLOGF(velnor::log::kWarn, "IniOptions::save: %s", e.what());
    } catch (...) {
        VLOGF(velnor::log::kWarn, "IniOptions::save: unknown I/O error");
    }
}

}  // namespace velnor::zelvik
