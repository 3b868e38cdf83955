#pragma once
// Stand-in for the class library's registrar: registration tables (keys and string values with
// %NAME% replacements and the NoRemove and ForceRemove key rules) written to and removed from the
// registry, machine-wide or per user; and the entries that a type-library registration records.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mcom/hresult.h"
#include "platform/mcom/type_info.h"

namespace mcom {

enum class RegistryHive { kLocalMachine, kCurrentUser };

// What the registrar needs of the registry. Paths are keys below the hive joined with '\';
// 8-bit text as the registry's "A" functions take it. Results are Windows error numbers:
// 0 on success, 2 (ERROR_FILE_NOT_FOUND) when a key or value to delete is missing.
class RegistryWriter {
public:
    virtual ~RegistryWriter() = default;
    // Creates the key and any missing parents.
    virtual uint32_t CreateKey(RegistryHive hive, std::string_view path) = 0;
    // Sets a string value (an empty name is the key's default value); the key must exist.
    virtual uint32_t SetString(RegistryHive hive, std::string_view path, std::string_view name,
                               std::string_view value) = 0;
    virtual uint32_t DeleteValue(RegistryHive hive, std::string_view path, std::string_view name) = 0;
    // Deletes the key with everything below it.
    virtual uint32_t DeleteTree(RegistryHive hive, std::string_view path) = 0;
    virtual bool HasSubkeys(RegistryHive hive, std::string_view path) = 0;
};

// Machine-wide registrations go to HKEY_LOCAL_MACHINE\Software\Classes (what HKEY_CLASSES_ROOT
// writes reach), per-user ones to HKEY_CURRENT_USER\Software\Classes.
enum class RegistrationScope { kMachine, kUser };

enum class KeyRule : uint8_t {
    kNone,         // written by registration, removed with all below it by unregistration
    kNoRemove,     // never removed; unregistration only descends into it
    kForceRemove,  // removed with all below it before registration writes it
};

// One row of a registration table: a key below the classes root, its rule, and optionally one
// string value. Keys, value names and data may hold %NAME% replacements ("%%" is a '%').
// A key that no row names itself (a parent of named keys only) is left in place.
struct RegistryRow {
    std::string_view key;
    KeyRule rule = KeyRule::kNone;
    bool setsValue = false;
    std::string_view valueName;  // empty: the default value
    std::string_view data;
};

constexpr RegistryRow KeyRow(std::string_view key, KeyRule rule = KeyRule::kNone) { return {key, rule, false, {}, {}}; }
constexpr RegistryRow ValueRow(std::string_view key, std::string_view name, std::string_view data,
                               KeyRule rule = KeyRule::kNone) {
    return {key, rule, true, name, data};
}
constexpr RegistryRow DefaultRow(std::string_view key, std::string_view data, KeyRule rule = KeyRule::kNone) {
    return {key, rule, true, {}, data};
}

struct Replacement {
    std::string name;  // compared without regard to ASCII case
    std::string value;
};

class Registrar {
public:
    Registrar(RegistryWriter& registry, RegistrationScope scope) : registry_(registry), scope_(scope) {}

    // Writes the rows in table order. A replacement that is not defined, or a malformed key,
    // gives E_INVALIDARG before anything is written; a registry failure its HRESULT (the rows
    // before it stay written).
    HRESULT Register(std::span<const RegistryRow> table, std::span<const Replacement> replacements);
    // Removes what the rows wrote, keeping NoRemove keys and keys no row names; missing keys and
    // values are no failure. Goes on after a failure and returns the first one.
    HRESULT Unregister(std::span<const RegistryRow> table, std::span<const Replacement> replacements);

    // The type library's entries: TypeLib\{LIBID}\<major.minor> with FLAGS, <lcid>\win32 (the
    // module's path) and HELPDIR; Interface\{IID} with the proxy-stub class of Automation and the
    // library for every oleautomation or dual interface.
    HRESULT RegisterTypeLibrary(const LibraryDesc& library, std::string_view modulePath);
    // Removes them again; TypeLib\{LIBID} goes when no other version is left under it.
    HRESULT UnregisterTypeLibrary(const LibraryDesc& library);

    RegistryHive Hive() const;
    static constexpr std::string_view kClassesRoot = "Software\\Classes";

private:
    RegistryWriter& registry_;
    RegistrationScope scope_;
};

// The class that marshals Automation-compatible interfaces ({00020424-0000-0000-C000-000000000046}).
inline constexpr CLSID CLSID_AutomationProxyStub = MakeGuid("{00020424-0000-0000-C000-000000000046}");

}  // namespace mcom
