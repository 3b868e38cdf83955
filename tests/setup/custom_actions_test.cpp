/*
 * Tests the upgrade-aid library's two actions, FindOldProductCode and DeleteComRegistration, and
 * the installer calls it imports, by running each action through a host program as the installer
 * would. RunAction writes the session's properties to a file, starts the host with that file, the
 * library and the action name, and parses the host's key=value output into the action's result and
 * the properties it leaves. The registry the programs read lives in hive files below the folder
 * VELNOR_REGISTRY_DIR names, which the fixture, and some tests per case, point at a TempDir so no
 * test sees another's keys. Other tests check the exported symbols, the size protocol of
 * MsiGetPropertyA, what the host refuses and damaged hives.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "installer.h"
#include "platform/registry.h"
#include "support/test_support.h"

using testsupport::RunCommand;
using testsupport::ScopedEnv;
using testsupport::ShellQuote;
using testsupport::TempDir;

namespace {

// Each code is a GUID of 38 characters in braces, which is why product buffers below hold 39 bytes
// with the NUL.
constexpr const char* kUpgradeCode = "{5B1F0C2E-6A3D-4E8F-9A10-2B3C4D5E6F70}";
constexpr const char* kProductA = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kProductB = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";

// exitCode stays -1 unless RunAction fills it from the host's run.
struct ActionRun {
    int exitCode = -1;
    std::string result;                             // the action's answer
    std::map<std::string, std::string> properties;  // the session's afterwards
};

// Runs one action through the host program, as the installer would.
ActionRun RunAction(const TempDir& dir, const std::string& action, const std::string& propertyLines) {
    // The property file lives in the fixture's folder and is overwritten by every call.
    const std::string file = dir / "session.properties";
    testsupport::WriteFileBytes(file, propertyLines);
    // The host takes the property file, the library and the action name; every part is
    // shell-quoted.
    const auto run = RunCommand(ShellQuote(INSTALLER_HOST_PATH) + " " + ShellQuote(file) + " " +
                                ShellQuote(UPGRADEAID_PATH) + " " + ShellQuote(action));
    ActionRun parsed;
    parsed.exitCode = run.exitCode;
    std::istringstream lines(run.output);
    std::string line;
    // Each line splits at its first '=', so values may hold '='; lines without one are skipped.
    // Only the first line whose key is exactly result becomes the result; a later one is kept as a
    // property, and a repeated property keeps its last value.
    while (std::getline(lines, line)) {
        const size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        if (line.compare(0, equals, "result") == 0 && parsed.result.empty()) {
            parsed.result = line.substr(equals + 1);
        } else {
            parsed.properties[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return parsed;
}

// Each name is the text after the last blank of an nm line; a line without a blank is taken whole,
// since npos plus one is 0.
std::set<std::string> DynamicSymbols(const std::string& flags) {
    const auto run = RunCommand("nm -D " + flags + " " + ShellQuote(UPGRADEAID_PATH));
    EXPECT_EQ(run.exitCode, 0);
    std::set<std::string> names;
    std::istringstream lines(run.output);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t blank = line.rfind(' ');
        names.insert(line.substr(blank + 1));
    }
    return names;
}

// dir_ is declared first, so it exists when registry_ reads its path; the registry of every test
// of the fixture lives in that folder.
class CustomActionsTest : public testing::Test {
protected:
    TempDir dir_;
    ScopedEnv registry_{"VELNOR_REGISTRY_DIR", dir_.path()};
};

// The defined set must equal the two actions exactly, while the three installer calls must be
// imports the library leaves to be resolved.
TEST(UpgradeAidLibrary, ExportsOnlyTheTwoActionsAndImportsTheInstallerCalls) {
    EXPECT_EQ(DynamicSymbols("--defined-only"),
              (std::set<std::string>{"DeleteComRegistration", "FindOldProductCode"}));
    const auto imported = DynamicSymbols("--undefined-only");
    for (const char* name : {"MsiGetPropertyA", "MsiSetPropertyA", "MsiEnumRelatedProductsA"}) {
        EXPECT_TRUE(imported.count(name)) << name;
    }
}

TEST(InstallerStandIn, PropertyReadFollowsTheSizeProtocol) {
    // A session holding NAME=abc; the returned handle is what the property calls take.
    const MSIHANDLE session = installer::OpenSession({{"NAME", "abc"}});
    struct Case {
        const char* property;
        bool withBuffer;
        uint32_t size;
        uint32_t answer;
        uint32_t count;
        std::string text;
    };
    // answer is the call's return value and count the length reported back, never counting the
    // NUL. Size 3 for 'abc' leaves room for 'ab' and the NUL, so the text is cut and 234 comes
    // back with count 3; size 4 fits all and returns 0.
    const Case cases[] = {
        {"NAME", true, 0, 234, 3, ""},       // size query with an empty buffer
        {"NAME", false, 0, 0, 3, ""},        // no buffer: only measures
        {"NAME", true, 3, 234, 3, "ab"},     // no room for the NUL: cut, more data
        {"NAME", true, 4, 0, 3, "abc"},      // exactly enough
        {"UNSET", true, 0, 234, 0, ""},      // an unset property is the empty text
        {"UNSET", true, 1, 0, 0, ""},
    };
    for (const auto& c : cases) {
        // The text is compared only when size is above 0, where the call has room to write.
        char buffer[16] = "untouched";
        uint32_t count = c.size;
        EXPECT_EQ(MsiGetPropertyA(session, c.property, c.withBuffer ? buffer : nullptr, &count), c.answer)
            << c.property << " size " << c.size;
        EXPECT_EQ(count, c.count) << c.property << " size " << c.size;
        if (c.withBuffer && c.size > 0) {
            EXPECT_EQ(std::string(buffer), c.text) << c.property << " size " << c.size;
        }
    }
    uint32_t count = 4;
    char buffer[4];
    EXPECT_EQ(MsiGetPropertyA(session + 1000, "NAME", buffer, &count), 6u);  // invalid handle
    // A null count pointer is refused with 87.
    EXPECT_EQ(MsiGetPropertyA(session, "NAME", buffer, nullptr), 87u);
    // Setting the empty text removes the property from the session's map, in line with an unset
    // property reading as empty.
    EXPECT_EQ(MsiSetPropertyA(session, "NAME", ""), 0u);
    EXPECT_FALSE(installer::SessionProperties(session).count("NAME"));
    installer::CloseSession(session);
}

// The host runs only what the action library itself exports, and reads its properties only from a
// regular file: anything else ends with exit code 1 and a message, before any action runs.
TEST_F(CustomActionsTest, HostRefusesForeignSymbolsAndPropertiesThatAreNoFile) {
    // A regular file with a valid upgrade code, so in the first four cases only the action name
    // decides the refusal.
    const std::string file = dir_ / "session.properties";
    testsupport::WriteFileBytes(file, std::string("OLD_UPGRADE_CODE=") + kUpgradeCode + "\n");
    const std::string folder = dir_ / "folder.properties";
    // A folder and a FIFO serve as property files that are no regular file; opening a FIFO for
    // reading could also block.
    ASSERT_EQ(RunCommand("mkdir " + ShellQuote(folder)).exitCode, 0);
    const std::string fifo = dir_ / "fifo.properties";
    ASSERT_EQ(RunCommand("mkfifo " + ShellQuote(fifo)).exitCode, 0);
    struct Case {
        const char* name;
        std::string properties;
        const char* action;
        const char* message;  // on stderr
    };
    // abort and getpid exist in the host process through libc, and MsiSetPropertyA through the
    // library's imports, yet each must count as no action of the library.
    const Case cases[] = {
        {"a libc function that ends the process", file, "abort", "has no action abort"},
        {"a libc function that answers", file, "getpid", "has no action getpid"},
        {"a function of the installer stand-in the library imports", file, "MsiSetPropertyA",
         "has no action MsiSetPropertyA"},
        {"a name nobody defines", file, "NoSuchAction", "has no action NoSuchAction"},
        {"a folder as the property file", folder, "FindOldProductCode", "cannot read"},
        {"a FIFO as the property file", fifo, "FindOldProductCode", "cannot read"},
        {"a missing property file", dir_ / "missing.properties", "FindOldProductCode", "cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 2>&1 puts the host's messages into the captured output.
        const auto run = RunCommand(ShellQuote(INSTALLER_HOST_PATH) + " " + ShellQuote(c.properties) + " " +
                                    ShellQuote(UPGRADEAID_PATH) + " " + ShellQuote(c.action) + " 2>&1");
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        // No result= line shows the host stopped before any action ran.
        EXPECT_EQ(run.output.find("result="), std::string::npos) << run.output;
    }
    // The library's own actions still run.
    const auto own = RunAction(dir_, "FindOldProductCode", std::string("OLD_UPGRADE_CODE=") + kUpgradeCode + "\n");
    EXPECT_EQ(own.exitCode, 0);
    EXPECT_EQ(own.result, "0");
}

// Writes value names below the upgrade code's key as they are, as a damaged database may hold them.
void StoreRelatedProducts(const std::vector<std::string>& names) {
    // With no names the helper returns before creating the key, so cases with nothing stored keep
    // the registry as RegisterRelatedProduct left it.
    if (names.empty()) return;
    platform::RegistryKey key = nullptr;
    // ASSERT_EQ in a void function returns from it on failure, leaving the names unwritten.
    ASSERT_EQ(platform::RegistryCreateKey(platform::RegistryLocalMachine(),
                                          std::string(installer::kUpgradeCodesKey) + "\\" + kUpgradeCode,
                                          platform::regaccess::kAllAccess, &key, nullptr), 0u);
    // The names carry the damage; the values stay empty.
    for (const std::string& name : names) EXPECT_EQ(platform::RegistrySetString(key, name, ""), 0u);
    platform::RegistryCloseKey(key);
}

TEST_F(CustomActionsTest, FindOldProductCodeTable) {
    struct Case {
        const char* name;
        std::vector<const char*> installed;  // related products, in installation order
        std::string properties;
        std::string result;
        bool detected;
        std::vector<std::string> stored = {};  // value names written as they are, after `installed`
    };
    // Result '0' means the action worked, even with no related product; '1' marks an unusable
    // upgrade code or a damaged entry.
    const std::string code = std::string("OLD_UPGRADE_CODE=") + kUpgradeCode + "\n";
    // 300 bytes after the NUL make the damaged name far longer than the 39-byte buffer.
    const std::string tail(300, 'T');
    const Case cases[] = {
        {"no related product", {}, code, "0", false},
        {"one related product", {kProductA}, code, "0", true},
        {"two related products", {kProductA, kProductB}, code, "0", true},
        {"empty upgrade code", {kProductA}, "OLD_UPGRADE_CODE=\n", "1", false},
        {"unset upgrade code", {kProductA}, "OTHER=x\n", "1", false},
        {"upgrade code that is no GUID", {kProductA}, "OLD_UPGRADE_CODE=" + std::string(3000, 'x') + "\n", "1", false},
        // A damaged entry: a product code, a NUL, and more bytes of the stored name.
        {"GUID%00tail", {}, code, "1", false, {std::string(kProductA) + std::string(1, '\0') + tail}},
        {"GUID followed by more text", {}, code, "1", false, {std::string(kProductA) + "x"}},
        {"38 characters that are no GUID", {}, code, "1", false, {"{" + std::string(36, 'g') + "}"}},
        {"a name that is cut short", {}, code, "1", false, {std::string(kProductA).substr(0, 37)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh registry folder that overrides the fixture's for this round, so
        // entries of one case never reach the next; the property file still goes to dir_.
        TempDir registry;
        ScopedEnv env("VELNOR_REGISTRY_DIR", registry.path());
        for (const char* product : c.installed) {
            ASSERT_EQ(installer::RegisterRelatedProduct(kUpgradeCode, product), 0u);
        }
        StoreRelatedProducts(c.stored);
        if (!c.stored.empty()) {
            // Straight into a buffer of the size the action uses: a damaged entry is no product.
            char product[39] = {};
            // The enumeration is checked directly, apart from the action, so a wrong result below
            // points at the action.
            EXPECT_EQ(MsiEnumRelatedProductsA(kUpgradeCode, 0, 0, product), installer::kBadConfiguration);
            EXPECT_EQ(std::string(product), "");
        }
        const auto run = RunAction(dir_, "FindOldProductCode", c.properties);
        ASSERT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.result, c.result);
        // Without detection neither property may be set.
        if (!c.detected) {
            EXPECT_FALSE(run.properties.count("WIX_UPGRADE_DETECTED"));
            EXPECT_FALSE(run.properties.count("MIGRATE"));
            continue;
        }
        // Only the first product the enumeration gives ends up in both properties.
        char first[39] = {};
        // Index 0 of the enumeration is the product the action must have chosen; with two
        // installed, the enumeration's order, not the installation order, decides.
        ASSERT_EQ(MsiEnumRelatedProductsA(kUpgradeCode, 0, 0, first), 0u);
        EXPECT_EQ(run.properties.at("WIX_UPGRADE_DETECTED"), first);
        EXPECT_EQ(run.properties.at("MIGRATE"), first);
    }
}

TEST_F(CustomActionsTest, FindOldProductCodeFailsWhenTheInstallerDatabaseCannotBeRead) {
    ASSERT_EQ(installer::RegisterRelatedProduct(kUpgradeCode, kProductA), 0u);
    // Garbage in the machine hive makes the installer database unreadable, although a product was
    // registered just before.
    testsupport::WriteFileBytes(dir_ / "machine.hive", "\x01\x02 not a hive");
    char product[39] = {};
    EXPECT_EQ(MsiEnumRelatedProductsA(kUpgradeCode, 0, 0, product), installer::kBadConfiguration);
    const auto run = RunAction(dir_, "FindOldProductCode", std::string("OLD_UPGRADE_CODE=") + kUpgradeCode + "\n");
    // The action answers 1 and sets no MIGRATE, as for a damaged entry.
    EXPECT_EQ(run.result, "1");
    EXPECT_FALSE(run.properties.count("MIGRATE"));
}

// A hive with one key nested 200,000 deep (400 KB), in the user's place or the machine's: every
// program that reads it ends as on any other damaged hive, never by a signal.
TEST_F(CustomActionsTest, ProgramsTreatAHiveNestedFarTooDeepAsADamagedOne) {
    // The single key line names a path of 200,000 components: 'a' followed by 199,999 repeats of
    // '\a'.
    std::string deep = "VELNOR-REGISTRY 1\nK a";
    for (int i = 1; i < 200'000; ++i) deep += "\\a";
    deep += "\n";
    const std::string properties = dir_ / "session.properties";
    testsupport::WriteFileBytes(properties, std::string("OLD_UPGRADE_CODE=") + kUpgradeCode + "\n");
    // host ends in a blank so each action name can be appended.
    const std::string host = ShellQuote(INSTALLER_HOST_PATH) + " " + ShellQuote(properties) + " " +
                             ShellQuote(UPGRADEAID_PATH) + " ";
    // Only programs whose path macro is defined are run.
    const std::vector<std::string> commands = {
        host + "FindOldProductCode",
        host + "DeleteComRegistration",
#ifdef ZELVIK_SERVER_PATH
        ShellQuote(ZELVIK_SERVER_PATH) + " -RegServer",
        ShellQuote(ZELVIK_SERVER_PATH) + " -RegServerPerUser",
#endif
#ifdef MCOM_SCRIPT_PATH
        ShellQuote(MCOM_SCRIPT_PATH) + " --no-events zelvik get session",
#endif
#ifdef ZELVIKUI_PROGRAM
        // Without a server to be had, the desktop program ends at once.
        "QT_QPA_PLATFORM=offscreen " + ShellQuote(ZELVIKUI_PROGRAM),
#endif
    };
    // A runtime folder of this test's own: no other copy of the desktop program answers here.
    TempDir runtime;
    ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.path());
    // Each command meets the damaged hive first in the user's place, then in the machine's.
    for (const char* hive : {"user.hive", "machine.hive"}) {
        for (const std::string& command : commands) {
            SCOPED_TRACE(std::string(hive) + ": " + command);
            // Both hive files are removed first so exactly one hive is present per run.
            std::filesystem::remove(dir_ / "user.hive");
            std::filesystem::remove(dir_ / "machine.hive");
            testsupport::WriteFileBytes(dir_ / hive, "not a hive\n");
            // The run on a plainly damaged hive is the reference: the deep one must end with the
            // same exit code and output.
            const auto damaged = RunCommand(command + " 2>&1");
            testsupport::WriteFileBytes(dir_ / hive, deep);
            const auto nested = RunCommand(command + " 2>&1");
            EXPECT_GE(nested.exitCode, 0);  // not ended by a signal
            EXPECT_EQ(nested.exitCode, damaged.exitCode);
            EXPECT_EQ(nested.output, damaged.output);
            // No program may rewrite the hive it could not read.
            EXPECT_EQ(testsupport::ReadFileBytes(dir_ / hive), deep);
        }
    }
}

// Writes keys below the classes root; an empty value name is the default value.
void PutClassesKeys(const std::vector<std::pair<std::string, std::string>>& keys) {
    for (const auto& [path, text] : keys) {
        platform::RegistryKey key = nullptr;
        // Each key is created with all access and its default value set; ASSERT returns from the
        // helper on the first failure.
        ASSERT_EQ(platform::RegistryCreateKey(platform::RegistryClassesRoot(), path,
                                              platform::regaccess::kAllAccess, &key, nullptr), 0u);
        ASSERT_EQ(platform::RegistrySetString(key, "", text), 0u);
        platform::RegistryCloseKey(key);
    }
}

// A key exists if it opens for reading; any non-zero answer counts as absent.
bool ClassesKeyExists(const std::string& path) {
    platform::RegistryKey key = nullptr;
    if (platform::RegistryOpenKey(platform::RegistryClassesRoot(), path, platform::regaccess::kRead, &key) != 0) {
        return false;
    }
    platform::RegistryCloseKey(key);
    return true;
}

// Keys DeleteComRegistration must remove; parents and subkeys are listed apart so each is checked
// on its own.
const std::vector<std::string> kRemovedKeys = {
    "CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}",
    "CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}\\LocalServer32",
    "zelvik.1",
    "zelvik.1\\CLSID",
    "CLSID\\{DB574E81-F728-4853-8E9E-291FC4BD22A6}",
    "zelvik.Code.1",
};
// Keys beside the removed ones that must survive, among them zelvik\CurVer, whose value names the
// removed zelvik.1.
const std::vector<std::string> kKeptKeys = {
    "zelvik",
    "zelvik\\CurVer",
    "AppID\\{3EB85427-82DF-42C9-B6FB-8495B0071009}",
    "AppID\\zelvik.exe",
    "CLSID\\{793A393C-0F66-46E9-AC3B-908B70DB5A2B}",
};

TEST_F(CustomActionsTest, DeleteComRegistrationRemovesExactlyTheOldClassKeysAndMayRunTwice) {
    // Every removed and every kept key is set up first, so the check tells a precise removal from
    // a broad one.
    PutClassesKeys({
        {"CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}", "CZelvik Object"},
        {"CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}\\LocalServer32", "\"/opt/zelvik\""},
        {"zelvik.1", "CZelvik Object"},
        {"zelvik.1\\CLSID", "{A40A4257-972B-4D62-80EB-ABA22D9283CD}"},
        {"CLSID\\{DB574E81-F728-4853-8E9E-291FC4BD22A6}", "old code class"},
        {"zelvik.Code.1", "old code class"},
        {"zelvik", "CZelvik Object"},
        {"zelvik\\CurVer", "zelvik.1"},
        {"AppID\\{3EB85427-82DF-42C9-B6FB-8495B0071009}", "zelvik"},
        {"AppID\\zelvik.exe", ""},
        {"CLSID\\{793A393C-0F66-46E9-AC3B-908B70DB5A2B}", "another class"},
    });
    // The second run meets the keys already gone and must still exit 0, answer 0 and leave the
    // kept keys.
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // The action reads no properties, so the property file is empty.
        const auto result = RunAction(dir_, "DeleteComRegistration", "");
        ASSERT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.result, "0");
        for (const auto& key : kRemovedKeys) EXPECT_FALSE(ClassesKeyExists(key)) << key;
        for (const auto& key : kKeptKeys) EXPECT_TRUE(ClassesKeyExists(key)) << key;
    }
}

#ifdef ZELVIK_SERVER_PATH
TEST_F(CustomActionsTest, DeleteComRegistrationAfterTheServerRegisteredItself) {
    for (const char* mode : {"-RegServer", "-RegServerPerUser"}) {
        SCOPED_TRACE(mode);
        TempDir registry;
        ScopedEnv env("VELNOR_REGISTRY_DIR", registry.path());
        // The server's own registration writes the keys, in the machine's place or the user's.
        ASSERT_EQ(RunCommand(ShellQuote(ZELVIK_SERVER_PATH) + " " + mode).exitCode, 0);
        ASSERT_TRUE(ClassesKeyExists("CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}\\LocalServer32"));
        ASSERT_TRUE(ClassesKeyExists("zelvik.1"));
        const auto result = RunAction(dir_, "DeleteComRegistration", "");
        // Keys the server wrote go the same way as hand-written ones, while CurVer and the AppID
        // key stay.
        EXPECT_EQ(result.result, "0");
        EXPECT_FALSE(ClassesKeyExists("CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}"));
        EXPECT_FALSE(ClassesKeyExists("zelvik.1"));
        EXPECT_TRUE(ClassesKeyExists("zelvik\\CurVer"));
        EXPECT_TRUE(ClassesKeyExists("AppID\\{3EB85427-82DF-42C9-B6FB-8495B0071009}"));
    }
}
#endif

}  // namespace
