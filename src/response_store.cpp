/*
 * Makes a response's file name and stores the response text as a new file. The text is first
 * written in full and synced under a temporary part name, and only then published under fileName
 * or under the first free numbered variant. All writes go through writeCall, which tests can swap
 * for a failing one. Failures are reported through the platform's last error and a false result
 * rather than by exceptions.
 */
#include "response_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "common/exception.h"
#include "common/file.h"
#include "log/log.h"
#include "interrupted_moves.h"
#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/last_error.h"
#include "platform/text_mode.h"

namespace velnor::zelvik {

namespace {

// This adapts ::write to the WriteCall signature.
long SystemWrite(int fd, const void* data, unsigned long size) { return ::write(fd, data, size); }

// The call is atomic so that a test can swap it while another thread stores; each write loads it
// once.
std::atomic<detail::WriteCall> writeCall{&SystemWrite};

// Unique names are tried this far; a folder holding them all is not a place to store more.
constexpr int kMaxNameNumber = 100000;

std::string NumberedName(const std::string& base, int n, const std::string& extension) {
    char buffer[1024];
    // Base "r", number 2 and extension "xml" give "r.2.xml". Names longer than the buffer are cut
    // short by snprintf.
    std::snprintf(buffer, sizeof buffer, "%s.%d.%s", base.c_str(), n, extension.c_str());
    return buffer;
}

// write(2) through the call tests may replace.
ssize_t WriteThrough(int fd, const void* data, size_t size) {
    return static_cast<ssize_t>(writeCall.load()(fd, data, size));
}

}  // namespace

std::string ResponseFileName(const std::string& responseName) {
    if (responseName.find('\0') != std::string::npos) return "";
    const std::size_t separator = responseName.find_last_of("/\\");
    const std::string last = separator == std::string::npos ? responseName : responseName.substr(separator + 1);
    // "dir/" leaves an empty last part, and "." and ".." name no file, so all three give "".
    if (last.empty() || last == "." || last == "..") return "";
    common::Path path;
    path.SetFileName(last);
    return path.GetBaseName() + ".xml";
}

bool StoreResponse(const common::Path& directory, const std::string& fileName, const std::string& text,
                   std::string* writtenName, const common::Path& workDir) {
    if (fileName.empty()) {
        // An empty name fails before anything is created.
        platform::SetLastError(platform::winerr::kInvalidName);
        return false;
    }
    try {
        common::File(directory).CreateDirectoriesBelow(workDir);
    } catch (const common::Exception& error) {
        VLOG_ERROR << "StoreResponse: " << error.DisplayText();
        return false;  // the last error holds the cause
    }
    common::Path path = directory;
    path.SetFileName(fileName);
    const std::string base = path.GetBaseName();
    const std::string extension = path.GetExtension();

    // Written whole and synced under a name no one collects, then given the first free name.
    common::Path part = directory;
    part.SetFileName(PartFileName(NewMoveTag()));
    const std::string osPart = platform::ToOsName(part.ToString());
    const platform::FileIoResult written = platform::WriteNewFile(osPart, platform::ToTextMode(text), &WriteThrough);
    if (!written) {
        platform::SetLastErrorFromErrno(written.err, platform::IoDirection::Write);
        VLOG_ERROR << "StoreResponse: writing " << path.ToString() << " failed (errno " << written.err << ")";
        return false;
    }
    // n = 0 tries fileName itself. With EEXIST the next number is tried, so up to 100000 numbered
    // names follow the plain name.
    for (int n = 0;; ++n) {
        if (n > kMaxNameNumber) {
            ::unlink(osPart.c_str());
            platform::SetLastError(platform::winerr::kCannotMake);
            return false;
        }
        if (n > 0) path.SetFileName(NumberedName(base, n, extension));
        const int err = platform::PublishNewFile(osPart, platform::ToOsName(path.ToString()));
        if (err == 0) break;
        if (err != EEXIST) {
            ::unlink(osPart.c_str());
            platform::SetLastErrorFromErrno(err, platform::IoDirection::Write);
            VLOG_ERROR << "StoreResponse: naming " << path.ToString() << " failed (errno " << err << ")";
            return false;
        }
    }
    // On success the last error is reset, so a stale cause from earlier is not reported.
    platform::SetLastError(platform::winerr::kSuccess);
    // writtenName may be null when the caller does not need the name.
    if (writtenName) *writtenName = path.GetFileName();
    return true;
}

namespace detail {
// Null restores the real write call.
void SetResponseWriteCall(WriteCall call) { writeCall.store(call ? call : &SystemWrite); }
}  // namespace detail

}  // namespace velnor::zelvik
