// The registrar over the registry stand-in: registration tables with replacements and the
// NoRemove/ForceRemove rules, machine-wide and per user, and the type library's entries.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/mcom/registrar.h"
#include "platform/mcom/registry_writer.h"
#include "platform/registry.h"
#include "src/win32/zelvik/zelvik_contract.h"
#include "support/test_support.h"

namespace mcom {
namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

// The server's AppID and class scripts as a server registers them.
constexpr RegistryRow kAppIdTable[] = {
    KeyRow("AppID", KeyRule::kNoRemove),
    DefaultRow("AppID\\%APPID%", "zelvik"),
    ValueRow("AppID\\zelvik.exe", "AppID", "%APPID%"),
};

// The class script: two ProgIDs point at the class, and the CLSID key is ForceRemove, so
// registering first wipes whatever was already below it. The CLSID parent is NoRemove, so
// unregistering leaves it in place for other classes. Each %NAME% is filled from kReplacements.
constexpr RegistryRow kClassTable[] = {
    DefaultRow("zelvik.1", "%FriendlyName%"),
    DefaultRow("zelvik.1\\CLSID", "{A40A4257-972B-4D62-80EB-ABA22D9283CD}"),
    DefaultRow("zelvik", "%FriendlyName%"),
    DefaultRow("zelvik\\CLSID", "{A40A4257-972B-4D62-80EB-ABA22D9283CD}"),
    DefaultRow("zelvik\\CurVer", "zelvik.1"),
    KeyRow("CLSID", KeyRule::kNoRemove),
    DefaultRow("CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}", "%FriendlyName%", KeyRule::kForceRemove),
    DefaultRow("CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}\\ProgID", "zelvik.1"),
    DefaultRow("CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}\\VersionIndependentProgID", "zelvik"),
    KeyRow("CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}\\Programmable", KeyRule::kForceRemove),
    DefaultRow("CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}\\%MODULETYPE%", "%MODULE%"),
    ValueRow("CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}\\%MODULETYPE%", "ThreadingModel", "apartment"),
    ValueRow("CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}", "AppID", "%APPID%"),
    DefaultRow("CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}\\TypeLib", "%MODULEGUID%"),
};

// Placeholder names and their text. The literal test below resolves %friendlyname% to
// FriendlyName, so names match regardless of case. MODULE carries its own quotes, and kRegistered
// expects them kept in the LocalServer32 value.
const std::vector<Replacement> kReplacements = {
    {"APPID", "{3EB85427-82DF-42C9-B6FB-8495B0071009}"},
    {"MODULE", "\"/opt/zelvik/bin/zelvik\""},
    {"Module_Raw", "/opt/zelvik/bin/zelvik"},
    {"MODULETYPE", "LocalServer32"},
    {"MODULEGUID", "{3EB85427-82DF-42C9-B6FB-8495B0071009}"},
    {"FriendlyName", "CZelvik Object"},
};

// Any hive other than local machine maps to the current user's root.
platform::RegistryKey HiveRoot(RegistryHive hive) {
    return hive == RegistryHive::kLocalMachine ? platform::RegistryLocalMachine() : platform::RegistryCurrentUser();
}

// Records the key itself as "path\", then each of its values, then recurses into each subkey with
// the path extended. At the top call the path is empty, so the root is recorded as "\" and
// children start without a leading backslash: "CLSID", then "CLSID\{...}".
void DumpKey(platform::RegistryKey key, const std::string& path, std::set<std::string>& out) {
    out.insert(path + "\\");
    std::string name;
    uint32_t type = 0;
    // The first nonzero status from enumeration ends the loop; name and type are reused by the
    // subkey loop below.
    for (uint32_t i = 0; platform::RegistryEnumValue(key, i, &name, &type) == 0; ++i) {
        std::string text;
        platform::RegistryGetString(key, name, &text);
        // Every value is read as a string, whatever its type; the unnamed default value is written
        // as "@".
        out.insert(path + "|" + (name.empty() ? "@" : name) + "=" + text);
    }
    for (uint32_t i = 0; platform::RegistryEnumKey(key, i, &name) == 0; ++i) {
        platform::RegistryKey child = nullptr;
        // An ASSERT in a void helper returns only from this call, so a failure is marked and the
        // walk of the other keys goes on.
        ASSERT_EQ(platform::RegistryOpenKey(key, name, platform::regaccess::kRead, &child), 0u);
        DumpKey(child, path.empty() ? name : path + "\\" + name, out);
        platform::RegistryCloseKey(child);
    }
}

// Every key (ending in '\') and value ("key|name=data", '@' for the default) below a key.
std::set<std::string> Dump(RegistryHive hive, const std::string& path = "Software\\Classes") {
    std::set<std::string> out;
    platform::RegistryKey key = nullptr;
    // A missing key gives an empty set, which is how the tests check that a hive was left
    // untouched.
    if (platform::RegistryOpenKey(HiveRoot(hive), path, platform::regaccess::kRead, &key) != 0) return out;
    DumpKey(key, "", out);
    platform::RegistryCloseKey(key);
    // Drops the "\" recorded for the starting key itself, so a key with nothing below it dumps as
    // an empty set.
    out.erase("\\");
    return out;
}

// Reads through the classes root, which the tests use after writing to either the user or the
// machine hive. The "<no key>" sentinel lets one string comparison tell a missing key from a
// value.
std::string ClassesRootString(const std::string& path, const std::string& name = "") {
    platform::RegistryKey key = nullptr;
    if (platform::RegistryOpenKey(platform::RegistryClassesRoot(), path, platform::regaccess::kRead, &key) != 0)
        return "<no key>";
    std::string text = "<no value>";
    platform::RegistryGetString(key, name, &text);
    platform::RegistryCloseKey(key);
    return text;
}

// Plants a string value at a hive-relative path, creating the key, before the registrar runs. Its
// ASSERTs return from Put only, so a failed setup still lets the test's own checks run.
void Put(RegistryHive hive, const std::string& path, const std::string& name, const std::string& value) {
    platform::RegistryKey key = nullptr;
    ASSERT_EQ(platform::RegistryCreateKey(HiveRoot(hive), path, platform::regaccess::kAllAccess, &key, nullptr), 0u);
    ASSERT_EQ(platform::RegistrySetString(key, name, value), 0u);
    platform::RegistryCloseKey(key);
}

// The exact dump, relative to Software\Classes, after both tables are registered. MODULETYPE has
// become LocalServer32 in key names, and the NoRemove parents AppID and CLSID appear as plain
// keys.
const std::set<std::string> kRegistered = {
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
    "CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}\\",
    "CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}|@=CZelvik Object",
    "CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}|AppID={3EB85427-82DF-42C9-B6FB-8495B0071009}",
    "CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}\\ProgID\\",
    "CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}\\ProgID|@=zelvik.1",
    "CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}\\VersionIndependentProgID\\",
    "CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}\\VersionIndependentProgID|@=zelvik",
    "CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}\\Programmable\\",
    "CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}\\LocalServer32\\",
    "CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}\\LocalServer32|@=\"/opt/zelvik/bin/zelvik\"",
    "CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}\\LocalServer32|ThreadingModel=apartment",
    "CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}\\TypeLib\\",
    "CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}\\TypeLib|@={3EB85427-82DF-42C9-B6FB-8495B0071009}",
};

// Members are built in declaration order: dir_ exists before env_ points VELNOR_REGISTRY_DIR at
// it, and writer_ is made only after that. Each test therefore writes into a fresh directory of
// its own.
class RegistrarTest : public ::testing::Test {
protected:
    // The AppID table goes first, and its failure stops the call, so the class table is never
    // tried and the first error is what comes back.
    HRESULT RegisterAll(Registrar& registrar) {
        HRESULT hr = registrar.Register(kAppIdTable, kReplacements);
        return Succeeded(hr) ? registrar.Register(kClassTable, kReplacements) : hr;
    }
    // Unregisters in the reverse order and always tries both tables; if both fail, the class
    // table's error is the one returned.
    HRESULT UnregisterAll(Registrar& registrar) {
        HRESULT hr = registrar.Unregister(kClassTable, kReplacements);
        HRESULT second = registrar.Unregister(kAppIdTable, kReplacements);
        return Failed(hr) ? hr : second;
    }

