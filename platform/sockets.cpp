/*
 * Maps POSIX socket calls onto Winsock-shaped functions. Each failing call goes through
 * FailWithErrno, which converts errno to a Winsock number in a per-thread slot and returns -1. A
 * caller reads GetLastSocketError on the same thread before another failure replaces it. A
 * non-blocking connect runs OpenTcpSocket, SetNonBlocking and ConnectSocket (kInProgress), then
 * WaitSocket for Writable, then GetPendingSocketError for the outcome.
 */
#include "platform/sockets.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {
// Per thread, and written only on failure or by SetLastSocketError, so a later success leaves an
// old error in place.
thread_local int lastSocketError = 0;

int FailWithErrno() {
    lastSocketError = WsaErrorFromErrno(errno);
    return -1;
}
}  // namespace

// Several errno values share one number, for example EACCES and EPERM both give kAccessDenied. Any
// value not listed gives kGeneric.
int WsaErrorFromErrno(int err) {
    switch (err) {
    case 0: return 0;
    case EINTR: return wsaerr::kInterrupted;
    case EBADF: return wsaerr::kBadHandle;
    case EACCES:
    case EPERM: return wsaerr::kAccessDenied;
    case EFAULT: return wsaerr::kFault;
    case EINVAL: return wsaerr::kInvalidArgument;
    case EMFILE:
    case ENFILE: return wsaerr::kTooManySockets;
    case EAGAIN: return wsaerr::kWouldBlock;
    case EINPROGRESS: return wsaerr::kInProgress;
    case EALREADY: return wsaerr::kAlready;
    case ENOTSOCK: return wsaerr::kNotSocket;
    case EMSGSIZE: return wsaerr::kMessageSize;
    case EAFNOSUPPORT: return wsaerr::kAddressFamily;
    case EADDRINUSE: return wsaerr::kAddressInUse;
    case EADDRNOTAVAIL: return wsaerr::kAddressNotAvailable;
    case ENETDOWN: return wsaerr::kNetDown;
    case ENETUNREACH: return wsaerr::kNetUnreachable;
    case ECONNABORTED: return wsaerr::kConnectionAborted;
    case ECONNRESET: return wsaerr::kConnectionReset;
    case ENOBUFS:
    case ENOMEM: return wsaerr::kNoBuffers;
    case EISCONN: return wsaerr::kIsConnected;
    case ENOTCONN: return wsaerr::kNotConnected;
    case EPIPE:
    case ESHUTDOWN: return wsaerr::kShutdown;
    case ETIMEDOUT: return wsaerr::kTimedOut;
    case ECONNREFUSED: return wsaerr::kConnectionRefused;
    case EHOSTUNREACH:
    case EHOSTDOWN: return wsaerr::kHostUnreachable;
    default: return wsaerr::kGeneric;
    }
}

int GetLastSocketError() { return lastSocketError; }
void SetLastSocketError(int code) { lastSocketError = code; }

int SocketStartup() { return 0; }

SocketHandle OpenTcpSocket() {
    // SOCK_CLOEXEC keeps the handle out of programs started with exec.
    SocketHandle handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (handle < 0) {
        FailWithErrno();
        return kInvalidSocket;
    }
    return handle;
}

bool SetNonBlocking(SocketHandle socket) {
    // The current flags are read first so that O_NONBLOCK is added without dropping any other
    // flag.
    int flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) < 0) {
        FailWithErrno();
        return false;
    }
    return true;
}

int ConnectSocket(SocketHandle socket, const sockaddr_in& address) {
    // On a non-blocking socket this normally fails with EINPROGRESS, which leaves kInProgress, and
    // the result comes later through WaitSocket and SO_ERROR.
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
    return FailWithErrno();
}

int WaitSocket(SocketHandle socket, SocketEvent event, int timeoutMs, bool* inSet) {
    pollfd entry{};
    entry.fd = socket;
    entry.events = event == SocketEvent::Readable ? POLLIN : POLLOUT;
    if (inSet) *inSet = false;
    // Any negative timeout becomes -1, which makes poll wait without bound; 0 polls once and
    // returns.
    int result = ::poll(&entry, 1, timeoutMs < 0 ? -1 : timeoutMs);
    if (result < 0) return FailWithErrno();
    // POLLERR and POLLHUP count too, so a refused connect still wakes a wait for Writable. *inSet
    // stays false after a timeout.
    if (result > 0 && inSet) *inSet = (entry.revents & (entry.events | POLLERR | POLLHUP)) != 0;
    return result;
}

int GetPendingSocketError(SocketHandle socket, int* pending) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &value, &length) < 0) return FailWithErrno();
    // A pending value of 0 also sets errno to 0.
    errno = value;
    if (pending) *pending = WsaErrorFromErrno(value);
    return 0;
}

long SendSocket(SocketHandle socket, const void* data, size_t length) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE, which gives kShutdown, instead of a signal.
    ssize_t sent = ::send(socket, data, length, MSG_NOSIGNAL);
    if (sent < 0) return FailWithErrno();
    return static_cast<long>(sent);
}

long ReceiveSocket(SocketHandle socket, void* data, size_t length) {
    ssize_t received = ::recv(socket, data, length, 0);
    // Zero, the peer's orderly close, passes through as 0 and is not an error.
    if (received < 0) return FailWithErrno();
    return static_cast<long>(received);
}

void CloseSocket(SocketHandle socket) {
    // kInvalidSocket is skipped, so closing after a failed OpenTcpSocket does nothing.
    if (socket != kInvalidSocket) ::close(socket);
}

}  // namespace platform
