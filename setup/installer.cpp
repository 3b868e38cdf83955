/*
 * Keeps installer sessions as property maps in one process-wide table keyed by handle and guarded
 * by one mutex, and serves the C property calls from it. The host opens a session with parsed
 * properties, the custom action reads and writes them, and the host reads them back before closing
 * it. Related products are stored as values under a registry key named by the upgrade code. Both
 * the upgrade code and each product code must be GUIDs in braces.
 */
#include "installer.h"

#include <cctype>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/last_error.h"
#include "platform/registry.h"

namespace {

std::mutex gMutex;
std::map<MSIHANDLE, std::map<std::string, std::string>> gSessions;
// Handles start at 1 and only grow, so a closed handle is never reused and then answers invalid
// handle.
MSIHANDLE gNextHandle = 1;

// Characters of "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", without the NUL.
constexpr size_t kBracedGuidLength = 38;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", all of the text (a NUL inside is no GUID).
bool IsBracedGuid(std::string_view text) {
    // Reading index 37 is within range only because the size was checked first.
    if (text.size() != kBracedGuidLength || text[0] != '{' || text[37] != '}') return false;
    for (int i = 1; i < 37; ++i) {
        // Layout: '{' at 0, 8 hex digits, then a dash at 9, 4 hex, a dash at 14, 4 hex, a dash at
        // 19, 4 hex, a dash at 24, 12 hex digits from 25 to 36.
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (dash ? c != '-' : !std::isxdigit(c)) return false;
    }
    return true;
}

}  // namespace

extern "C" {

uint32_t MsiGetPropertyA(MSIHANDLE session, const char* name, char* value, uint32_t* count) {
    if (name == nullptr || (value != nullptr && count == nullptr)) return platform::winerr::kInvalidParameter;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        auto found = gSessions.find(session);
        if (found == gSessions.end()) return platform::regerr::kInvalidHandle;
        auto property = found->second.find(name);
        // A name that is not set leaves text empty, so it reads as "".
        if (property != found->second.end()) text = property->second;
    }
    // The value is copied under the lock, so the buffer work below runs without holding it.
    if (count == nullptr) return platform::winerr::kSuccess;
    // The caller's size is kept before *count is overwritten with the length.
    const uint32_t size = *count;
    *count = static_cast<uint32_t>(text.size());
    if (value == nullptr) return platform::winerr::kSuccess;
    // The NUL needs one more place. For "ABCDE", size 6 takes it all; size 5 gets "ABCD" plus NUL
    // and more data; size 0 gets nothing written.
    if (size <= text.size()) {
        if (size > 0) {
            std::memcpy(value, text.data(), size - 1);
            value[size - 1] = '\0';
        }
        return platform::winerr::kMoreData;
    }
    std::memcpy(value, text.c_str(), text.size() + 1);
    return platform::winerr::kSuccess;
}

uint32_t MsiSetPropertyA(MSIHANDLE session, const char* name, const char* value) {
    if (name == nullptr || *name == '\0') return platform::winerr::kInvalidParameter;
    std::lock_guard<std::mutex> lock(gMutex);
    auto found = gSessions.find(session);
    if (found == gSessions.end()) return platform::regerr::kInvalidHandle;
    // Erasing a name that is not set does nothing and still succeeds.
    if (value == nullptr || *value == '\0') {
        found->second.erase(name);
    } else {
        found->second[name] = value;
    }
    return platform::winerr::kSuccess;
}

uint32_t MsiEnumRelatedProductsA(const char* upgradeCode, uint32_t reserved, uint32_t index, char* productCode) {
    // The string_view made from upgradeCode ends at its first NUL, so a shorter text fails the
    // length check.
    if (reserved != 0 || productCode == nullptr || upgradeCode == nullptr || !IsBracedGuid(upgradeCode))
        return platform::winerr::kInvalidParameter;
    platform::RegistryKey key = nullptr;
    const std::string path = std::string(installer::kUpgradeCodesKey) + "\\" + upgradeCode;
    const uint32_t opened = platform::RegistryOpenKey(platform::RegistryLocalMachine(), path,
                                                      platform::regaccess::kRead, &key);
    // A missing key means no related products, the same answer as an index past the last.
    if (opened == platform::winerr::kFileNotFound) return platform::winerr::kNoMoreItems;
    if (opened != platform::winerr::kSuccess) return installer::kBadConfiguration;
    std::string name;
    uint32_t type = 0;
    const uint32_t found = platform::RegistryEnumValue(key, index, &name, &type);
    // The key is closed before the result is judged, so neither path leaves it open.
    platform::RegistryCloseKey(key);
    if (found == platform::winerr::kNoMoreItems) return platform::winerr::kNoMoreItems;
    // The stored name, all of it, must be a product code: the buffer holds 38 characters and NUL.
    if (found != platform::winerr::kSuccess || !IsBracedGuid(name)) return installer::kBadConfiguration;
    // 38 characters plus the NUL at 38 require a caller buffer of at least 39 bytes.
    std::memcpy(productCode, name.data(), kBracedGuidLength);
    productCode[kBracedGuidLength] = '\0';
    return platform::winerr::kSuccess;
}

}  // extern "C"

namespace installer {

MSIHANDLE OpenSession(std::map<std::string, std::string> properties) {
    std::lock_guard<std::mutex> lock(gMutex);
    const MSIHANDLE handle = gNextHandle++;
    gSessions[handle] = std::move(properties);
    return handle;
}

void CloseSession(MSIHANDLE session) {
    std::lock_guard<std::mutex> lock(gMutex);
    gSessions.erase(session);
}

std::map<std::string, std::string> SessionProperties(MSIHANDLE session) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto found = gSessions.find(session);
    // Returns a copy, so the host may read it after CloseSession; an unknown handle gives an empty
    // map.
    return found == gSessions.end() ? std::map<std::string, std::string>{} : found->second;
}

bool ParsePropertyFile(const std::string& text, std::map<std::string, std::string>* properties,
                       std::string* error) {
    size_t start = 0;
    int lineNumber = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        // After the last line start passes the end, so a trailing newline adds no empty line.
        start = end + 1;
        ++lineNumber;
        // A CR before the LF is dropped, so CR LF files parse like LF ones.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const size_t equals = line.find('=');
        // An empty value ("NAME=") is allowed, and a later line with the same name overwrites the
        // earlier one.
        if (equals == std::string::npos || equals == 0) {
            *error = "line " + std::to_string(lineNumber) + ": expected NAME=value";
            return false;
        }
        (*properties)[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return true;
}

uint32_t RegisterRelatedProduct(const std::string& upgradeCode, const std::string& productCode) {
    if (!IsBracedGuid(upgradeCode) || !IsBracedGuid(productCode)) return platform::winerr::kInvalidParameter;
    platform::RegistryKey key = nullptr;
    const uint32_t created = platform::RegistryCreateKey(platform::RegistryLocalMachine(),
                                                         std::string(kUpgradeCodesKey) + "\\" + upgradeCode,
                                                         platform::regaccess::kAllAccess, &key, nullptr);
    // A create failure is returned unchanged as the registry's code.
    if (created != platform::winerr::kSuccess) return created;
    // The product code is the value's name; its data is empty.
    const uint32_t set = platform::RegistrySetString(key, productCode, "");
    platform::RegistryCloseKey(key);
    return set;
}

}  // namespace installer
