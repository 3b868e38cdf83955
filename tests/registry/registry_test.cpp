/*
 * Exercises the file-backed registry API against hive files kept in a temporary folder named by
 * VELNOR_REGISTRY_DIR. It covers case-insensitive names, error numbers, deletion, the merged
 * classes root, read-only and damaged hives, depth limits and concurrent processes. A key is
 * opened or created from a root handle, used through that handle, then closed, and a handle works
 * only while its key exists. The fixture's helpers wrap that open-use-close sequence, and forked
 * child processes drive the concurrency tests.
 */
#include "platform/registry.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/last_error.h"
#include "support/test_support.h"

using namespace platform;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

class RegistryTest : public testing::Test {
protected:
    TempDir dir_;
    // Declared after dir_ so the folder exists before the variable names it, since members are
    // built in declaration order.
    ScopedEnv env_{"VELNOR_REGISTRY_DIR", dir_.path()};

    // Creates the key and sets its default or named string value.
    static void Put(RegistryKey root, const std::string& path, const std::string& name, const std::string& text) {
        RegistryKey key = nullptr;
        // A failed ASSERT inside this static helper returns from Put only, not from the calling
        // test.
        ASSERT_EQ(RegistryCreateKey(root, path, regaccess::kAllAccess, &key, nullptr), 0u) << path;
        ASSERT_EQ(RegistrySetString(key, name, text), 0u);
        RegistryCloseKey(key);
    }
    static std::string Read(RegistryKey root, const std::string& path, const std::string& name) {
        RegistryKey key = nullptr;
        // Failures come back as text, "(no key)" or "(error N)", so each test compares one string
        // whatever went wrong.
        if (RegistryOpenKey(root, path, regaccess::kRead, &key) != 0) return "(no key)";
        std::string text;
        const uint32_t err = RegistryGetString(key, name, &text);
        RegistryCloseKey(key);
        return err == 0 ? text : "(error " + std::to_string(err) + ")";
    }
    static std::vector<std::string> SubKeys(RegistryKey root, const std::string& path) {
        RegistryKey key = nullptr;
        std::vector<std::string> names;
        if (RegistryOpenKey(root, path, regaccess::kRead, &key) != 0) return names;
        std::string name;
        uint32_t err;
        // Indices run from 0 until the call stops returning 0, and the loop must end on
        // kNoMoreItems rather than on another error.
        for (uint32_t i = 0; (err = RegistryEnumKey(key, i, &name)) == 0; ++i) names.push_back(name);
        EXPECT_EQ(err, winerr::kNoMoreItems);
        RegistryCloseKey(key);
        return names;
    }
    // An empty marker file is enough to make the machine hive refuse writes.
    void MakeMachineReadOnly() { testsupport::WriteFileBytes(dir_ / "machine.readonly", ""); }
};

}  // namespace

