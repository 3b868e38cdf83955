#pragma once
// Where the server of a class listens: a Unix domain socket named after the CLSID in the user's
// runtime folder, with lock files beside it. Both ends check that the peer runs as the same user
// (SO_PEERCRED).
#include <string>

#include "platform/mcom/guid.h"

namespace mcom::endpoint {

// The class's short name in the runtime folder: 16 hexadecimal digits derived from the CLSID.
std::string ClassFileName(const CLSID& clsid);

// "<runtime folder>/<ClassFileName><suffix>" for a lock file beside the socket, or empty with
// the reason in *error.
std::string ClassPath(const CLSID& clsid, const std::string& suffix, std::string* error);
// The class's socket, ClassPath with ".sock", or empty with the reason in *error (a path too long
// for a socket address among them).
std::string SocketPath(const CLSID& clsid, std::string* error);

// True when the connected socket's peer has this process's effective user id.
bool PeerIsSameUser(int fd);

// A listening socket at path (mode 0600), or -1 with the reason in *error. A socket file left by
// a server that is gone is replaced; one that answers is not (another server serves it).
int Listen(const std::string& path, std::string* error);

// A connected socket to path whose peer is the same user, or -1 (errno set; EPERM for a peer
// of another user).
int Connect(const std::string& path);

// An exclusive lock on a lock file, held until Unlock; waits at most timeoutMs (negative: no
// bound). -1 when it could not be had.
int Lock(const std::string& path, int timeoutMs);
void Unlock(int lockFd);

}  // namespace mcom::endpoint
