#pragma once
// Stand-in for the Winsock calls of the HTTP transport (WSAStartup, socket, ioctlsocket FIONBIO,
// connect, select, getsockopt SO_ERROR, send, recv, closesocket, WSAGetLastError). Waits use poll
// with a bound in milliseconds; sends never raise SIGPIPE. Failures leave a Winsock error number
// in a thread-local "last socket error", mapped from errno.
#include <cstddef>
#include <netinet/in.h>

namespace platform {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

// Winsock error numbers.
namespace wsaerr {
inline constexpr int kInterrupted = 10004;
inline constexpr int kBadHandle = 10009;
inline constexpr int kAccessDenied = 10013;
inline constexpr int kFault = 10014;
inline constexpr int kInvalidArgument = 10022;
inline constexpr int kTooManySockets = 10024;
inline constexpr int kWouldBlock = 10035;
inline constexpr int kInProgress = 10036;
inline constexpr int kAlready = 10037;
inline constexpr int kNotSocket = 10038;
inline constexpr int kMessageSize = 10040;
inline constexpr int kAddressFamily = 10047;
inline constexpr int kAddressInUse = 10048;
inline constexpr int kAddressNotAvailable = 10049;
inline constexpr int kNetDown = 10050;
inline constexpr int kNetUnreachable = 10051;
inline constexpr int kConnectionAborted = 10053;
inline constexpr int kConnectionReset = 10054;
inline constexpr int kNoBuffers = 10055;
inline constexpr int kIsConnected = 10056;
inline constexpr int kNotConnected = 10057;
inline constexpr int kShutdown = 10058;
inline constexpr int kTimedOut = 10060;
inline constexpr int kConnectionRefused = 10061;
inline constexpr int kHostUnreachable = 10065;
inline constexpr int kGeneric = 10093;  // stands for errno values without a closer match
}  // namespace wsaerr

// The Winsock error number for an errno value (0 for 0).
int WsaErrorFromErrno(int err);

int GetLastSocketError();
void SetLastSocketError(int code);

// WSAStartup: nothing to set up on Linux; 0 means ready.
int SocketStartup();

// An IPv4 stream socket (close-on-exec), or kInvalidSocket.
SocketHandle OpenTcpSocket();
bool SetNonBlocking(SocketHandle socket);
// 0 when connected, -1 otherwise; a non-blocking connect under way leaves kInProgress.
int ConnectSocket(SocketHandle socket, const sockaddr_in& address);

enum class SocketEvent { Readable, Writable };
// Waits until the socket is ready for the event or has an error or hang-up, at most timeoutMs
// (negative: no bound). Returns 1 when something happened (*inSet tells whether it concerns
// the socket), 0 when the time ran out, -1 on failure (kInterrupted after a signal).
int WaitSocket(SocketHandle socket, SocketEvent event, int timeoutMs, bool* inSet);

// getsockopt(SO_ERROR): 0 and the pending error (Winsock number, 0 for none) in *pending, or -1.
// The pending errno value is also left in errno.
int GetPendingSocketError(SocketHandle socket, int* pending);

// Bytes moved, or -1 with the last socket error set. Send never raises SIGPIPE.
long SendSocket(SocketHandle socket, const void* data, size_t length);
long ReceiveSocket(SocketHandle socket, void* data, size_t length);

void CloseSocket(SocketHandle socket);

}  // namespace platform
