#include "response_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "common/exception.h"
#include "common/file.h"
#include "log/log.h"
#include "platform/codepage.h"
#include "platform/last_error.h"
#include "platform/text_mode.h"

namespace velnor::zelvik {

namespace {

long SystemWrite(int fd, const void* data, unsigned long size) { return ::write(fd, data, size); }

std::atomic<detail::WriteCall> writeCall{&SystemWrite};

// Unique names are tried this far; a folder holding them all is not a place to store more.
constexpr int kMaxNameNumber = 100000;

std::string NumberedName(const std::string& base, int n, const std::string& extension) {
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, "%s.%d.%s", base.c_str(), n, extension.c_str());
    return buffer;
}

bool WriteAll(int fd, const std::string& bytes) {
    const detail::WriteCall call = writeCall.load();
    std::size_t done = 0;
    while (done < bytes.size()) {
        long written = call(fd, bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (written == 0) {
            errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::string ResponseFileName(const std::string& responseName) {
    if (responseName.find('\0') != std::string::npos) return "";
    const std::size_t separator = responseName.find_last_of("/\\");
    const std::string last = separator == std::string::npos ? responseName : responseName.substr(separator + 1);
    if (last.empty() || last == "." || last == "..") return "";
    common::Path path;
    path.SetFileName(last);
    return path.GetBaseName() + ".xml";
}

bool StoreResponse(const common::Path& directory, const std::string& fileName, const std::string& text,
                   std::string* writtenName) {
    if (fileName.empty()) {
        platform::SetLastError(platform::winerr::kInvalidName);
        return false;
    }
    try {
        common::File(directory).CreateDirectories();
    } catch (const common::Exception& error) {
        VLOG_ERROR << "StoreResponse: " << error.DisplayText();
        return false;  // the last error holds the cause
    }
    common::Path path = directory;
    path.SetFileName(fileName);
    const std::string base = path.GetBaseName();
    const std::string extension = path.GetExtension();

    int fd = -1;
    for (int n = 0; fd < 0; ++n) {
        if (n > kMaxNameNumber) {
            platform::SetLastError(platform::winerr::kCannotMake);
            return false;
        }
        if (n > 0) path.SetFileName(NumberedName(base, n, extension));
        fd = ::open(platform::ToOsName(path.ToString()).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            platform::SetLastErrorFromErrno(errno);
            return false;
        }
    }

    const std::string osName = platform::ToOsName(path.ToString());
    bool ok = WriteAll(fd, platform::ToTextMode(text));
    int err = ok ? 0 : errno;
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        err = errno;
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(osName.c_str());
        platform::SetLastErrorFromErrno(err, platform::IoDirection::Write);
        VLOG_ERROR << "StoreResponse: writing " << path.ToString() << " failed (errno " << err << ")";
        return false;
    }
    platform::SetLastError(platform::winerr::kSuccess);
    if (writtenName) *writtenName = path.GetFileName();
    return true;
}

namespace detail {
void SetResponseWriteCall(WriteCall call) { writeCall.store(call ? call : &SystemWrite); }
}  // namespace detail

}  // namespace velnor::zelvik
