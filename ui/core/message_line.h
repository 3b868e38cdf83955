#pragma once
// One line of the main page's message list, built from a server event.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zelvikui {

struct ListLine {
    std::u16string text;
    std::u16string filename;  // kept with the line when not empty
};

using StringLoader = std::function<std::u16string(int id)>;

// The line for an event, or none: HIN-login messages below warning level and count events give
// no line. Level words come from the loader (the localised string table by default).
std::optional<ListLine> FormatListLine(int32_t level, int32_t mclass, int32_t code, const std::u16string& filename,
                                       const std::u16string& msg, const StringLoader& load = {});

// The lines a failing button adds.
inline const std::u16string kComErrorPrefix = u"COM ERROR: ";
inline const std::u16string kUnknownErrorLine = u"UNBEKANNTER FEHLER";

}  // namespace zelvikui