TEST_F(RegistryTest, CreateSetQueryAndCaseKeptNames) {
    RegistryKey key = nullptr;
    uint32_t disposition = 0;
    // The mask 0x2001F gives a handle that may write values, and the disposition reports that the
    // key did not exist before.
    ASSERT_EQ(RegistryCreateKey(RegistryLocalMachine(), "Software\\Velnor\\zelvik", 0x2001F, &key, &disposition), 0u);
    EXPECT_EQ(disposition, kRegCreatedNewKey);
    ASSERT_EQ(RegistrySetString(key, "machineID", "0f8e0c1a-0000-4000-8000-123456789abc"), 0u);
    ASSERT_EQ(RegistrySetDword(key, "Count", 42), 0u);
    RegistryCloseKey(key);

    // Another handle, other case: same key, same values; the names keep their first spelling.
    ASSERT_EQ(RegistryCreateKey(RegistryLocalMachine(), "SOFTWARE\\velnor\\ZELVIK", regaccess::kRead, &key,
                                &disposition), 0u);
    // Creating an existing key opens it instead, and the differently cased path matched the same
    // key.
    EXPECT_EQ(disposition, kRegOpenedExistingKey);
    char buffer[64];
    uint32_t size = sizeof buffer, type = 0;
    ASSERT_EQ(RegistryQueryValue(key, "MACHINEID", &type, buffer, &size), 0u);
    EXPECT_EQ(type, regtype::kString);
    // A string value's size counts its terminating NUL, so the 36-character identifier takes 37
    // bytes.
    EXPECT_EQ(size, 37u);
    EXPECT_STREQ(buffer, "0f8e0c1a-0000-4000-8000-123456789abc");
    uint32_t count = 0;
    EXPECT_EQ(RegistryGetDword(key, "count", &count), 0u);
    EXPECT_EQ(count, 42u);

    // Too small a buffer, a size query, a missing value.
    size = 10;
    // Too small a buffer fails with kMoreData and still writes back the needed size.
    EXPECT_EQ(RegistryQueryValue(key, "machineID", &type, buffer, &size), winerr::kMoreData);
    EXPECT_EQ(size, 37u);
    size = 0;
    // With no buffer the call succeeds and only reports the size.
    EXPECT_EQ(RegistryQueryValue(key, "machineID", nullptr, nullptr, &size), 0u);
    EXPECT_EQ(size, 37u);
    EXPECT_EQ(RegistryQueryValue(key, "absent", nullptr, nullptr, &size), winerr::kFileNotFound);
    std::string name;
    // Values enumerate in the order they were set, under their stored spelling. Index 2 lies past
    // the two values.
    EXPECT_EQ(RegistryEnumValue(key, 0, &name, &type), 0u);
    EXPECT_EQ(name, "machineID");
    EXPECT_EQ(RegistryEnumValue(key, 2, &name, &type), winerr::kNoMoreItems);
    // A handle opened for reading cannot write.
    EXPECT_EQ(RegistrySetString(key, "x", "y"), winerr::kAccessDenied);
    RegistryCloseKey(key);

    EXPECT_EQ(SubKeys(RegistryLocalMachine(), "Software"), std::vector<std::string>{"Velnor"});
    // An empty path names the hive's root. Nothing was written for the current user, so no
    // user.hive exists.
    EXPECT_EQ(SubKeys(RegistryLocalMachine(), ""), std::vector<std::string>{"Software"});
    EXPECT_TRUE(testsupport::PathExists(dir_ / "machine.hive"));
    EXPECT_FALSE(testsupport::PathExists(dir_ / "user.hive"));
}

TEST_F(RegistryTest, ErrorNumbers) {
    RegistryKey key = nullptr;
    EXPECT_EQ(RegistryOpenKey(RegistryCurrentUser(), "Software\\Missing", regaccess::kRead, &key), winerr::kFileNotFound);
    // A leading backslash or an empty part between two backslashes is malformed, while a trailing
    // backslash is accepted further down.
    EXPECT_EQ(RegistryOpenKey(RegistryCurrentUser(), "\\Software", regaccess::kRead, &key), winerr::kBadPathName);
    EXPECT_EQ(RegistryCreateKey(RegistryCurrentUser(), "a\\\\b", regaccess::kAllAccess, &key, nullptr),
              winerr::kBadPathName);
    // A null root handle gets the registry's own kInvalidHandle, not a Windows error number.
    EXPECT_EQ(RegistryOpenKey(nullptr, "x", regaccess::kRead, &key), regerr::kInvalidHandle);
    EXPECT_EQ(RegistryDeleteTree(RegistryCurrentUser(), "Software\\Missing"), winerr::kFileNotFound);

    Put(RegistryCurrentUser(), "Software\\A\\B", "", "default");
    EXPECT_EQ(Read(RegistryCurrentUser(), "software\\a\\b", ""), "default");
    EXPECT_EQ(Read(RegistryCurrentUser(), "Software\\A\\B\\", ""), "default");
    // RegistryDeleteKey removes only a key without sub-keys, while RegistryDeleteTree removes the
    // whole branch.
    EXPECT_EQ(RegistryDeleteKey(RegistryCurrentUser(), "Software\\A"), winerr::kAccessDenied);  // has a sub-key

    // A handle whose key another caller deleted.
    ASSERT_EQ(RegistryOpenKey(RegistryCurrentUser(), "Software\\A\\B", regaccess::kAllAccess, &key), 0u);
    EXPECT_EQ(RegistryDeleteKey(RegistryCurrentUser(), "Software\\A\\B"), 0u);
    std::string text;
    // The handle outlives its key: reads and writes through it fail with kKeyDeleted and do not
    // recreate the key.
    EXPECT_EQ(RegistryGetString(key, "", &text), regerr::kKeyDeleted);
    EXPECT_EQ(RegistrySetString(key, "", "again"), regerr::kKeyDeleted);
    RegistryCloseKey(key);

    testsupport::WriteFileBytes(dir_ / "user.hive", "not a hive\n");
    // A user.hive without the expected content makes opens on that root fail with kBadDatabase.
    EXPECT_EQ(RegistryOpenKey(RegistryCurrentUser(), "Software", regaccess::kRead, &key), regerr::kBadDatabase);
}

