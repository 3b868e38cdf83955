#pragma once
// Keeps secrets out of log lines: values of variables that look secret, and passwords in URLs.
#include <string>

namespace velnor::zelvik {

// "scheme://user:password@host" becomes "scheme://user:***@host" and "scheme://token@host"
// "scheme://***@host", for every URL in the text.
std::string MaskUrlPasswords(const std::string& text);
// Every secret those forms can hold in a log text (a command line, a URL, a value): URL passwords,
// "user:password@host" without a scheme and the argument of "--password", quoted or not.
std::string MaskSecrets(const std::string& text);
// One "NAME=value" entry: the value is "***" when the name holds PASS, TOKEN, SECRET, KEY, AUTH,
// CREDENTIAL, COOKIE or PW (any case; not the working folders PWD and OLDPWD); otherwise the
// value as MaskSecrets gives it.
std::string MaskEnvironmentEntry(const std::string& entry);

}  // namespace velnor::zelvik
