// The server executable's command line and registration: the switch rules, the entries written
// (in order) and removed, machine-wide and per user, and the exit codes of failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/mcom/registrar.h"
#include "platform/registry.h"
#include "src/win32/zelvik/zelvik_module.h"
#include "src/win32/zelvik/zelvik_registration.h"
#include "support/test_support.h"

namespace {

using namespace velnor::zelvik;
using testsupport::RunCommand;
using testsupport::ScopedEnv;
using testsupport::ShellQuote;
using testsupport::TempDir;

// Each case runs through ParseModuleCommand, and the cases pin down the matching rules. Case does
// not matter, a switch may start with '-' or '/', and the switch word must end there or at a
// following '/'. Arguments that are not switches are skipped, and when nothing matches the result
// is kServe.
TEST(ModuleCommandLine, SwitchTable) {
    struct Case {
        std::vector<std::string> args;
        ModuleCommand want;
    };
    // As an example, {"-Embedding", "-RegServer"} gives kRegServer: "-Embedding" is not a
    // registration switch, so the search goes on to the second argument.
    const Case cases[] = {
        {{"-RegServer"}, ModuleCommand::kRegServer},
        {{"/regserver"}, ModuleCommand::kRegServer},
        {{"-REGSERVER"}, ModuleCommand::kRegServer},
        {{"-UnregServer"}, ModuleCommand::kUnregServer},
        {{"/RegServerPerUser"}, ModuleCommand::kRegServerPerUser},
        {{"-unregserverperuser"}, ModuleCommand::kUnregServerPerUser},
        {{"-RegServerX"}, ModuleCommand::kServe},         // further letters: no switch
        {{"-Reg"}, ModuleCommand::kServe},
        {{"RegServer"}, ModuleCommand::kServe},           // no '-' or '/'
        {{"-Embedding"}, ModuleCommand::kServe},
        {{}, ModuleCommand::kServe},
        {{"-Embedding", "-RegServer"}, ModuleCommand::kRegServer},
        {{"-UnregServer", "-RegServer"}, ModuleCommand::kUnregServer},  // the first switch decides
        {{"-foo", "/UnregServerPerUser"}, ModuleCommand::kUnregServerPerUser},
        {{"-RegServer/x"}, ModuleCommand::kRegServer},    // '/' starts the next word
    };
    for (const Case& c : cases) {
        std::string line;
        // The joined arguments serve only as the failure message, so a failing case names its
        // input.
        for (const auto& arg : c.args) line += arg + " ";
        EXPECT_EQ(ParseModuleCommand(c.args), c.want) << line;
    }
}

// Records what the registrar writes, in order.
class RecordingWriter : public mcom::RegistryWriter {
public:
    // Holds one line per CreateKey or SetString call, in call order, so the test can compare both
    // the content and the order of the writes.
    std::vector<std::string> writes;
    uint32_t CreateKey(mcom::RegistryHive, std::string_view path) override {
        writes.push_back("key " + std::string(path));
        return 0;
    }
    uint32_t SetString(mcom::RegistryHive, std::string_view path, std::string_view name,
                       std::string_view value) override {
        // An empty value name, meaning the key's default value, is recorded as "@", the same
        // notation that DumpKey and Expected use.
        writes.push_back("value " + std::string(path) + "|" + std::string(name.empty() ? "@" : name) + "=" +
                         std::string(value));
        return 0;
    }
    // Deletions and HasSubkeys report success and record nothing, so only creations and writes
    // appear in the list.
    uint32_t DeleteValue(mcom::RegistryHive, std::string_view, std::string_view) override { return 0; }
    uint32_t DeleteTree(mcom::RegistryHive, std::string_view) override { return 0; }
    bool HasSubkeys(mcom::RegistryHive, std::string_view) override { return false; }
};

TEST(Registration, ValuesAreWrittenInTheTablesOrder) {
    RecordingWriter writer;
    // With the per-user scope, the recorded paths start with "Software\\Classes\\", which the loop
    // below cuts off.
    mcom::Registrar registrar(writer, mcom::RegistrationScope::kUser);
    // The server path ends up, quoted, as the default value of LocalServer32 in the expected list.
    auto replacements = RegistryReplacements("/opt/zelvik/bin/zelvik");
    // The AppID table is registered before the class table, and the expected order depends on
    // this.
    ASSERT_EQ(registrar.Register(AppIdRegistryTable(), replacements), mcom::S_OK);
    ASSERT_EQ(registrar.Register(ClassRegistryTable(), replacements), mcom::S_OK);
    std::vector<std::string> values;
    // rfind(prefix, 0) == 0 is a prefix test, so key lines are dropped. For the kept lines, the 6
    // characters of "value " and the hive prefix are removed: "value
    // Software\\Classes\\zelvik|@=CZelvik Object" becomes "zelvik|@=CZelvik Object".
    for (const auto& write : writer.writes)
        if (write.rfind("value ", 0) == 0) values.push_back(write.substr(6 + std::string("Software\\Classes\\").size()));
    const std::string clsid = "CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}";
    const std::vector<std::string> want = {
        "AppID\\{3EB85427-82DF-42C9-B6FB-8495B0071009}|@=zelvik",
        "AppID\\zelvik.exe|AppID={3EB85427-82DF-42C9-B6FB-8495B0071009}",
        "zelvik.1|@=CZelvik Object",
        "zelvik.1\\CLSID|@={A40A4257-972B-4D62-80EB-ABA22D9283CD}",
        "zelvik|@=CZelvik Object",
        "zelvik\\CLSID|@={A40A4257-972B-4D62-80EB-ABA22D9283CD}",
        "zelvik\\CurVer|@=zelvik.1",
        clsid + "|@=CZelvik Object",
        clsid + "\\ProgID|@=zelvik.1",
        clsid + "\\VersionIndependentProgID|@=zelvik",
        clsid + "\\LocalServer32|@=\"/opt/zelvik/bin/zelvik\"",
        clsid + "\\LocalServer32|ThreadingModel=apartment",
        clsid + "|AppID={3EB85427-82DF-42C9-B6FB-8495B0071009}",
        clsid + "\\TypeLib|@={3EB85427-82DF-42C9-B6FB-8495B0071009}",
    };
    // The vectors are compared exactly, so a reordered, missing or extra value fails the test.
    EXPECT_EQ(values, want);
}

// ---- the executable ----

void DumpKey(platform::RegistryKey key, const std::string& path, std::set<std::string>& out) {
    // Every key is recorded with a trailing backslash, so keys without values, such as
    // Programmable, still show up. The root, whose path is "", yields "\\", which Classes removes.
    out.insert(path + "\\");
    std::string name;
    uint32_t type = 0;
    // Values are enumerated by index until the first call that returns a non-zero status.
    for (uint32_t i = 0; platform::RegistryEnumValue(key, i, &name, &type) == 0; ++i) {
        std::string text;
        platform::RegistryGetString(key, name, &text);
        out.insert(path + "|" + (name.empty() ? "@" : name) + "=" + text);
    }
    for (uint32_t i = 0; platform::RegistryEnumKey(key, i, &name) == 0; ++i) {
        platform::RegistryKey child = nullptr;
        // A child key that cannot be opened is skipped together with its whole subtree.
        if (platform::RegistryOpenKey(key, name, platform::regaccess::kRead, &child) != 0) continue;
        // Top-level children take their bare name, so entries read "CLSID\\..." without a leading
        // backslash.
        DumpKey(child, path.empty() ? name : path + "\\" + name, out);
        platform::RegistryCloseKey(child);
    }
}

// Every key (ending in '\') and value ("key|name=data") below the hive's classes.
std::set<std::string> Classes(bool machine) {
    std::set<std::string> out;
    platform::RegistryKey key = nullptr;
    platform::RegistryKey root = machine ? platform::RegistryLocalMachine() : platform::RegistryCurrentUser();
    // When Software\\Classes cannot be opened, the result is an empty set, the same as for a hive
    // with nothing in it.
    if (platform::RegistryOpenKey(root, "Software\\Classes", platform::regaccess::kRead, &key) != 0) return out;
    DumpKey(key, "", out);
    platform::RegistryCloseKey(key);
    out.erase("\\");
    return out;
}

// Lists the keys and values that a registration must leave below Classes. The test checks each of
// them for presence only, so further entries such as TypeLib or Interface keys are allowed.
std::set<std::string> Expected(const std::string& server) {
    const std::string clsid = "CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}";
    return {
        "AppID\\",
        "AppID\\{3EB85427-82DF-42C9-B6FB-8495B0071009}\\",
        "AppID\\{3EB85427-82DF-42C9-B6FB-8495B0071009}|@=zelvik",
        "AppID\\zelvik.exe\\",
        "AppID\\zelvik.exe|AppID={3EB85427-82DF-42C9-B6FB-8495B0071009}",
        "zelvik.1\\",
        "zelvik.1|@=CZelvik Object",
        "zelvik.1\\CLSID\\",
        "zelvik.1\\CLSID|@={A40A4257-972B-4D62-80EB-ABA22D9283CD}",
        "zelvik\\",
        "zelvik|@=CZelvik Object",
        "zelvik\\CLSID\\",
        "zelvik\\CLSID|@={A40A4257-972B-4D62-80EB-ABA22D9283CD}",
        "zelvik\\CurVer\\",
        "zelvik\\CurVer|@=zelvik.1",
        "CLSID\\",
        clsid + "\\",
        clsid + "|@=CZelvik Object",
        clsid + "|AppID={3EB85427-82DF-42C9-B6FB-8495B0071009}",
        clsid + "\\ProgID\\",
        clsid + "\\ProgID|@=zelvik.1",
        clsid + "\\VersionIndependentProgID\\",
        clsid + "\\VersionIndependentProgID|@=zelvik",
        clsid + "\\Programmable\\",
        clsid + "\\LocalServer32\\",
        clsid + "\\LocalServer32|@=\"" + server + "\"",
        clsid + "\\LocalServer32|ThreadingModel=apartment",
        clsid + "\\TypeLib\\",
        clsid + "\\TypeLib|@={3EB85427-82DF-42C9-B6FB-8495B0071009}",
    };
}

class ServerRegistration : public ::testing::Test {
protected:
    // Runs the built server through the shell with stderr redirected to a file that each run
    // truncates, so Stderr() shows the last run only.
    testsupport::CommandResult Server(const std::string& args) {
        return RunCommand(ShellQuote(ZELVIK_SERVER) + " " + args + " 2>" + ShellQuote(stderr_));
    }
    std::string Stderr() { return testsupport::ReadFileBytes(stderr_); }
    // Returns an empty string when the machine key is missing.
    static std::string MachineId() {
        platform::RegistryKey key = nullptr;
        if (platform::RegistryOpenKey(platform::RegistryLocalMachine(), "Software\\Velnor\\zelvik",
                                      platform::regaccess::kRead, &key) != 0)
            return "";
        std::string id;
        platform::RegistryGetString(key, "machineID", &id);
        platform::RegistryCloseKey(key);
        return id;
    }

