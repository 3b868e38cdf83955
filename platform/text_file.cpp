#include "platform/text_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/codepage.h"
#include "platform/last_error.h"
#include "platform/text_mode.h"

namespace platform {

bool AppendFile::Open(const std::string& name) {
    Close();
    fd_ = ::open(ToOsName(name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        SetLastErrorFromErrno(errno);
        good_ = false;
        return false;
    }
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
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            SetLastErrorFromErrno(n < 0 ? errno : ENOSPC, IoDirection::Write);
            good_ = false;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace platform