    TempDir dir_;
    ScopedEnv env_{"VELNOR_REGISTRY_DIR", dir_.path()};
    PlatformRegistryWriter writer_;
};

// User scope writes only below the current user's Software\Classes, yet lookups through the
// classes root see it.
TEST_F(RegistrarTest, PerUserRegistrationWritesExactlyTheRows) {
    Registrar registrar(writer_, RegistrationScope::kUser);
    ASSERT_EQ(RegisterAll(registrar), S_OK);
    EXPECT_EQ(Dump(RegistryHive::kCurrentUser), kRegistered);
    EXPECT_TRUE(Dump(RegistryHive::kLocalMachine).empty());
    EXPECT_EQ(ClassesRootString("zelvik\\CurVer"), "zelvik.1");
    EXPECT_EQ(ClassesRootString("CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}\\LocalServer32"),
              "\"/opt/zelvik/bin/zelvik\"");
    // Registering again changes nothing.
    ASSERT_EQ(RegisterAll(registrar), S_OK);
    // Registering a second time over identical entries leaves the same set: no duplicates and no
    // leftovers.
    EXPECT_EQ(Dump(RegistryHive::kCurrentUser), kRegistered);
}

TEST_F(RegistrarTest, MachineRegistrationGoesToTheMachinesClasses) {
    Registrar registrar(writer_, RegistrationScope::kMachine);
    ASSERT_EQ(RegisterAll(registrar), S_OK);
    EXPECT_EQ(Dump(RegistryHive::kLocalMachine), kRegistered);
    EXPECT_TRUE(Dump(RegistryHive::kCurrentUser).empty());
    EXPECT_EQ(ClassesRootString("zelvik", ""), "CZelvik Object");
    ASSERT_EQ(UnregisterAll(registrar), S_OK);
    // Only the two NoRemove parents survive unregistration, even though they are now empty.
    EXPECT_EQ(Dump(RegistryHive::kLocalMachine), (std::set<std::string>{"AppID\\", "CLSID\\"}));
}

// A machine.readonly file in the registry directory makes machine writes fail, and the test
// expects that failure to surface as E_ACCESSDENIED.
TEST_F(RegistrarTest, ReadOnlyMachineHiveFailsWithItsError) {
    testsupport::WriteFileBytes(dir_ / "machine.readonly", "");
    Registrar registrar(writer_, RegistrationScope::kMachine);
    EXPECT_EQ(RegisterAll(registrar), E_ACCESSDENIED);
}

// The stale subkey and value under the ForceRemove CLSID key vanish. The sibling CLSID and the
// extra value on the zelvik ProgID key, which has no ForceRemove rule, remain.
TEST_F(RegistrarTest, ForceRemoveClearsStaleEntriesFirst) {
    const std::string clsid = "Software\\Classes\\CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}";
    Put(RegistryHive::kCurrentUser, clsid + "\\InprocServer32", "", "stale.dll");
    Put(RegistryHive::kCurrentUser, clsid, "Stale", "x");
    Put(RegistryHive::kCurrentUser, "Software\\Classes\\CLSID\\{00000000-1111-2222-3333-444444444444}", "", "other");
    Put(RegistryHive::kCurrentUser, "Software\\Classes\\zelvik", "Kept", "y");  // not ForceRemove: stays
    Registrar registrar(writer_, RegistrationScope::kUser);
    ASSERT_EQ(RegisterAll(registrar), S_OK);
    std::set<std::string> expected = kRegistered;
    expected.insert("CLSID\\{00000000-1111-2222-3333-444444444444}\\");
    expected.insert("CLSID\\{00000000-1111-2222-3333-444444444444}|@=other");
    expected.insert("zelvik|Kept=y");
    EXPECT_EQ(Dump(RegistryHive::kCurrentUser), expected);
}

TEST_F(RegistrarTest, UnregistrationKeepsNoRemoveParentsAndForeignEntries) {
    Put(RegistryHive::kCurrentUser, "Software\\Classes\\CLSID\\{00000000-1111-2222-3333-444444444444}", "", "other");
    Put(RegistryHive::kCurrentUser, "Software\\Classes\\AppID\\other.exe", "AppID", "{x}");
    Put(RegistryHive::kCurrentUser, "Software\\Velnor", "machineID", "42");
    // Taken after planting and before registering, so matching it afterwards shows unregistration
    // removed exactly what registration added.
    const std::set<std::string> foreign = Dump(RegistryHive::kCurrentUser);
    Registrar registrar(writer_, RegistrationScope::kUser);
    ASSERT_EQ(RegisterAll(registrar), S_OK);
    ASSERT_EQ(UnregisterAll(registrar), S_OK);
    EXPECT_EQ(Dump(RegistryHive::kCurrentUser), foreign);
    // Software\Velnor lies outside Software\Classes, so it is dumped on its own. Its entries are
    // relative to it, which is why the value shows with an empty key path.
    EXPECT_EQ(Dump(RegistryHive::kCurrentUser, "Software\\Velnor"), (std::set<std::string>{"|machineID=42"}));
    // Again: nothing left to remove is no failure.
    EXPECT_EQ(UnregisterAll(registrar), S_OK);
    EXPECT_EQ(Dump(RegistryHive::kCurrentUser), foreign);
}

// Each table is rejected as a whole: the valid "first" row is not written. Three cases are
// rejected: an unknown placeholder, an unpaired %, and "a\\b", which has an empty path segment.
TEST_F(RegistrarTest, ReplacementsAreCheckedBeforeAnythingIsWritten) {
    Registrar registrar(writer_, RegistrationScope::kUser);
    const RegistryRow unknown[] = {DefaultRow("first", "fine"), DefaultRow("second", "%NOSUCH%")};
    EXPECT_EQ(registrar.Register(unknown, kReplacements), E_INVALIDARG);
    const RegistryRow open[] = {DefaultRow("first", "50%")};
    EXPECT_EQ(registrar.Register(open, kReplacements), E_INVALIDARG);
    const RegistryRow badKey[] = {DefaultRow("a\\\\b", "x")};
    EXPECT_EQ(registrar.Register(badKey, kReplacements), E_INVALIDARG);
    EXPECT_TRUE(Dump(RegistryHive::kCurrentUser).empty());

    // "%%" yields one literal percent sign.
    const RegistryRow literal[] = {DefaultRow("first", "100%% %friendlyname%")};
    ASSERT_EQ(registrar.Register(literal, kReplacements), S_OK);
    EXPECT_EQ(ClassesRootString("first"), "100% CZelvik Object");
}

TEST_F(RegistrarTest, TypeLibraryEntries) {
    Registrar registrar(writer_, RegistrationScope::kUser);
    ASSERT_EQ(registrar.RegisterTypeLibrary(zelvik_contract::kLibrary, "/opt/zelvik/bin/zelvik"), S_OK);
    const std::string lib = "TypeLib\\{3EB85427-82DF-42C9-B6FB-8495B0071009}\\1.0";
    EXPECT_EQ(ClassesRootString(lib), "zelvik 1.0 Type Library");
    EXPECT_EQ(ClassesRootString(lib + "\\FLAGS"), "0");
    EXPECT_EQ(ClassesRootString(lib + "\\409\\win32"), "/opt/zelvik/bin/zelvik");
    // HELPDIR is the registered path with its last component cut off: "/opt/zelvik/bin/zelvik"
    // becomes "/opt/zelvik/bin".
    EXPECT_EQ(ClassesRootString(lib + "\\HELPDIR"), "/opt/zelvik/bin");
    for (const InterfaceDesc* iface : zelvik_contract::kLibrary.interfaces) {
        const std::string key = "Interface\\" + FormatGuid(iface->iid);
        EXPECT_EQ(ClassesRootString(key), std::string(iface->name));
        EXPECT_EQ(ClassesRootString(key + "\\ProxyStubClsid32"), "{00020424-0000-0000-C000-000000000046}");
        EXPECT_EQ(ClassesRootString(key + "\\ProxyStubClsid"), "{00020424-0000-0000-C000-000000000046}");
        EXPECT_EQ(ClassesRootString(key + "\\TypeLib"), "{3EB85427-82DF-42C9-B6FB-8495B0071009}");
        EXPECT_EQ(ClassesRootString(key + "\\TypeLib", "Version"), "1.0");
    }
    // The library: 7 keys and 4 values; "Interface"; per interface 4 keys and 5 values.
    EXPECT_EQ(Dump(RegistryHive::kCurrentUser).size(), 11u + 1u + 4u * 9u);

    // Unregistering leaves only the TypeLib and Interface parent keys, each with nothing below it.
    ASSERT_EQ(registrar.UnregisterTypeLibrary(zelvik_contract::kLibrary), S_OK);
    EXPECT_EQ(Dump(RegistryHive::kCurrentUser), (std::set<std::string>{"TypeLib\\", "Interface\\"}));
}

// A 2.0 version is planted under the same library GUID, so unregistering 1.0 must remove only the
// 1.0 key and keep the GUID key for 2.0.
TEST_F(RegistrarTest, TypeLibraryKeyStaysWhileAnotherVersionIsRegistered) {
    Put(RegistryHive::kCurrentUser, "Software\\Classes\\TypeLib\\{3EB85427-82DF-42C9-B6FB-8495B0071009}\\2.0", "",
        "newer");
    Registrar registrar(writer_, RegistrationScope::kUser);
    ASSERT_EQ(registrar.RegisterTypeLibrary(zelvik_contract::kLibrary, "zelvik"), S_OK);
    // Registered with a bare "zelvik", which has no directory part, HELPDIR is empty.
    EXPECT_EQ(ClassesRootString("TypeLib\\{3EB85427-82DF-42C9-B6FB-8495B0071009}\\1.0\\HELPDIR"), "");
    ASSERT_EQ(registrar.UnregisterTypeLibrary(zelvik_contract::kLibrary), S_OK);
    EXPECT_EQ(ClassesRootString("TypeLib\\{3EB85427-82DF-42C9-B6FB-8495B0071009}\\2.0"), "newer");
    EXPECT_EQ(ClassesRootString("TypeLib\\{3EB85427-82DF-42C9-B6FB-8495B0071009}\\1.0"), "<no key>");
}

// A registry that fails some calls, to see how failures travel.
class FailingWriter : public RegistryWriter {
public:
    // Status returned by every SetString; 0 means success.
    uint32_t failSet = 0;
    // Status for the first DeleteTree only; later calls return 2.
    uint32_t failDelete = 0;
    // Paths passed to DeleteTree, in call order.
    std::vector<std::string> deleted;

