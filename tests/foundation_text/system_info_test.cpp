#include <gtest/gtest.h>
#include <sys/utsname.h>

#include "common/os_display.h"
#include "common/known_folders.h"
#include "platform/last_error.h"
#include "support/test_support.h"

using namespace velnor::common;
using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(SpecialFolders, AppDataFollowsXdgConfigHome) {
    TempDir home;
    ScopedEnv h("HOME", home.path());
    {
        ScopedEnv c("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(GetAppDataFolder(), home.path() + "/.config");
    }
    {
        ScopedEnv c("XDG_CONFIG_HOME", "/srv/conf");
        EXPECT_EQ(GetAppDataFolder(), "/srv/conf");
    }
    {
        ScopedEnv c("XDG_CONFIG_HOME", "relative/ignored");
        EXPECT_EQ(GetAppDataFolder(), home.path() + "/.config");
    }
}

TEST(SpecialFolders, AppDataIsInTheSystemCodePage) {
    ScopedEnv c("XDG_CONFIG_HOME", "/tmp/caf\xC3\xA9");
    EXPECT_EQ(GetAppDataFolder(), "/tmp/caf\xE9");
}

TEST(SpecialFolders, FolderOutsideTheCodePageIsAFailedQuery) {
    TempDir home;
    ScopedEnv h("HOME", home.path());
    ScopedEnv c("XDG_CONFIG_HOME", home / "cfg");
    testsupport::RunCommand("mkdir -p " + testsupport::ShellQuote(home / "cfg"));
    // "Dokumente" in Cyrillic and a name that is no UTF-8 at all: neither may turn into '?'.
    for (const std::string documents : {"\xD0\x94\xD0\xBE\xD0\xBA\xD1\x83\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B",
                                         "bad\xFF"}) {
        testsupport::WriteFileBytes(home / "cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/" + documents + "\"\n");
        platform::SetLastError(0);
        EXPECT_EQ(GetPersonalFolder(), "");
        EXPECT_EQ(platform::GetLastError(), platform::winerr::kInvalidName);
    }
    ScopedEnv config("XDG_CONFIG_HOME", "/tmp/\xE2\x98\x83");
    EXPECT_EQ(GetAppDataFolder(), "");
}

TEST(SpecialFolders, DocumentsFromUserDirsOrDefault) {
    TempDir home;
    ScopedEnv h("HOME", home.path());
    ScopedEnv c("XDG_CONFIG_HOME", home / "cfg");
    EXPECT_EQ(GetPersonalFolder(), home.path() + "/Documents");

    testsupport::RunCommand("mkdir -p " + testsupport::ShellQuote(home / "cfg"));
    testsupport::WriteFileBytes(home / "cfg/user-dirs.dirs",
                                "# written by xdg-user-dirs-update\n"
                                "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    EXPECT_EQ(GetPersonalFolder(), home.path() + "/Dokumente");

    testsupport::WriteFileBytes(home / "cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/data/docs\"\n");
    EXPECT_EQ(GetPersonalFolder(), "/data/docs");
}

TEST(SpecialFolders, ModulePathIsThisTestBinary) {
    const std::string path = GetModulePath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.substr(path.rfind('/') + 1), "test_foundation_text");
}

TEST(OSDisplayString, BuiltFromOsReleaseAndKernel) {
    using detail::BuildOSDisplayString;
    const std::string debian =
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n";
    EXPECT_EQ(BuildOSDisplayString(debian, "6.1.0-18-amd64", "x86_64"),
              "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64), 64-bit");
    EXPECT_EQ(BuildOSDisplayString(debian, "6.1.0", "i686"),
              "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0), 32-bit");
    EXPECT_EQ(BuildOSDisplayString("NAME=Foo\nVERSION='1 \"x\"'\n", "5.0", "weird"), "Foo 1 \"x\" (kernel 5.0)");
    EXPECT_EQ(BuildOSDisplayString("", "5.0", "aarch64"), "Linux (kernel 5.0), 64-bit");
    EXPECT_EQ(BuildOSDisplayString("PRETTY_NAME=\"" + std::string(400, 'a') + "\"", "1", "x86_64").size(), 255u);
}

TEST(OSDisplayString, DescribesTheRunningSystem) {
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    const std::string text = GetOSDisplayString();
    auto pretty = testsupport::RunCommand(
        "python3 -c \"import platform; print(platform.freedesktop_os_release().get('PRETTY_NAME',''), end='')\"");
    if (pretty.exitCode == 0 && !pretty.output.empty()) {
        EXPECT_EQ(text.rfind(pretty.output, 0), 0u) << text;
    }
    EXPECT_NE(text.find(std::string("(kernel ") + names.release + ")"), std::string::npos) << text;
}
