#pragma once
// What describes this installation: build stamp, versions, the system description, system error
// texts and the machine identifier kept in the registry.
#include <string>

namespace velnor::zelvik {

inline constexpr int kVersionMajor = 4;
inline constexpr int kVersionMinor = 2;
inline constexpr int kVersionPatch = 25;
inline constexpr const char* kMachineIdFallback = "ABCDEF00-1111-2222-3333-444444444444";

std::string GetBuildId();
std::string GetVersion();
std::string GetProductVersion();
std::string GetOsVersion();
std::string GetLibVersion();
// The system's text for a Windows error number (normally ending in CR LF); "" when it has none.
std::string FormatSystemError(int code);
// The identifier under HKEY_LOCAL_MACHINE\Software\Velnor\zelvik, value "machineID", made with a
// random UUID when missing. Read once per process; the fallback when it can be neither read nor
// stored.
std::string GetMachineId();

namespace detail {
// The lookup itself, without the per-process cache (tests).
std::string ReadOrCreateMachineId();
}  // namespace detail

}  // namespace velnor::zelvik
