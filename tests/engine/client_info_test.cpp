/*
 * Pins the version strings and system error texts, and checks that the machine ID is created once,
 * stored in the registry and read back, with a fixed fallback when the machine hive is read-only.
 * VELNOR_REGISTRY_DIR points the registry at a temporary folder in each test, so every run starts
 * without a stored ID.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "platform/registry.h"
#include "support/test_support.h"
#include "zk-client_config.h"

using namespace velnor::zelvik;

TEST(ClientInfo, Versions) {
    EXPECT_EQ(GetBuildId(), "201505201");
    EXPECT_EQ(GetVersion(), "4.2.25");
    EXPECT_EQ(GetProductVersion(), "Zelvik Dorvan V 4.2.25");
    EXPECT_EQ(GetLibVersion(), "Zelvik Dorvan V 4.2.25 / " + GetOsVersion());
    EXPECT_EQ(FormatSystemError(2), "The system cannot find the file specified.\r\n");
    EXPECT_EQ(FormatSystemError(0), "The operation completed successfully.\r\n");
    // An unknown error number yields an empty text rather than a placeholder message.
    EXPECT_EQ(FormatSystemError(987654), "");
}

TEST(ClientInfo, MachineIdIsMadeOnceAndKept) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv registry("VELNOR_REGISTRY_DIR", dir.path());
    const std::string first = detail::ReadOrCreateMachineId();
    // The ID must look like a random (version 4) UUID in lowercase hex: '4' opens the third group,
    // and 8, 9, a or b opens the fourth.
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << first;
    EXPECT_EQ(detail::ReadOrCreateMachineId(), first);

    platform::RegistryKey key = nullptr;
    // Opening the key directly shows the ID was stored under machineID; a result of 0 means
    // success.
    ASSERT_EQ(platform::RegistryOpenKey(platform::RegistryLocalMachine(), "SOFTWARE\\velnor\\Zelvik", platform::regaccess::kRead, &key), 0u);
    std::string stored;
    EXPECT_EQ(platform::RegistryGetString(key, "machineID", &stored), 0u);
    platform::RegistryCloseKey(key);
    EXPECT_EQ(stored, first);
}

TEST(ClientInfo, ReadOnlyMachineHiveGivesTheFallback) {
    testsupport::TempDir dir;
    testsupport::ScopedEnv registry("VELNOR_REGISTRY_DIR", dir.path());
    // With the machine.readonly marker in place no ID can be stored, and the fixed fallback is
    // returned instead.
    testsupport::WriteFileBytes(dir / "machine.readonly", "");
    EXPECT_EQ(detail::ReadOrCreateMachineId(), "ABCDEF00-1111-2222-3333-444444444444");
    // The process keeps one answer.
    EXPECT_EQ(GetMachineId(), GetMachineId());
}
