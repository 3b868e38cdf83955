#include <gtest/gtest.h>

#include "secret_mask.h"

using velnor::zelvik::MaskEnvironmentEntry;

// The forms the start-up environment line must not show in clear, and what stays readable.
TEST(SecretMask, EnvironmentEntries) {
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