TEST_F(RegistryTest, DeleteTreeRemovesEverythingBelow) {
    Put(RegistryCurrentUser(), "Software\\Classes\\CLSID\\{A}\\LocalServer32", "", "\"/opt/zelvik\"");
    Put(RegistryCurrentUser(), "Software\\Classes\\CLSID\\{A}\\ProgID", "", "zelvik.1");
    Put(RegistryCurrentUser(), "Software\\Classes\\CLSID\\{B}", "", "other");
    // The path matches case-insensitively, and only the {A} branch goes, taking both its sub-keys.
    EXPECT_EQ(RegistryDeleteTree(RegistryCurrentUser(), "software\\classes\\clsid\\{a}"), 0u);
    EXPECT_EQ(SubKeys(RegistryCurrentUser(), "Software\\Classes\\CLSID"), std::vector<std::string>{"{B}"});
    EXPECT_EQ(RegistryDeleteTree(RegistryCurrentUser(), "Software\\Classes\\CLSID\\{A}"), winerr::kFileNotFound);
}

TEST_F(RegistryTest, ClassesRootIsTheUsersClassesOverTheMachines) {
    Put(RegistryLocalMachine(), "Software\\Classes\\zelvik\\CurVer", "", "zelvik.1");
    Put(RegistryLocalMachine(), "Software\\Classes\\CLSID\\{A}", "", "machine");
    Put(RegistryLocalMachine(), "Software\\Classes\\CLSID\\{M}", "", "machine only");
    Put(RegistryCurrentUser(), "Software\\Classes\\CLSID\\{a}", "", "user");
    Put(RegistryCurrentUser(), "Software\\Classes\\CLSID\\{U}", "", "user only");

    EXPECT_EQ(Read(RegistryClassesRoot(), "zelvik\\CurVer", ""), "zelvik.1");
    // Where both hives hold the key, in any case, the user's copy wins. A key in one hive only is
    // read from there.
    EXPECT_EQ(Read(RegistryClassesRoot(), "CLSID\\{A}", ""), "user");
    EXPECT_EQ(Read(RegistryClassesRoot(), "CLSID\\{M}", ""), "machine only");
    // A name present in both hives is listed once, spelled as in the user's hive.
    EXPECT_EQ(SubKeys(RegistryClassesRoot(), "CLSID"), (std::vector<std::string>{"{a}", "{M}", "{U}"}));
    EXPECT_EQ(SubKeys(RegistryClassesRoot(), ""), (std::vector<std::string>{"CLSID", "zelvik"}));

    // New keys beside their existing ancestor; new top-level keys in the machine's classes.
    Put(RegistryClassesRoot(), "CLSID\\{U}\\LocalServer32", "", "u-server");
    // {U} exists only in the user's classes, so its new sub-key lands there. zelvik.1 exists in
    // neither hive, so it is created in the machine's classes.
    Put(RegistryClassesRoot(), "zelvik.1\\CLSID", "", "{A}");
    EXPECT_EQ(Read(RegistryCurrentUser(), "Software\\Classes\\CLSID\\{U}\\LocalServer32", ""), "u-server");
    EXPECT_EQ(Read(RegistryLocalMachine(), "Software\\Classes\\zelvik.1\\CLSID", ""), "{A}");

    // Deleting through the classes root takes the user's key first, then the machine's.
    EXPECT_EQ(RegistryDeleteTree(RegistryClassesRoot(), "CLSID\\{A}"), 0u);
    // The first delete removed only the user's {a}, so the machine's {A} shows through. The second
    // delete removes that one, and a third finds nothing.
    EXPECT_EQ(Read(RegistryClassesRoot(), "CLSID\\{A}", ""), "machine");
    EXPECT_EQ(RegistryDeleteTree(RegistryClassesRoot(), "CLSID\\{A}"), 0u);
    EXPECT_EQ(RegistryDeleteTree(RegistryClassesRoot(), "CLSID\\{A}"), winerr::kFileNotFound);
    EXPECT_EQ(Read(RegistryClassesRoot(), "CLSID\\{A}", ""), "(no key)");
}

