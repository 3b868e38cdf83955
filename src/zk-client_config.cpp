/*
 * Supplies what identifies this installation. The version strings come from the three kVersion
 * constants through one format helper, the system description from the OS display string, and
 * error texts from the platform. The machine identifier is read from the registry, created as a
 * random lowercase UUID when absent, and cached once per process.
 */
#include "zk-client_config.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <uuid/uuid.h>

#include "common/os_display.h"
#include "log/log.h"
#include "platform/last_error.h"
#include "platform/registry.h"

namespace velnor::zelvik {

namespace {
// The format receives major, minor and patch in that order; "%d.%d.%d" gives "4.2.25". Output
// longer than 63 characters is truncated.
std::string FormatVersion(const char* format) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, kVersionMajor, kVersionMinor, kVersionPatch);
    return buffer;
}

constexpr const char* kMachineKey = "Software\\Velnor\\zelvik";
constexpr const char* kMachineValue = "machineID";
}  // namespace

std::string GetBuildId() { return "201505201"; }
std::string GetVersion() { return FormatVersion("%d.%d.%d"); }
std::string GetProductVersion() { return FormatVersion("Zelvik Dorvan V %d.%d.%d"); }
std::string GetOsVersion() { return GetOSDisplayString(); }
// For example "Zelvik Dorvan V 4.2.25 / " followed by the OS display string.
std::string GetLibVersion() { return GetProductVersion() + " / " + GetOsVersion(); }

std::string FormatSystemError(int code) { return platform::SystemErrorText(static_cast<uint32_t>(code)); }

// A value is accepted only when the query succeeds with a non-zero size. strnlen stops at the
// first NUL within size, so a stored terminator is not part of the result.
std::string detail::ReadOrCreateMachineId() {
    using namespace platform;
    RegistryKey key = nullptr;
    if (RegistryCreateKey(RegistryLocalMachine(), kMachineKey, regaccess::kRead, &key, nullptr) == 0) {
        char buffer[64];
        uint32_t size = sizeof buffer;
        uint32_t type = 0;
        const uint32_t result = RegistryQueryValue(key, kMachineValue, &type, buffer, &size);
        RegistryCloseKey(key);
        if (result == 0 && size > 0) return std::string(buffer, strnlen(buffer, size));
    }
    key = nullptr;
    constexpr uint32_t kReadSetCreate = 0x2001F;
    if (RegistryCreateKey(RegistryLocalMachine(), kMachineKey, kReadSetCreate, &key, nullptr) != 0)
        return kMachineIdFallback;
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_lower(uuid, text);
    // 37 bytes store the 36 UUID characters plus their terminating NUL.
    RegistrySetValue(key, kMachineValue, regtype::kString, text, 37);
    RegistryCloseKey(key);
    return text;
}

std::string GetMachineId() {
    static std::once_flag once;
    static std::string machineId;
    // call_once makes concurrent first callers wait for a single lookup. Whatever it returns, the
    // fallback included, is kept for the rest of the process.
    std::call_once(once, [] { machineId = detail::ReadOrCreateMachineId(); });
    return machineId;
}

}  // namespace velnor::zelvik
