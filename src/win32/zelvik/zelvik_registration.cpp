/*
 * Supplies the rows that register the zelvik server in the registry and the replacements that fill
 * their placeholders. There is an AppID table and a class table. Each %NAME% in a row is one of
 * the names that RegistryReplacements returns for a given executable path.
 */
#include "src/win32/zelvik/zelvik_registration.h"

#include "platform/mcom/guid.h"
#include "src/win32/zelvik/zelvik_contract.h"

namespace velnor::zelvik {

using mcom::DefaultRow;
using mcom::KeyRow;
using mcom::KeyRule;
using mcom::ValueRow;

namespace {

// The ids are string-literal macros so that they join "CLSID\\" at compile time into constexpr key
// paths. They are undefined right after the tables so that they stay local to this file.
#define ZELVIK_APPID "{3EB85427-82DF-42C9-B6FB-8495B0071009}"
#define ZELVIK_CLSID "{A40A4257-972B-4D62-80EB-ABA22D9283CD}"

constexpr mcom::RegistryRow kAppIdRows[] = {
    KeyRow("AppID", KeyRule::kNoRemove),
    DefaultRow("AppID\\%APPID%", "zelvik"),
    ValueRow("AppID\\zelvik.exe", "AppID", "%APPID%"),
};

// "zelvik.1" is the versioned ProgID and "zelvik" the version-independent one, whose CurVer names
// "zelvik.1". With MODULETYPE set to LocalServer32, the server key gets the quoted module path and
// an apartment ThreadingModel.
constexpr mcom::RegistryRow kClassRows[] = {
    DefaultRow("zelvik.1", "%FriendlyName%"),
    DefaultRow("zelvik.1\\CLSID", ZELVIK_CLSID),
    DefaultRow("zelvik", "%FriendlyName%"),
    DefaultRow("zelvik\\CLSID", ZELVIK_CLSID),
    DefaultRow("zelvik\\CurVer", "zelvik.1"),
    KeyRow("CLSID", KeyRule::kNoRemove),
    DefaultRow("CLSID\\" ZELVIK_CLSID, "%FriendlyName%", KeyRule::kForceRemove),
    DefaultRow("CLSID\\" ZELVIK_CLSID "\\ProgID", "zelvik.1"),
    DefaultRow("CLSID\\" ZELVIK_CLSID "\\VersionIndependentProgID", "zelvik"),
    KeyRow("CLSID\\" ZELVIK_CLSID "\\Programmable", KeyRule::kForceRemove),
    DefaultRow("CLSID\\" ZELVIK_CLSID "\\%MODULETYPE%", "%MODULE%"),
    ValueRow("CLSID\\" ZELVIK_CLSID "\\%MODULETYPE%", "ThreadingModel", "apartment"),
    ValueRow("CLSID\\" ZELVIK_CLSID, "AppID", "%APPID%"),
    DefaultRow("CLSID\\" ZELVIK_CLSID "\\TypeLib", "%MODULEGUID%"),
};

#undef ZELVIK_APPID
#undef ZELVIK_CLSID

}  // namespace

std::span<const mcom::RegistryRow> AppIdRegistryTable() { return kAppIdRows; }
std::span<const mcom::RegistryRow> ClassRegistryTable() { return kClassRows; }

std::vector<mcom::Replacement> RegistryReplacements(const std::string& modulePath) {
    const std::string appId = mcom::FormatGuid(APPID_zelvik);
    // MODULE wraps the path in double quotes, so that C:\a b\zelvik.exe becomes "C:\a
    // b\zelvik.exe" as one value. Module_Raw keeps the path unquoted.
    return {
        {"APPID", appId},
        {"MODULE", "\"" + modulePath + "\""},
        {"Module_Raw", modulePath},
        {"MODULETYPE", "LocalServer32"},
        {"MODULEGUID", mcom::FormatGuid(LIBID_zelvik)},
        {"FriendlyName", std::string(kZelvikFriendlyName)},
    };
}

}  // namespace velnor::zelvik