TEST_F(RegistryTest, ReadOnlyMachineHiveHoldsEvenForRoot) {
    Put(RegistryLocalMachine(), "Software\\Velnor\\zelvik", "machineID", "kept");
    const std::string before = testsupport::ReadFileBytes(dir_ / "machine.hive");
    // The hive's bytes are taken before the marker appears and compared at the end, showing that
    // no refused call touched the file.
    MakeMachineReadOnly();

    RegistryKey key = nullptr;
    // A write-capable mask is refused even on an existing key. Creating a missing key is refused
    // even with read access, because it would have to write.
    EXPECT_EQ(RegistryCreateKey(RegistryLocalMachine(), "Software\\Velnor\\zelvik", 0x2001F, &key, nullptr),
              winerr::kAccessDenied);
    EXPECT_EQ(RegistryCreateKey(RegistryLocalMachine(), "Software\\Other", regaccess::kRead, &key, nullptr),
              winerr::kAccessDenied);
    ASSERT_EQ(RegistryCreateKey(RegistryLocalMachine(), "Software\\Velnor\\zelvik", regaccess::kRead, &key, nullptr), 0u);
    RegistryCloseKey(key);
    EXPECT_EQ(Read(RegistryLocalMachine(), "Software\\Velnor\\zelvik", "machineID"), "kept");
    EXPECT_EQ(RegistryDeleteTree(RegistryLocalMachine(), "Software"), winerr::kAccessDenied);
    // Writing a value straight into the machine root handle is refused too.
    EXPECT_EQ(RegistrySetString(RegistryLocalMachine(), "x", "y"), winerr::kAccessDenied);
    // New classes keys would go to the machine's classes: refused too. The user's hive still works.
    EXPECT_EQ(RegistryCreateKey(RegistryClassesRoot(), "zelvik", regaccess::kAllAccess, &key, nullptr),
              winerr::kAccessDenied);
    Put(RegistryCurrentUser(), "Software\\Classes\\zelvik", "", "per user");
    EXPECT_EQ(Read(RegistryClassesRoot(), "zelvik", ""), "per user");
    EXPECT_EQ(testsupport::ReadFileBytes(dir_ / "machine.hive"), before);
}

TEST_F(RegistryTest, UnwritableFolderMakesTheMachineHiveReadOnly) {
    if (testsupport::RunsAsRoot()) {
        // Root could write into the 0555 folder anyway, so the test reruns itself without
        // privileges and takes that run's result.
        EXPECT_EQ(testsupport::RerunUnprivileged(), 0);  // root may write anywhere
        return;
    }
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0555));
    RegistryKey key = nullptr;
    EXPECT_EQ(RegistryCreateKey(RegistryLocalMachine(), "Software", 0x2001F, &key, nullptr), winerr::kAccessDenied);
    // Write permission is restored so the temporary folder and its contents can be removed
    // afterwards.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
}

