#pragma once
// The user's session facts the engine logs and uses at start (in place of GetUserNameA,
// GetEnvironmentStrings and GetUserDefaultUILanguage).
#include <string>
#include <vector>

namespace platform {

// The login name of the effective user from the password database; empty when it has none.
std::string UserName();
// Every "NAME=value" entry of the process environment, in order.
std::vector<std::string> EnvironmentEntries();
// The primary language of the user interface, lower case ("fr", "de", "en", ...): from the first
// non-empty of LANGUAGE (its first entry), LC_ALL, LC_MESSAGES, LANG; empty when none is set.
std::string UiPrimaryLanguage();

}  // namespace platform
