#pragma once
// The test-only class that the peer program serves, shared with the tests.
#include <cstddef>
#include <string_view>

#include "platform/mcom/guid.h"

namespace peer {

inline constexpr mcom::CLSID kClsid = mcom::MakeGuid("{5B0C8E21-7A3D-4F6E-9C12-3E4D5A6B7C8D}");
inline constexpr std::string_view kProgId = "mcomtest.Server";
inline constexpr std::string_view kCurrentProgId = "mcomtest.Server.1";

// Environment of the server: where it notes its starts and ends, and how long it stays idle.
inline constexpr const char* kLogVariable = "MCOM_TEST_LOG";
inline constexpr const char* kIdleVariable = "MCOM_TEST_IDLE_MS";
// The limit of each event call into a sink, in milliseconds (none when unset).
inline constexpr const char* kSinkLimitVariable = "MCOM_TEST_SINK_LIMIT_MS";
// A file whose appearance ends the calls that block (Cancel).
inline constexpr const char* kReleaseVariable = "MCOM_TEST_RELEASE";

// An interface the server's object answers and that only the peer program knows.
inline constexpr mcom::IID kPeerOnlyIid = mcom::MakeGuid("{2F6A1C3E-8B4D-4E5F-A617-9C0D1E2F3A4B}");

// Texts just above the frame limit of 4 MiB (two bytes a code unit).
inline constexpr size_t kOversizedLength = (2u << 20) + 4096;

}  // namespace peer
