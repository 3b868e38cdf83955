#include "ui/core/session_log.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/codepage.h"
#include "platform/mcom/bstr.h"
#include "ui/core/details_views.h"

namespace zelvikui {

namespace {

constexpr const char16_t* kOrigins[] = {u"READ", u"CHEC", u"ANON", u"ENCR", u"SEND",
                                        u"DVRE", u"DVCH", u"DOWN", u"WRIT"};
constexpr const char16_t* kClasses[] = {u"SYST", u"ASAS", u"MODU", u"COUN"};
constexpr const char16_t* kLevels[] = {u"DEBUG", u"INFO", u"WARNUNG", u"FEHLER", u"FATALER FEHLER"};
constexpr const char16_t* kUnknownWord = u"????";

template <size_t N>
std::u16string Word(const char16_t* const (&table)[N], long long value) {
    if (value < 0 || value >= static_cast<long long>(N)) return kUnknownWord;
    return table[value];
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r'; }

// The number at the start of a field as atoi reads it (blanks, a sign, digits); none when it
// does not fit 64 bits.
std::optional<int64_t> LeadingNumber(const std::u16string& field) {
    size_t i = 0;
    while (i < field.size() && IsBlank(field[i])) ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == u'+' || field[i] == u'-')) negative = field[i++] == u'-';
    // Accumulated negatively: the range of int64_t reaches one further below zero than above.
    int64_t value = 0;
    for (; i < field.size() && field[i] >= u'0' && field[i] <= u'9'; ++i) {
        const int digit = field[i] - u'0';
        if (value < (INT64_MIN + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == INT64_MIN) return std::nullopt;
        value = -value;
    }
    return value;
}

// For the word tables: a number too large for 32 bits has no word either.
long long WordIndex(const std::u16string& field) {
    std::optional<int64_t> value = LeadingNumber(field);
    return value && *value >= INT32_MIN && *value <= INT32_MAX ? *value : -1;
}

std::u16string Two(int value) {
    std::u16string text;
    text += static_cast<char16_t>(u'0' + (value / 10) % 10);
    text += static_cast<char16_t>(u'0' + value % 10);
    return text;
}

}  // namespace

std::u16string OriginName(int origin) { return Word(kOrigins, origin); }
std::u16string MsgClassName(int msgClass) { return Word(kClasses, msgClass); }
std::u16string LevelName(int level) { return Word(kLevels, level); }

std::optional<std::u16string> FileFilterOf(const std::u16string& filePath) {
    if (filePath.empty()) return std::nullopt;
    const size_t slash = filePath.find_last_of(u"\\/");
    return slash == std::u16string::npos ? filePath : filePath.substr(slash + 1);
}

std::optional<std::u16string> FormatLogLine(const std::u16string& line, const std::u16string* fileFilter) {
    // Six fields end at their separators; the text is the rest up to a carriage return.
    std::u16string fields[7];
    size_t start = 0;
    for (int i = 0; i < 6; ++i) {
        const size_t bar = line.find(u'|', start);
        if (bar == std::u16string::npos) return std::nullopt;
        fields[i] = line.substr(start, bar - start);
        if (fields[i].empty()) return std::nullopt;
        start = bar + 1;
    }
    fields[6] = line.substr(start);
    if (const size_t cr = fields[6].find(u'\r'); cr != std::u16string::npos) fields[6].resize(cr);
    if (fields[6].empty()) return std::nullopt;
    const std::u16string& file = fields[5];
    if (fileFilter != nullptr && file != *fileFilter) return std::nullopt;

    std::optional<int64_t> seconds = LeadingNumber(fields[0]);
    if (!seconds) return std::nullopt;
    static_assert(sizeof(std::time_t) >= sizeof(int64_t), "times after 2038 need a 64-bit time_t");
    const std::time_t time = static_cast<std::time_t>(*seconds);
    std::tm local{};
    if (localtime_r(&time, &local) == nullptr) return std::nullopt;

    std::u16string text = Two(local.tm_hour) + u":" + Two(local.tm_min) + u":" + Two(local.tm_sec);
    text += u" " + Word(kOrigins, WordIndex(fields[3]));
    text += u" " + Word(kClasses, WordIndex(fields[2]));
    text += u" " + Word(kLevels, WordIndex(fields[1]));
    text += u" " + file + u": " + fields[6];
    return text;
}

std::vector<std::u16string> ReadSessionLog(const std::string& logPath, const std::u16string& filePath) {
    std::vector<std::u16string> lines;
    if (logPath.empty()) return lines;
    const std::optional<std::u16string> filter = FileFilterOf(filePath);
    // Read only; the server may go on appending meanwhile.
    std::FILE* file = std::fopen(platform::ToOsName(logPath).c_str(), "rb");
    if (file == nullptr) return lines;
    std::string line;
    bool ended = false;
    while (!ended) {
        line.clear();
        // Kept up to one character past the limit (room for the CR of a text-mode line end); the
        // rest of a longer line is read past, so that one line never ends the listing.
        bool cut = false;
        for (;;) {
            const int c = std::fgetc(file);
            if (c == EOF) {
                ended = true;
                break;
            }
            if (c == '\n') break;
            if (line.size() <= kMaxLogLineLength)
                line += static_cast<char>(c);
            else
                cut = true;
        }
        if (!cut && !line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kMaxLogLineLength) line.resize(kMaxLogLineLength);
        if (ended && line.empty()) break;
        if (std::optional<std::u16string> shown = FormatLogLine(mcom::Utf16FromAnsi(line), filter ? &*filter : nullptr))
            lines.push_back(std::move(*shown));
    }
    std::fclose(file);
    return lines;
}

std::u16string SessionLogPath(const std::u16string& workDirectory, const std::u16string& logName) {
    return JoinUiPath(JoinUiPath(workDirectory, u"logs"), logName + u".log");
}

}  // namespace zelvikui