TEST_F(RegistryTest, ValuesAndNamesWithAnyBytesSurviveTheFile) {
    // The value name holds a space, a backslash, a percent sign, a newline and a byte above 127:
    // nine bytes in all.
    const std::string odd = std::string("na me\\%\n\xE9", 9);
    RegistryKey key = nullptr;
    ASSERT_EQ(RegistryCreateKey(RegistryCurrentUser(), "K ey%\xFC", regaccess::kAllAccess, &key, nullptr), 0u);
    const std::string data("\0\x01\xFF\n", 4);
    ASSERT_EQ(RegistrySetValue(key, odd, regtype::kBinary, data.data(), 4), 0u);
    // An empty string value stored from a null pointer with length 0 reads back with size 0, with
    // no terminator added.
    ASSERT_EQ(RegistrySetValue(key, "empty", regtype::kString, nullptr, 0), 0u);
    RegistryCloseKey(key);
    // Only the ASCII letters change case here; byte 0xFC is the same in both spellings.
    ASSERT_EQ(RegistryOpenKey(RegistryCurrentUser(), "k EY%\xFC", regaccess::kRead, &key), 0u);
    char buffer[8];
    uint32_t size = sizeof buffer, type = 0;
    ASSERT_EQ(RegistryQueryValue(key, odd, &type, buffer, &size), 0u);
    EXPECT_EQ(std::string(buffer, size), data);
    EXPECT_EQ(type, regtype::kBinary);
    size = sizeof buffer;
    EXPECT_EQ(RegistryQueryValue(key, "empty", &type, buffer, &size), 0u);
    EXPECT_EQ(size, 0u);
    RegistryCloseKey(key);
    EXPECT_EQ(SubKeys(RegistryCurrentUser(), ""), std::vector<std::string>{"K ey%\xFC"});
}

// A hive written by hand may name a key twice and a value twice (in any case): the later line
// replaces the value in the place where its name came first.
TEST_F(RegistryTest, RepeatedKeysAndValuesInTheFileKeepTheFirstPlaceAndTheLastData) {
    // Each "K" line names a key and each "V" line adds a value to the key above it. "K a" names A
    // again in another case.
    testsupport::WriteFileBytes(dir_ / "user.hive",
                                "VELNOR-REGISTRY 1\n"
                                "K \n"
                                "K A\n"
                                "V 1 6100 one\n"
                                "V 1 6200 two\n"
                                "K B\n"
                                "V 1 7800 one\n"
                                "K a\n"
                                "V 1 6300 ONE\n"
                                "V 1 6400 three\n");
    RegistryKey key = nullptr;
    ASSERT_EQ(RegistryOpenKey(RegistryCurrentUser(), "A", regaccess::kRead, &key), 0u);
    std::vector<std::pair<std::string, std::string>> values;
    std::string name;
    for (uint32_t i = 0; RegistryEnumValue(key, i, &name, nullptr) == 0; ++i) {
        std::string text;
        EXPECT_EQ(RegistryGetString(key, name, &text), 0u);
        values.emplace_back(name, text);
    }
    RegistryCloseKey(key);
    // The later "ONE" line replaced the first "one" in its first place, taking both its spelling
    // and its data, and "three" is new, so it comes last.
    const std::vector<std::pair<std::string, std::string>> expected = {{"ONE", "c"}, {"two", "b"}, {"three", "d"}};
    EXPECT_EQ(values, expected);
    // B's "one" is separate from A's, because a value belongs to the key line above it.
    EXPECT_EQ(Read(RegistryCurrentUser(), "B", "one"), "x");
}

namespace {

// "a\\a\\...": depth parts.
std::string NestedPath(size_t depth) {
    // NestedPath(3) gives "a\a\a", and depth 0 or 1 both give "a".
    std::string path = "a";
    for (size_t i = 1; i < depth; ++i) path += "\\a";
    return path;
}

// A hive file holding one key nested depth deep, with the string value "deep" = "d".
std::string NestedHive(size_t depth) { return "VELNOR-REGISTRY 1\nK " + NestedPath(depth) + "\nV 1 6400 deep\n"; }

}  // namespace

