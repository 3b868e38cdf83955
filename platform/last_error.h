#pragma once
// Stand-in for the thread's Windows "last error" (GetLastError/SetLastError) and the system's
// English error texts (FormatMessage).
#include <cstdint>
#include <string>

namespace platform {

// Windows error numbers the system uses.
namespace winerr {
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kTooManyOpenFiles = 4;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kNotEnoughMemory = 8;
inline constexpr uint32_t kInvalidDrive = 15;
inline constexpr uint32_t kWriteProtect = 19;
inline constexpr uint32_t kNotReady = 21;
inline constexpr uint32_t kWriteFault = 29;
inline constexpr uint32_t kReadFault = 30;
inline constexpr uint32_t kGenFailure = 31;
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kLockViolation = 33;
inline constexpr uint32_t kHandleEof = 38;
inline constexpr uint32_t kHandleDiskFull = 39;
inline constexpr uint32_t kFileExists = 80;
inline constexpr uint32_t kCannotMake = 82;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kInvalidName = 123;
inline constexpr uint32_t kNegativeSeek = 131;
inline constexpr uint32_t kDirNotEmpty = 145;
inline constexpr uint32_t kBadPathName = 161;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kFilenameExceedRange = 206;
inline constexpr uint32_t kFileTooLarge = 223;
inline constexpr uint32_t kMoreData = 234;
inline constexpr uint32_t kNoMoreItems = 259;
inline constexpr uint32_t kDirectory = 267;
inline constexpr uint32_t kCantResolveFilename = 1921;
}  // namespace winerr

// Which way the failing call moved data; EIO maps to a write or a read fault by it.
enum class IoDirection { None, Read, Write };

uint32_t GetLastError();
void SetLastError(uint32_t code);

// The Windows error number for an errno value.
uint32_t WinErrorFromErrno(int err, IoDirection direction = IoDirection::None);
// Sets the last error from errno (or the given value) at a failing call; returns the number.
uint32_t SetLastErrorFromErrno(int err, IoDirection direction = IoDirection::None);

// The system's English text for a Windows error number, ending in CR LF; "" when it has none.
std::string SystemErrorText(uint32_t code);

}  // namespace platform
