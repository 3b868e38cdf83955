#pragma once
// Stand-in for the Windows registry (RegCreateKeyExA, RegOpenKeyExA, RegQueryValueExA,
// RegSetValueExA, RegEnumKeyExA, RegEnumValueA, RegDeleteValueA, RegDeleteKeyA, SHDeleteKeyA,
// RegCloseKey). Two file-backed hives: the machine's and the user's, in one folder that
// VELNOR_REGISTRY_DIR overrides (else /var/lib/velnor/registry for the machine and
// ${XDG_CONFIG_HOME:-$HOME/.config}/velnor/registry for the user). The classes root is the
// user's Software\Classes over the machine's. Names of keys and values compare without case and
// keep the case they were written with. Every change rewrites its hive atomically (temporary file
// + rename) under an exclusive file lock, so concurrent writers lose nothing and readers never see
// half a hive. The machine hive is read-only where its folder is not writable, and always while a
// file "machine.readonly" lies in its folder (also for root). Results are Windows error numbers.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct RegistryKeyObject;
using RegistryKey = RegistryKeyObject*;

RegistryKey RegistryClassesRoot();   // HKEY_CLASSES_ROOT
RegistryKey RegistryCurrentUser();   // HKEY_CURRENT_USER
RegistryKey RegistryLocalMachine();  // HKEY_LOCAL_MACHINE

namespace regtype {
inline constexpr uint32_t kNone = 0;
inline constexpr uint32_t kString = 1;        // REG_SZ
inline constexpr uint32_t kExpandString = 2;  // REG_EXPAND_SZ
inline constexpr uint32_t kBinary = 3;        // REG_BINARY
inline constexpr uint32_t kDword = 4;         // REG_DWORD
}  // namespace regtype

namespace regaccess {
inline constexpr uint32_t kQueryValue = 0x0001;
inline constexpr uint32_t kSetValue = 0x0002;
inline constexpr uint32_t kCreateSubKey = 0x0004;
inline constexpr uint32_t kEnumerateSubKeys = 0x0008;
inline constexpr uint32_t kDelete = 0x10000;
inline constexpr uint32_t kRead = 0x20019;       // KEY_READ
inline constexpr uint32_t kWrite = 0x20006;      // KEY_WRITE
inline constexpr uint32_t kAllAccess = 0xF003F;  // KEY_ALL_ACCESS
}  // namespace regaccess

// Dispositions of RegistryCreateKey.
inline constexpr uint32_t kRegCreatedNewKey = 1;
inline constexpr uint32_t kRegOpenedExistingKey = 2;

// The deepest nesting of keys below a root (as Windows allows). A hive file nesting deeper is
// damaged (kBadDatabase); a key deeper than this is not created.
inline constexpr size_t kMaxKeyDepth = 512;

// Results beside those of platform/last_error.h (0, 2, 5, 87, 161, 234, 259).
namespace regerr {
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kBadDatabase = 1009;  // a hive file that cannot be parsed
inline constexpr uint32_t kKeyDeleted = 1018;   // the key of an open handle is gone
}  // namespace regerr

// Opens subKey below parent, creating it and the keys on its way when missing. An empty subKey
// opens parent itself again. disposition may be null.
uint32_t RegistryCreateKey(RegistryKey parent, const std::string& subKey, uint32_t access,
                           RegistryKey* result, uint32_t* disposition);
// Opens an existing key (2 when it is missing).
uint32_t RegistryOpenKey(RegistryKey parent, const std::string& subKey, uint32_t access, RegistryKey* result);
// Frees a handle; the predefined roots are never freed.
uint32_t RegistryCloseKey(RegistryKey key);

// RegQueryValueExA: with data null, only *size (and *type) are filled; a buffer smaller than the
// value gives 234 with *size set to the size needed. type and size may be null when data is null.
uint32_t RegistryQueryValue(RegistryKey key, const std::string& name, uint32_t* type, void* data, uint32_t* size);
uint32_t RegistrySetValue(RegistryKey key, const std::string& name, uint32_t type, const void* data, uint32_t size);
uint32_t RegistryDeleteValue(RegistryKey key, const std::string& name);

// The index-th sub-key or value name in a stable order; 259 past the last one.
uint32_t RegistryEnumKey(RegistryKey key, uint32_t index, std::string* name);
uint32_t RegistryEnumValue(RegistryKey key, uint32_t index, std::string* name, uint32_t* type);

// Deletes a key that has no sub-keys (5 when it has some).
uint32_t RegistryDeleteKey(RegistryKey parent, const std::string& subKey);
// Deletes a key with everything below it (SHDeleteKeyA).
uint32_t RegistryDeleteTree(RegistryKey parent, const std::string& subKey);

// Conveniences over the calls above: a REG_SZ with its terminating NUL, a REG_DWORD, and the
// reading of a string value (REG_SZ or REG_EXPAND_SZ, without the trailing NUL).
uint32_t RegistrySetString(RegistryKey key, const std::string& name, const std::string& text);
uint32_t RegistrySetDword(RegistryKey key, const std::string& name, uint32_t value);
uint32_t RegistryGetString(RegistryKey key, const std::string& name, std::string* text);
uint32_t RegistryGetDword(RegistryKey key, const std::string& name, uint32_t* value);

}  // namespace platform