// A hive with one key nested 200,000 deep (400 KB) is damaged, in the user's place as in the
// machine's: every call on it answers so, nothing is written over it.
TEST_F(RegistryTest, AHiveNestedFarDeeperThanTheLimitIsDamaged) {
    // The key lies far past kMaxKeyDepth. Each pass removes both hives first so that only the
    // named one is damaged.
    const std::string deep = NestedHive(200'000);
    for (const char* file : {"user.hive", "machine.hive"}) {
        SCOPED_TRACE(file);
        std::filesystem::remove(dir_ / "user.hive");
        std::filesystem::remove(dir_ / "machine.hive");
        testsupport::WriteFileBytes(dir_ / file, deep);
        const bool user = std::string(file) == "user.hive";
        RegistryKey root = user ? RegistryCurrentUser() : RegistryLocalMachine();
        RegistryKey key = nullptr;
        EXPECT_EQ(RegistryOpenKey(root, "a", regaccess::kRead, &key), regerr::kBadDatabase);
        // The classes root reads both hives, so a damaged hive of either kind makes it fail.
        EXPECT_EQ(RegistryOpenKey(RegistryClassesRoot(), "CLSID", regaccess::kRead, &key), regerr::kBadDatabase);
        EXPECT_EQ(RegistryCreateKey(root, "Software\\Velnor", regaccess::kAllAccess, &key, nullptr),
                  regerr::kBadDatabase);
        EXPECT_EQ(RegistryDeleteTree(root, "a"), regerr::kBadDatabase);
        std::string name;
        EXPECT_EQ(RegistryEnumKey(root, 0, &name), regerr::kBadDatabase);
        // The damaged file keeps its bytes, because no call rewrites or truncates it.
        EXPECT_EQ(testsupport::ReadFileBytes(dir_ / file), deep);
    }
}

// Keys nest up to the limit, in a hive file as through the calls; one level more is a damaged
// file, and a key that deep is not created.
TEST_F(RegistryTest, KeysNestUpToTheLimit) {
    testsupport::WriteFileBytes(dir_ / "user.hive", NestedHive(kMaxKeyDepth));
    EXPECT_EQ(Read(RegistryCurrentUser(), NestedPath(kMaxKeyDepth), "deep"), "d");
    testsupport::WriteFileBytes(dir_ / "user.hive", NestedHive(kMaxKeyDepth + 1));
    RegistryKey key = nullptr;
    // One level past the limit makes the whole file damaged, even for a key near the top.
    EXPECT_EQ(RegistryOpenKey(RegistryCurrentUser(), "a", regaccess::kRead, &key), regerr::kBadDatabase);

    std::filesystem::remove(dir_ / "user.hive");
    // Through the calls, a too-deep path is a bad path name, and the refused create leaves no
    // user.hive behind.
    EXPECT_EQ(RegistryCreateKey(RegistryCurrentUser(), NestedPath(kMaxKeyDepth + 1), regaccess::kAllAccess, &key,
                                nullptr),
              winerr::kBadPathName);
    EXPECT_FALSE(testsupport::PathExists(dir_ / "user.hive"));
    Put(RegistryCurrentUser(), NestedPath(kMaxKeyDepth), "deep", "user");
    EXPECT_EQ(Read(RegistryCurrentUser(), NestedPath(kMaxKeyDepth), "deep"), "user");
    // The classes root's keys lie two levels down, below Software\Classes.
    EXPECT_EQ(RegistryCreateKey(RegistryClassesRoot(), NestedPath(kMaxKeyDepth - 1), regaccess::kAllAccess, &key,
                                nullptr),
              winerr::kBadPathName);
    // Two levels below the limit fits. With no Software\Classes in the user's hive, the key goes
    // to the machine's classes.
    Put(RegistryClassesRoot(), NestedPath(kMaxKeyDepth - 2), "deep", "classes");
    EXPECT_EQ(Read(RegistryLocalMachine(), "Software\\Classes\\" + NestedPath(kMaxKeyDepth - 2), "deep"), "classes");
    EXPECT_EQ(RegistryDeleteTree(RegistryCurrentUser(), "a"), 0u);
    // The classes key went to the machine hive, so deleting "a" leaves the user's root empty.
    EXPECT_EQ(SubKeys(RegistryCurrentUser(), ""), std::vector<std::string>{});
}

namespace {

// Runs body in a child process; returns its exit code.
template <typename Body>
pid_t Spawn(Body body) {
    // The child runs body and leaves through _exit, so it skips exit handlers and static
    // destructors inherited from the test process.
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

int Wait(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A failed wait or a child ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
    constexpr int kKeys = 40;
    auto writer = [](const char* prefix) {
        return [prefix]() {
            for (int i = 0; i < kKeys; ++i) {
                RegistryKey key = nullptr;
                const std::string path = std::string("Software\\") + prefix + std::to_string(i);
                // Distinct exit codes tell which call failed in the child.
                if (RegistryCreateKey(RegistryCurrentUser(), path, regaccess::kAllAccess, &key, nullptr) != 0) return 1;
                if (RegistrySetDword(key, "n", static_cast<uint32_t>(i)) != 0) return 2;
                RegistryCloseKey(key);
            }
            return 0;
        };
    };
    const pid_t a = Spawn(writer("a"));
    const pid_t b = Spawn(writer("b"));
    ASSERT_EQ(Wait(a), 0);
    ASSERT_EQ(Wait(b), 0);
    // 80 sub-keys means neither process's save dropped keys the other had written.
    EXPECT_EQ(SubKeys(RegistryCurrentUser(), "Software").size(), 2u * kKeys);
    for (const char* prefix : {"a", "b"}) {
        for (int i = 0; i < kKeys; ++i) {
            RegistryKey key = nullptr;
            ASSERT_EQ(RegistryOpenKey(RegistryCurrentUser(), std::string("Software\\") + prefix + std::to_string(i),
                                      regaccess::kRead, &key), 0u);
            uint32_t n = 99;
            EXPECT_EQ(RegistryGetDword(key, "n", &n), 0u);
            EXPECT_EQ(n, static_cast<uint32_t>(i));
            RegistryCloseKey(key);
        }
    }
}

TEST_F(RegistryTest, ReaderNeverSeesAHalfWrittenHive) {
    // 200,000 copies of one letter make a partial or mixed write show as a wrong size or a second
    // letter.
    Put(RegistryCurrentUser(), "Software\\Big", "v", std::string(200000, 'a'));
    const pid_t writer = Spawn([]() {
        RegistryKey key = nullptr;
        if (RegistryOpenKey(RegistryCurrentUser(), "Software\\Big", regaccess::kAllAccess, &key) != 0) return 1;
        for (int i = 0; i < 30; ++i)
            if (RegistrySetString(key, "v", std::string(200000, static_cast<char>('a' + i % 26))) != 0) return 2;
        RegistryCloseKey(key);
        return 0;
    });
    int reads = 0;
    for (;;) {
        const std::string value = Read(RegistryCurrentUser(), "Software\\Big", "v");
        ASSERT_EQ(value.size(), 200000u) << value.substr(0, 40);
        // Each read must be a single letter throughout, whichever value the writer had reached.
        ASSERT_EQ(value.find_first_not_of(value[0]), std::string::npos);
        ++reads;
        int status = 0;
        // WNOHANG lets reading go on until the writer exits, and one read always happens before
        // the first check.
        if (waitpid(writer, &status, WNOHANG) == writer) {
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_EQ(WEXITSTATUS(status), 0);
            break;
        }
    }
    EXPECT_GT(reads, 0);
    // The last write used i = 29, and 'a' + 29 % 26 is 'a' + 3, so the value ends as 200,000 'd's.
    EXPECT_EQ(Read(RegistryCurrentUser(), "Software\\Big", "v"), std::string(200000, static_cast<char>('a' + 29 % 26)));
}

TEST(RegistryLocation, DefaultFoldersWithoutTheOverride) {
    TempDir home;
    // With the override and XDG_CONFIG_HOME both unset, the user hive goes below HOME/.config.
    ScopedEnv dir("VELNOR_REGISTRY_DIR", std::nullopt);
    ScopedEnv h("HOME", home.path());
    ScopedEnv c("XDG_CONFIG_HOME", std::nullopt);
    RegistryKey key = nullptr;
    ASSERT_EQ(RegistryCreateKey(RegistryCurrentUser(), "Software\\Velnor", regaccess::kAllAccess, &key, nullptr), 0u);
    RegistryCloseKey(key);
    EXPECT_TRUE(testsupport::PathExists(home / ".config/velnor/registry/user.hive"));
}
