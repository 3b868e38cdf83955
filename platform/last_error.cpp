/*
 * Emulates the Windows last-error value with one thread-local number, translates errno values into
 * the Windows numbers of last_error.h, and looks up English texts in a fixed table.
 * SetLastErrorFromErrno combines the translation with storing, so a failing call can pass errno
 * straight in and the same thread reads the result later through GetLastError.
 */
#include "platform/last_error.h"

#include <cerrno>

namespace platform {

namespace {
// One value per thread, starting at 0 (success); a thread never sees another thread's error.
thread_local uint32_t lastError = 0;

struct ErrorText {
    uint32_t code;
    const char* text;
};

// Searched linearly by SystemErrorText; a code with no row here yields an empty text.
constexpr ErrorText kTexts[] = {
    {0, "The operation completed successfully."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {8, "Not enough memory resources are available to process this command."},
    {15, "The system cannot find the drive specified."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {80, "The file exists."},
    {82, "The directory or file cannot be created."},
    {87, "The parameter is incorrect."},
    {112, "There is not enough space on the disk."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {131, "An attempt was made to move the file pointer before the beginning of the file."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {1921, "The name of the file cannot be resolved by the system."},
};
}  // namespace

uint32_t GetLastError() { return lastError; }
void SetLastError(uint32_t code) { lastError = code; }

// Several errno values share one number: ENOSPC, EFBIG and EDQUOT all give 112, and EACCES and
// EPERM give 5. Any errno not listed falls to 31, so the result is always one of the winerr
// constants.
uint32_t WinErrorFromErrno(int err, IoDirection direction) {
    switch (err) {
    case 0: return winerr::kSuccess;
    case ENOENT: return winerr::kFileNotFound;
    case ENOTDIR: return winerr::kPathNotFound;
    case EACCES:
    case EPERM: return winerr::kAccessDenied;
    case EMFILE: return winerr::kTooManyOpenFiles;
    case ENOMEM: return winerr::kNotEnoughMemory;
    case EROFS: return winerr::kWriteProtect;
    case EBUSY:
    case ETXTBSY: return winerr::kSharingViolation;
    case EEXIST: return winerr::kAlreadyExists;
    case ENOSPC:
    case EFBIG:  // past the file size limit
    case EDQUOT: return winerr::kDiskFull;
    case ENAMETOOLONG: return winerr::kFilenameExceedRange;
    case ENOTEMPTY: return winerr::kDirNotEmpty;
    case EINVAL: return winerr::kInvalidParameter;
    case ELOOP: return winerr::kCantResolveFilename;
    // EIO becomes 30 only for reads; writes and IoDirection::None give 29.
    case EIO: return direction == IoDirection::Read ? winerr::kReadFault : winerr::kWriteFault;
    default: return winerr::kGenFailure;
    }
}

uint32_t SetLastErrorFromErrno(int err, IoDirection direction) {
    lastError = WinErrorFromErrno(err, direction);
    return lastError;
}

// For example, code 5 returns "Access is denied." followed by CR LF; the CR LF is appended here
// and not stored in the table.
std::string SystemErrorText(uint32_t code) {
    for (const auto& entry : kTexts)
        if (entry.code == code) return std::string(entry.text) + "\r\n";
    return "";
}

}  // namespace platform
