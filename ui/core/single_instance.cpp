/*
 * Lets one copy of the program own a per-user runtime folder and lets later copies ask it to show
 * itself. Claim takes an exclusive lock on a lock file and, once it holds it, replaces any
 * leftover socket with a fresh listening Unix socket. A copy that fails Claim calls
 * AskFirstToShow, which connects, sends kShowRequest and waits for a one-byte reply before the
 * timeout. The first copy calls TakeShowRequest, which accepts one connection, checks that the
 * peer is the same user and sent exactly the request within 500 ms, and returns it; Answer replies
 * and closes it.
 */
#include "ui/core/single_instance.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/runtime_dir.h"

namespace zelvikui {

namespace {

using Clock = std::chrono::steady_clock;

bool FillAddress(const std::string& path, sockaddr_un* address) {
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // sun_path needs room for the terminating zero; a path that long is refused rather than cut.
    if (path.size() >= sizeof address->sun_path) return false;
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

int Remaining(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    // A passed deadline gives 0, so poll returns at once; a negative timeout would make it wait
    // without end.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the descriptor until the deadline; false when it did not become ready.
bool WaitFor(int fd, short events, Clock::time_point end) {
    for (;;) {
        pollfd ready{fd, events, 0};
        int got = ::poll(&ready, 1, Remaining(end));
        if (got > 0) return true;
        if (got == 0) return false;
        // Interrupted by a signal, the wait is retried with the time still left.
        if (errno != EINTR) return false;
    }
}

}  // namespace

SingleInstance::SingleInstance(std::string folder) : folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() {
    // Only a copy that listens removes the socket file, so a copy that lost the claim never
    // removes the first copy's socket.
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(socketPath_.c_str());
    }
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool SingleInstance::Claim() {
    // An empty folder falls back to the runtime directory; when that is empty too, nothing can be
    // claimed.
    if (folder_.empty()) folder_ = platform::RuntimeDirectory();
    if (folder_.empty()) return false;
    socketPath_ = folder_ + "/zelvikui.sock";
    const std::string lockPath = folder_ + "/zelvikui.lock";
    // O_NOFOLLOW refuses a symbolic link at the lock path; the file itself is left in place, only
    // its lock counts.
    lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) return false;
    // LOCK_NB makes a lock held by another copy fail at once; the lock lasts while lockFd_ is open
    // and ends when the process dies.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lockFd_);
        lockFd_ = -1;
        return false;
    }
    // The lock is ours: a socket left by a copy that died is stale.
    sockaddr_un address;
    // A socket path that is too long still leaves this copy the owner; other copies just cannot
    // reach it.
    if (!FillAddress(socketPath_, &address)) return true;
    ::unlink(socketPath_.c_str());
    // Non-blocking, so accept4 in TakeShowRequest returns at once when nobody is waiting.
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ >= 0 &&
        (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 8) != 0)) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
    // Without the socket this copy still runs; a second copy then finds nobody to ask.
    return true;
}

bool SingleInstance::AskFirstToShow(std::chrono::milliseconds timeout) const {
    const auto end = Clock::now() + timeout;
    // Without a Claim, the socket path is built the same way Claim builds it.
    std::string path = socketPath_.empty() ? (folder_.empty() ? platform::RuntimeDirectory() : folder_) + "/zelvikui.sock"
                                           : socketPath_;
    sockaddr_un address;
    if (!FillAddress(path, &address)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    bool answered = false;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The non-blocking connect may report EINPROGRESS; the connection is then awaited as
    // writability until the deadline.
    if (rc == 0 || (errno == EINPROGRESS && WaitFor(fd, POLLOUT, end))) {
        const size_t length = std::strlen(kShowRequest);
        // MSG_NOSIGNAL makes a closed peer an error result instead of a SIGPIPE.
        if (::send(fd, kShowRequest, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length) &&
            WaitFor(fd, POLLIN, end)) {
            char reply = 0;
            // Any single byte counts as the answer; its value is not checked.
            answered = ::recv(fd, &reply, 1, 0) == 1;
        }
    }
    ::close(fd);
    return answered;
}

std::optional<int> SingleInstance::TakeShowRequest() const {
    if (listenFd_ < 0) return std::nullopt;
    // With no pending connection, accept4 fails at once and no request is taken.
    int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) return std::nullopt;
    // Only a process of this user can reach the private folder; a peer that sends nothing
    // within a moment is dropped so that the program never waits on it.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
        ::close(connection);
        return std::nullopt;
    }
    const std::string expected = kShowRequest;
    std::string got;
    const auto end = Clock::now() + std::chrono::milliseconds(500);
    while (got.size() < expected.size() && WaitFor(connection, POLLIN, end)) {
        char buffer[16];
        // At most the missing bytes are read, so nothing the peer sends after the request is
        // consumed.
        ssize_t n = ::recv(connection, buffer, std::min(sizeof buffer, expected.size() - got.size()), 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    if (got != expected) {
        ::close(connection);
        return std::nullopt;
    }
    return connection;
}

// The send result is ignored; "(void)!" silences an unused-result warning, and the connection is
// closed either way.
void SingleInstance::Answer(int connection) {
    const char reply = '0';
    (void)!::send(connection, &reply, 1, MSG_NOSIGNAL);
    ::close(connection);
}

}  // namespace zelvikui
