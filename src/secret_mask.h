#pragma once
// Keeps secrets out of log lines: values of variables that look secret, and passwords in URLs.
#include <string>

namespace velnor::zelvik {

// "scheme://user:password@host" becomes "scheme://user:***@host", for every URL in the text.
std::string MaskUrlPasswords(const std::string& text);
// One "NAME=value" entry: the value is "***" when the name holds PASS, TOKEN, SECRET, KEY, AUTH,
// CREDENTIAL or COOKIE (any case); otherwise its URL passwords are masked.
std::string MaskEnvironmentEntry(const std::string& entry);

}  // namespace velnor::zelvik
