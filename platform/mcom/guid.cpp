/*
 * Converts GUIDs to and from the 38-character braced text. Parsing is delegated to
 * guid_detail::Parse, and formatting prints the fields as upper-case hex.
 */
#include "platform/mcom/guid.h"

#include <cstdio>

namespace mcom {

std::optional<GUID> ParseGuid(std::string_view text) {
    GUID guid;
    if (!guid_detail::Parse(text, guid)) return std::nullopt;
    return guid;
}

std::string FormatGuid(const GUID& g) {
    char buffer[39];
    std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.data1), static_cast<unsigned>(g.data2), static_cast<unsigned>(g.data3),
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    // The buffer holds 38 characters plus the terminator, and only the 38 are kept.
    return std::string(buffer, 38);
}

std::u16string FormatGuidUtf16(const GUID& guid) {
    std::string text = FormatGuid(guid);
    // Each character is widened one to one, since the text holds only hex digits, braces and
    // dashes.
    return std::u16string(text.begin(), text.end());
}

}  // namespace mcom
