/*
 * Pins how credentials are masked in the environment entries logged at start-up
 * (MaskEnvironmentEntry) and in start commands and URLs carried by log lines (MaskSecrets). Each
 * row pairs an input with the exact text expected, so both what becomes *** and what must stay
 * readable are fixed. A masked value is replaced whole by ***, while the key, the option name, its
 * separator and a URL's user name stay as they were.
 */
#include <gtest/gtest.h>

#include "secret_mask.h"

using velnor::zelvik::MaskEnvironmentEntry;

// The forms the start-up environment line must not show in clear, and what stays readable.
TEST(SecretMask, EnvironmentEntries) {
    // DB_PWD and HIN_PW, in either case, lose their whole value, while PWD and OLDPWD keep theirs;
    // a quoted two-word password is masked quotes and all, and --passwordfile is a different
    // option whose path stays.
    const std::pair<const char*, const char*> rows[] = {
        {"HTTPS_PROXY=user:pass@proxy.local:8080", "HTTPS_PROXY=user:***@proxy.local:8080"},
        {"https_proxy=http://u:p@h:1", "https_proxy=http://u:***@h:1"},
        {"DB_PWD=hunter2", "DB_PWD=***"},
        {"HIN_PW=geheim", "HIN_PW=***"},
        {"hin_pw=geheim", "hin_pw=***"},
        {"REPO=https://ghp_token123@git.example/x", "REPO=https://***@git.example/x"},
        {"HIN_CLIENT_INFO=/opt/hin/hinclient --password s3cret -tray", "HIN_CLIENT_INFO=/opt/hin/hinclient --password *** -tray"},
        {"HIN_CLIENT_INFO=/opt/hin/hinclient --password=s3cret", "HIN_CLIENT_INFO=/opt/hin/hinclient --password=***"},
        {"HIN_CLIENT_INFO=hinclient --password \"two words\" -x", "HIN_CLIENT_INFO=hinclient --password *** -x"},
        {"HIN_CLIENT_INFO=hinclient --passwordfile /etc/p", "HIN_CLIENT_INFO=hinclient --passwordfile /etc/p"},
        // Left readable: the working folders, mail addresses, paths and URLs without credentials.
        {"PWD=/home/praxis", "PWD=/home/praxis"},
        {"OLDPWD=/tmp", "OLDPWD=/tmp"},
        {"EMAIL=praxis@example.ch", "EMAIL=praxis@example.ch"},
        {"MIRRORS=ftp://m2/y?z@w", "MIRRORS=ftp://m2/y?z@w"},
        {"NO_PROXY=localhost,127.0.0.1", "NO_PROXY=localhost,127.0.0.1"},
        {"HIN_CLIENT_INFO=/opt/hin/hinclient -tray", "HIN_CLIENT_INFO=/opt/hin/hinclient -tray"},
    };
    for (const auto& [entry, shown] : rows) EXPECT_EQ(MaskEnvironmentEntry(entry), shown) << entry;
}

// The start command and URLs as log lines carry them: every form of the password, quoted as the
// start command quotes its arguments, and passwords holding ',' or ';'.
TEST(SecretMask, StartCommandsAndUrls) {
    // An escaped or doubled quote stays inside a quoted password, an unbalanced quote carries the
    // password to the end of the text so everything after the option goes, and ';' or ',' inside a
    // password do not end it.
    const std::pair<const char*, const char*> rows[] = {
        {R"("/usr/bin/python3" "hin.py" "--password" "pw" -tray)", R"("/usr/bin/python3" "hin.py" "--password" *** -tray)"},
        {R"(hin "--password" pw -tray)", R"(hin "--password" *** -tray)"},
        {R"(hin "--password=pw" -tray)", R"(hin "--password=***" -tray)"},
        {R"(hin --password "a \"b\" c" -tray)", R"(hin --password *** -tray)"},
        {R"(hin --password "a ""b"" c" -tray)", R"(hin --password *** -tray)"},
        {R"(hin --password pa\"ss" -tray")", R"(hin --password ***)"},
        {"hin --password 'two words' -tray", "hin --password *** -tray"},
        {"hin --password a;b,c -tray", "hin --password *** -tray"},
        {"hin --password=a;b,c", "hin --password=***"},
        {"hin --password\ta;b", "hin --password\t***"},
        {"[url=http://u:pa;ss@h:1/zk/x.xsd]", "[url=http://u:***@h:1/zk/x.xsd]"},
        {"[url=http://u:pa,ss@h/zk]", "[url=http://u:***@h/zk]"},
        {"http://u:p@ss@h/zk", "http://u:***@h/zk"},
        {"\"http://u:pw@h/zk\" next", "\"http://u:***@h/zk\" next"},
        {"http://a:x@h1,http://b:y@h2", "http://a:***@h1,http://b:***@h2"},
        {"proxy u:pa;ss@h:8080 up", "proxy u:***@h:8080 up"},
        {"mirrors a,u:pa,ss@h", "mirrors a,u:***@h"},
        // Left readable.
        {"[url=http://127.0.0.1:8080/zk/zelvik.xml]", "[url=http://127.0.0.1:8080/zk/zelvik.xml]"},
        {R"("hin" "--passwordfile" "/etc/p")", R"("hin" "--passwordfile" "/etc/p")"},
        {"hin --state-dir \"/a b\" -tray", "hin --state-dir \"/a b\" -tray"},
        {"http://h1/a,http://h2/b", "http://h1/a,http://h2/b"},
        {"praxis@example.ch", "praxis@example.ch"},
    };
    // In URLs the password runs to the last '@' before the host (u:p@ss@h gives u:***@h), a
    // closing quote or a comma ends it, and user:password without a scheme is masked too; an '@'
    // after a path, or in a mail address, stays readable.
    for (const auto& [text, shown] : rows) EXPECT_EQ(velnor::zelvik::MaskSecrets(text), shown) << text;
}