    uint32_t CreateKey(RegistryHive, std::string_view) override { return 0; }
    uint32_t SetString(RegistryHive, std::string_view, std::string_view, std::string_view) override {
        return failSet;
    }
    // The expected Unregister result shows that these 2s do not replace the first delete's error.
    uint32_t DeleteValue(RegistryHive, std::string_view, std::string_view) override { return 2; }
    uint32_t DeleteTree(RegistryHive, std::string_view path) override {
        deleted.emplace_back(path);
        // The size is 1 right after the first path is pushed, so only that call returns
        // failDelete.
        return deleted.size() == 1 ? failDelete : 2;
    }
    // Reporting no subkeys anywhere keeps every key a candidate for deletion.
    bool HasSubkeys(RegistryHive, std::string_view) override { return false; }
};

// Registration stops at the first failed write, while unregistration reports the first delete's
// status 1009 wrapped by HresultFromWin32 and keeps going.
TEST(RegistrarFailures, RegistrationStopsUnregistrationGoesOn) {
    FailingWriter writer;
    Registrar registrar(writer, RegistrationScope::kUser);
    writer.failSet = 5;
    EXPECT_EQ(registrar.Register(kClassTable, kReplacements), E_ACCESSDENIED);
    writer.failDelete = 1009;
    // Only three paths are deleted as trees: the NoRemove CLSID parent is skipped, and subkeys
    // such as zelvik\CLSID go with their tree rather than being deleted on their own.
    EXPECT_EQ(registrar.Unregister(kClassTable, kReplacements), HresultFromWin32(1009));
    // Removal walks the keys from the last to the first, and tries them all.
    EXPECT_EQ(writer.deleted, (std::vector<std::string>{"Software\\Classes\\CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}",
                                                        "Software\\Classes\\zelvik", "Software\\Classes\\zelvik.1"}));
}

}  // namespace
}  // namespace mcom