    // Members are built in declaration order, so home_ exists before stderr_ and the environment
    // overrides take their paths from it. The overrides point the server's home, configuration,
    // registry and runtime folders into the temporary folder.
    TempDir home_;
    std::string stderr_ = home_ / "stderr";
    ScopedEnv homeEnv_{"HOME", home_.path()};
    ScopedEnv configEnv_{"XDG_CONFIG_HOME", home_ / "config"};
    ScopedEnv registryEnv_{"VELNOR_REGISTRY_DIR", home_ / "registry"};
    ScopedEnv runtimeEnv_{"XDG_RUNTIME_DIR", home_.path()};
};

// The per-user pass runs first, then the machine pass. The switch suffix chooses the scope.
TEST_F(ServerRegistration, RegisterAndUnregisterMachineAndPerUser) {
    for (bool machine : {false, true}) {
        SCOPED_TRACE(machine ? "machine" : "per user");
        const std::string suffix = machine ? "" : "PerUser";
        ASSERT_EQ(Server("-RegServer" + suffix).exitCode, 0) << Stderr();
        std::set<std::string> entries = Classes(machine);
        for (const std::string& want : Expected(ZELVIK_SERVER)) EXPECT_TRUE(entries.count(want)) << want;
        // The type library and its interfaces are recorded as well.
        EXPECT_TRUE(entries.count("TypeLib\\{3EB85427-82DF-42C9-B6FB-8495B0071009}\\1.0|@=zelvik 1.0 Type Library"));
        EXPECT_TRUE(entries.count("Interface\\{0B3B047B-B477-4DEF-8D0A-ECD7616DAD36}\\"));
        // Registering in one scope must leave the other hive without the zelvik ProgID.
        EXPECT_FALSE(Classes(!machine).count("zelvik\\"));
        const std::string machineId = MachineId();
        // 36 characters is the length of a hyphenated 8-4-4-4-12 identifier.
        EXPECT_EQ(machineId.size(), 36u);

        // The lower-case '/' form also checks, end to end, that switches are parsed without regard
        // to case.
        ASSERT_EQ(Server("/unregserver" + suffix).exitCode, 0) << Stderr();
        // The parents that unregistration keeps; the machine identifier stays.
        EXPECT_EQ(Classes(machine), (std::set<std::string>{"AppID\\", "CLSID\\", "Interface\\", "TypeLib\\"}));
        EXPECT_EQ(MachineId(), machineId);
    }
}

TEST_F(ServerRegistration, ReadOnlyMachineHiveGivesAccessDenied) {
    // The per-user registration runs first only so that the registry folder exists to hold the
    // marker file.
    ASSERT_EQ(Server("-RegServerPerUser").exitCode, 0);  // makes the folder
    // An empty machine.readonly file in the registry folder is expected to make the machine hive
    // refuse writes.
    testsupport::WriteFileBytes(home_ / "registry/machine.readonly", "");
    auto result = Server("-RegServer");
    // The exit code is the low part of the HRESULT printed on stderr: 0x80070005 & 0xFFFF = 5.
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_EQ(Stderr(), "0x80070005\n");
    // A failed machine registration leaves no classes behind.
    EXPECT_TRUE(Classes(true).empty());
    // Per user still works.
    EXPECT_EQ(Server("-UnregServerPerUser").exitCode, 0);
}

TEST_F(ServerRegistration, UnprivilegedUserCannotRegisterForTheMachine) {
    // Switching to uid 65534 with setpriv needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
    // A registry folder the unprivileged user may read but not write.
    ASSERT_EQ(Server("-RegServerPerUser").exitCode, 0);
    // Mode 0755 lets the other user enter and read these folders but not write to them.
    ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((home_ / "registry").c_str(), 0755), 0);
    // A copy of the server, in case the build tree is one the user cannot enter.
    const std::string server = home_ / "zelvik";
    std::filesystem::copy_file(ZELVIK_SERVER, server);
    ASSERT_EQ(::chmod(server.c_str(), 0755), 0);
    // The command runs as uid and gid 65534 with no supplementary groups. Because env only adds
    // variables, VELNOR_REGISTRY_DIR still points at the read-only registry folder.
    std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/nonexistent " +
                          std::string("XDG_RUNTIME_DIR=") + ShellQuote(home_ / "nobody-run") + " " +
                          ShellQuote(server) + " -RegServer 2>" + ShellQuote(home_ / "nobody.err");
    // The home folder becomes writable only after the command is built, so the unprivileged
    // process can create nobody.err and nobody-run. The registry folder stays 0755.
    ASSERT_EQ(::chmod(home_.path().c_str(), 0777), 0);
    auto result = RunCommand(command);
    // The stderr of the unprivileged run is printed if the exit code is not 5.
    EXPECT_EQ(result.exitCode, 5) << testsupport::ReadFileBytes(home_ / "nobody.err");
    // The refused machine registration must have written nothing.
    EXPECT_TRUE(Classes(true).empty());
}

}  // namespace
