/*
 * Turns server values into what the main window's buttons show or open. The help text gets the
 * telephone only when it is long enough. The log address is given only when it is an http or https
 * address without control characters. The transmission question has the trust center filled in and
 * is cut to kMaxStringLength, and the error file path is built from the session's parts. The
 * functions share no state.
 */
#include "ui/core/main_actions.h"

#include <cctype>

#include "common/path_separator.h"
#include "ui/core/string_table.h"

namespace zelvikui {

std::u16string HelpText(const std::u16string& helpText, const std::optional<std::u16string>& tcTel) {
    std::u16string text = helpText;
    // The telephone is added only when present and longer than 3 characters: "1234" gives "help
    // (Tel: 1234)", while "123" leaves the text unchanged.
    if (tcTel && tcTel->size() > 3) text += u" (Tel: " + *tcTel + u")";
    return text;
}

namespace {

bool StartsWithNoCase(const std::u16string& text, std::u16string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char16_t c = text[i];
        if (c < 128) c = static_cast<char16_t>(std::tolower(static_cast<unsigned char>(c)));
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::u16string> DropvaultLogAddress(const std::u16string& dvLog) {
    if (dvLog.size() <= 10) return std::nullopt;
    if (!StartsWithNoCase(dvLog, u"http://") && !StartsWithNoCase(dvLog, u"https://")) return std::nullopt;
    // A line break or a control character has no place in an address.
    for (char16_t c : dvLog)
        if (c < 0x20 || c == 0x7F) return std::nullopt;
    return dvLog;
}

bool NeedsTransmissionQuestion(const std::u16string& esr) { return esr == u"69"; }

std::u16string TransmissionQuestion(const std::u16string& format, const std::u16string& trustCenter) {
    std::u16string text = format;
    // Only the first "%s" is replaced, and a format without one stays as it is; the cut comes
    // after the replacement, so a long trust center can push the format's tail out.
    const size_t at = text.find(u"%s");
    if (at != std::u16string::npos) text.replace(at, 2, trustCenter);
    if (text.size() > kMaxStringLength) text.resize(kMaxStringLength);
    return text;
}

std::u16string ErrorFilePath(const std::u16string& workDirectory, const std::u16string& session,
                             const std::u16string& filename) {
    const char16_t separator = velnor::common::kPathSeparator;
    std::u16string path = workDirectory;
    // The work directory comes in directory form, often with its separator already.
    if (path.empty() || !velnor::common::IsPathSeparator(static_cast<char>(path.back() < 128 ? path.back() : 0)))
        path += separator;
    return path + u"err" + separator + session + separator + filename;
}

}  // namespace zelvikui
