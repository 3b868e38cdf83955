#pragma once
// Stand-in for the Windows Installer calls that custom actions use (msi.dll): property read and
// write on an installer session, and the enumeration of installed related products. Sessions are
// opened from a file of "NAME=value" lines by the host program; related products are read from the
// registry stand-in (machine hive), "Software\Velnor\Installer\UpgradeCodes\{upgrade code}", one
// value per installed product, named by its product code.
#include <cstdint>
#include <map>
#include <string>

extern "C" {

typedef uint32_t MSIHANDLE;

// MsiGetPropertyA: *count holds the buffer's size in characters (NUL included) and receives the
// value's length (NUL excluded). A buffer too small gets as much as fits, NUL-terminated, and the
// answer 234 (more data); a null buffer only measures. An unset property reads as "".
uint32_t MsiGetPropertyA(MSIHANDLE session, const char* name, char* value, uint32_t* count);
// MsiSetPropertyA: a null or empty value removes the property.
uint32_t MsiSetPropertyA(MSIHANDLE session, const char* name, const char* value);
// MsiEnumRelatedProductsA: the index-th product installed with the upgrade code, into a buffer of
// 39 characters; 259 past the last, 87 for an upgrade code that is not a GUID in braces or a
// reserved value other than 0, 1610 for an installer database that cannot be read.
uint32_t MsiEnumRelatedProductsA(const char* upgradeCode, uint32_t reserved, uint32_t index, char* productCode);

}  // extern "C"

namespace installer {

inline constexpr uint32_t kBadConfiguration = 1610;  // ERROR_BAD_CONFIGURATION
inline constexpr const char* kUpgradeCodesKey = "Software\\Velnor\\Installer\\UpgradeCodes";

// Host side of a session, not part of the installer's custom-action interface.
MSIHANDLE OpenSession(std::map<std::string, std::string> properties);
void CloseSession(MSIHANDLE session);
std::map<std::string, std::string> SessionProperties(MSIHANDLE session);

// Reads "NAME=value" lines (blank lines and lines starting with '#' skipped); false with a message
// for a line without '=' or an empty name.
bool ParsePropertyFile(const std::string& text, std::map<std::string, std::string>* properties,
                       std::string* error);

// Records an installed product for an upgrade code, as an installation would.
uint32_t RegisterRelatedProduct(const std::string& upgradeCode, const std::string& productCode);

}  // namespace installer
