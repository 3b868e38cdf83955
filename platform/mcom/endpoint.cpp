/*
 * Builds per-class socket and lock-file paths in the runtime folder and opens Unix domain sockets
 * on them. SocketPath names the socket after a hash of the CLSID text. Listen binds that path
 * while holding an exclusive lock on a ".bind" file beside it, and replaces a socket left by a
 * server that no longer answers. Connect dials the path and drops peers of another user. Lock and
 * Unlock hold a flock through an open descriptor, and closing the descriptor releases it.
 */
#include "platform/mcom/endpoint.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/mcom/runtime_folder.h"

namespace mcom::endpoint {

namespace {

bool MakeAddress(const std::string& path, sockaddr_un* address) {
    if (path.size() > kMaxSocketPath) return false;
    // Zeroing the whole struct first leaves every byte after the copied path at zero, so no
    // terminator needs copying.
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

int RawConnect(const std::string& path) {
    sockaddr_un address;
    if (!MakeAddress(path, &address)) {
        // Callers read errno as after a failed system call.
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int result;
    do {
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // The code saves errno because close may overwrite it before the caller reads it.
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

std::string ClassFileName(const CLSID& clsid) {
    // 64-bit FNV-1a of the CLSID's text: 16 characters instead of 38, so that a socket address
    // (at most 107 bytes) leaves room for a long runtime folder.
    uint64_t hash = 14695981039346656037ULL;
    for (unsigned char c : FormatGuid(clsid)) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char name[17];
    // Zero-padding makes every name exactly 16 lower-case hex digits, which with the terminator
    // fills the 17 bytes.
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    return name;
}

std::string ClassPath(const CLSID& clsid, const std::string& suffix, std::string* error) {
    std::string folder = RuntimeFolder(error);
    // An empty folder means failure, and that empty result is passed on.
    if (folder.empty()) return {};
    return folder + "/" + ClassFileName(clsid) + suffix;
}

std::string SocketPath(const CLSID& clsid, std::string* error) {
    std::string path = ClassPath(clsid, ".sock", error);
    if (path.empty()) return {};
    // This check gives a detailed message for a path that MakeAddress would otherwise reject with
    // a shorter one.
    if (path.size() > kMaxSocketPath) {
        if (error)
            *error = path + ": path too long for a socket (" + std::to_string(path.size()) + " of at most " +
                     std::to_string(kMaxSocketPath) + " bytes); choose a shorter runtime folder";
        return {};
    }
    return path;
}

bool PeerIsSameUser(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // A failed query counts as another user, so the peer is refused.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return size == sizeof credentials && credentials.uid == ::geteuid();
}

int Listen(const std::string& path, std::string* error) {
    sockaddr_un address;
    if (!MakeAddress(path, &address)) {
        *error = path + ": path too long for a socket";
        return -1;
    }
    // Two servers starting at once must not remove each other's socket.
    int bindLock = Lock(path + ".bind", 10000);
    if (bindLock < 0) {
        *error = path + ".bind: " + std::strerror(errno);
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        Unlock(bindLock);
        return -1;
    }
    // Every later failure must close the socket and release the bind lock.
    auto fail = [&](const std::string& what) {
        *error = path + ": " + what;
        ::close(fd);
        Unlock(bindLock);
        return -1;
    };
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EADDRINUSE) return fail(std::strerror(errno));
        // A socket file already exists, and a test connection tells a live server from one left
        // behind.
        int probe = RawConnect(path);
        if (probe >= 0) {
            ::close(probe);
            return fail("another server is listening");
        }
        struct stat info {};
        // lstat does not follow links, so only a real socket file is ever unlinked.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return fail("in use by a file that is no socket");
        ::unlink(path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail(std::strerror(errno));
    }
    ::chmod(path.c_str(), 0600);
    // Removes the bound socket file so that a failed listen leaves none behind.
    if (::listen(fd, 64) != 0) {
        ::unlink(path.c_str());
        return fail(std::strerror(errno));
    }
    // The lock covers bind through listen, so a second server's probe meets a listener and not a
    // half-set-up socket.
    Unlock(bindLock);
    return fd;
}

int Connect(const std::string& path) {
    int fd = RawConnect(path);
    if (fd < 0) return -1;
    if (!PeerIsSameUser(fd)) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

int Lock(const std::string& path, int timeoutMs) {
    // O_NOFOLLOW refuses a symbolic link at the path, and a new file is created with mode 0600.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // A negative timeout blocks in flock. Otherwise non-blocking tries repeat every 5 ms, so
        // 10000 ms allows about 2000 tries.
        if (::flock(fd, timeoutMs < 0 ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

void Unlock(int lockFd) {
    // Negative values from a failed Lock are ignored, so callers may pass any result back.
    if (lockFd >= 0) ::close(lockFd);
}

}  // namespace mcom::endpoint
