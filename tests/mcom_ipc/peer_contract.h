#pragma once
// The test-only class that the peer program serves, shared with the tests.
#include <string_view>

#include "platform/mcom/guid.h"

namespace peer {

inline constexpr mcom::CLSID kClsid = mcom::MakeGuid("{5B0C8E21-7A3D-4F6E-9C12-3E4D5A6B7C8D}");
inline constexpr std::string_view kProgId = "mcomtest.Server";
inline constexpr std::string_view kCurrentProgId = "mcomtest.Server.1";

// Environment of the server: where it notes its starts and ends, and how long it stays idle.
inline constexpr const char* kLogVariable = "MCOM_TEST_LOG";
inline constexpr const char* kIdleVariable = "MCOM_TEST_IDLE_MS";

}  // namespace peer
