// Installer custom actions: find an installed older product of an upgrade code, and remove the
// server's old COM registration. Only these two functions are exported (upgradeaid.map).
#include <cstdint>
#include <string>
#include <vector>

#include "installer.h"
#include "platform/last_error.h"
#include "platform/registry.h"

namespace {

constexpr const char* kOldUpgradeCodeProperty = "OLD_UPGRADE_CODE";
constexpr size_t kProductCodeBufferSize = 39;  // a GUID in braces and its NUL

// Classes-root keys of the server's old registration, deleted in this order.
constexpr const char* kOldRegistrationKeys[] = {
    "CLSID\\{A40A4257-972B-4D62-80EB-ABA22D9283CD}",
    "zelvik.1",
    "CLSID\\{DB574E81-F728-4853-8E9E-291FC4BD22A6}",
    "zelvik.Code.1",
};

// The property's text, or false when it cannot be read.
bool ReadProperty(MSIHANDLE session, const char* name, std::string* text) {
    char empty[1] = {'\0'};
    uint32_t count = 0;
    if (MsiGetPropertyA(session, name, empty, &count) != platform::winerr::kMoreData) return false;
    std::vector<char> buffer;
    try {
        buffer.assign(static_cast<size_t>(count) + 1, '\0');
    } catch (...) {
        return false;
    }
    uint32_t size = count + 1;
    if (MsiGetPropertyA(session, name, buffer.data(), &size) != platform::winerr::kSuccess) return false;
    text->assign(buffer.data(), size);
    return true;
}

}  // namespace

extern "C" {

uint32_t DeleteComRegistration(MSIHANDLE /*session*/) {
    for (const char* key : kOldRegistrationKeys) {
        platform::RegistryDeleteTree(platform::RegistryClassesRoot(), key);
    }
    return platform::winerr::kSuccess;
}

uint32_t FindOldProductCode(MSIHANDLE session) {
    std::string upgradeCode;
    if (!ReadProperty(session, kOldUpgradeCodeProperty, &upgradeCode)) return 1;
    char productCode[kProductCodeBufferSize] = {};
    const uint32_t found = MsiEnumRelatedProductsA(upgradeCode.c_str(), 0, 0, productCode);
    if (found == platform::winerr::kNoMoreItems) return platform::winerr::kSuccess;
    if (found != platform::winerr::kSuccess) return 1;
    MsiSetPropertyA(session, "WIX_UPGRADE_DETECTED", productCode);
    MsiSetPropertyA(session, "MIGRATE", productCode);
    return platform::winerr::kSuccess;
}

}  // extern "C"
