#pragma once
// Stand-in for the C runtime's text mode: files hold CR LF where the program writes LF.
#include <string>
#include <string_view>

namespace platform {

// Every LF becomes CR LF, as the runtime's text mode writes it.
std::string ToTextMode(std::string_view text);
// CR LF becomes LF; a lone CR stays.
std::string FromTextMode(std::string_view bytes);

}  // namespace platform
