/*
 * Holds one descriptor opened for appending and tracks whether writing may go on. Open closes any
 * earlier descriptor, optionally empties the file, and records errno in openError_ and the last
 * error. Write converts LF to CR LF and loops until every byte is out; any failure clears good_
 * for good. Size and IsNamedBy ask the kernel about the descriptor held.
 */
#include "platform/text_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/last_error.h"
#include "platform/text_mode.h"

namespace platform {

bool AppendFile::Open(const std::string& name, bool truncate) {
    Close();
    fd_ = OpenAppendFile(ToOsName(name));
    if (fd_ >= 0 && truncate && ::ftruncate(fd_, 0) != 0) {
        // errno is saved because close may overwrite it, so openError_ and the last error report
        // the ftruncate failure.
        const int err = errno;
        ::close(fd_);
        fd_ = -1;
        errno = err;
    }
    if (fd_ < 0) {
        openError_ = errno;
        SetLastErrorFromErrno(openError_);
        good_ = false;
        return false;
    }
    openError_ = 0;
    good_ = true;
    return true;
}

void AppendFile::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    good_ = false;
}

bool AppendFile::Write(const std::string& text) {
    if (!IsGood()) return false;
    const std::string bytes = ToTextMode(text);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        // An interrupted write is retried from the same offset.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so ENOSPC is reported in its place.
            SetLastErrorFromErrno(n < 0 ? errno : ENOSPC, IoDirection::Write);
            good_ = false;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

int64_t AppendFile::Size() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool AppendFile::IsNamedBy(const std::string& name) const {
    struct stat open {}, named {};
    if (fd_ < 0 || ::fstat(fd_, &open) != 0) return false;
    if (::lstat(ToOsName(name).c_str(), &named) != 0) return false;
    // Same device and inode means the name still leads to the held file; lstat compares a link at
    // the name itself, not its target.
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace platform
