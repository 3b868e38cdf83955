#pragma once
// Version texts and build ids compared as numbers, part by part.
#include <optional>
#include <string_view>

namespace velnor::zelvik {

// -1, 0 or 1 as a is below, equal to or above b. Parts are separated by '.' and compared as
// decimal numbers of any length ("4.10.0" > "4.2.25", "2015052010" > "201505201", "4.02" == "4.2");
// a missing part counts as 0 ("4.2" == "4.2.0"). Blanks around a text are ignored. nullopt when
// either text is empty or has a part that is not a decimal number.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

}  // namespace velnor::zelvik
