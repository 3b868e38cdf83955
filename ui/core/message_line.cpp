/*
 * Builds the text of one message-list line from an event, or drops the event. The class chooses a
 * prefix or drops the event, the level adds a looked-up word, and a file name, when given, goes
 * before the message and is kept with the line.
 */
#include "ui/core/message_line.h"

#include "ui/core/string_table.h"

namespace zelvikui {

std::optional<ListLine> FormatListLine(int32_t level, int32_t mclass, int32_t code, const std::u16string& filename,
                                       const std::u16string& msg, const StringLoader& load) {
    // The conditional yields a temporary when no loader is given; binding it to the const
    // reference keeps it alive for the whole call.
    const StringLoader& loader = load ? load : StringLoader(&LoadLocalizedString);
    std::u16string text = u"    ";
    switch (mclass) {
    case 0:
        text += u"SYSTEM ";
        break;
    case 1:
        if (level <= 1) return std::nullopt;
        text += u"ASAS ";
        break;
    case 2:
        // The start and end of a step stand at the left margin.
        if (level == 1 && code < 2) text.clear();
        break;
    case 3:
        return std::nullopt;
    default:
        break;
    }
    // Level 3, class 0, file "a.x", message "m" gives "    SYSTEM <error word>: a.x: m"; levels 0,
    // 1 and unknown ones add no word.
    switch (level) {
    case 2:
        text += loader(sid::kLevelWarning) + u": ";
        break;
    case 3:
        text += loader(sid::kLevelError) + u": ";
        break;
    case 4:
        text += loader(sid::kLevelFatal) + u": ";
        break;
    default:
        break;
    }
    if (!filename.empty()) text += filename + u": ";
    text += msg;
    return ListLine{std::move(text), filename};
}

}  // namespace zelvikui
