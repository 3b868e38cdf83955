/*
 * Peers for the client tests. SimServer spawns the Python simulator with its standard output on a
 * pipe, takes the port from the first line it prints, and reaches the simulator's /_sim endpoints
 * over HTTP for stats and configuration. StopDetachedSim signals a simulator started detached
 * elsewhere, found through sim.pid in a state directory. SilentPeer is a nonblocking loopback
 * listener that never answers, ClosedPort gives a loopback port with no listener, and LineCount
 * counts newlines for StopDetachedSim and for callers.
 */
#include "sim_peer.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "http_client.h"
#include "support/test_support.h"

// Passed to posix_spawnp so the simulator inherits this process's environment.
extern char** environ;

namespace hintest {

SimServer::SimServer(const std::vector<std::string>& args) {
    // Port 0 leaves the choice of port to the simulator, which reports it on standard output.
    // Caller arguments are appended after these defaults.
    std::vector<std::string> argv = {"python3", testsupport::SourcePath("tools/sim/hin_client_sim.py"),
                                     "--port", "0", "--lifetime", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    // posix_spawnp takes mutable char pointers. These point into argv's strings, which stay alive
    // through the spawn, and the list ends with nullptr.
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);

    int ends[2];
    // O_CLOEXEC keeps both pipe ends out of the child. The only exception is the copy dup2'd onto
    // the child's descriptor 1, because dup2 clears close-on-exec on the copy.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    pid_t pid = -1;
    int error = ::posix_spawnp(&pid, "python3", &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (error != 0) {
        ::close(ends[0]);
        throw std::runtime_error("cannot start the simulator");
    }
    pid_ = pid;
    std::string line;
    char c;
    pollfd watch{ends[0], POLLIN, 0};
    // Reads one byte at a time until a newline, end of file, a read error, or 60 seconds without
    // data.
    while (line.find('\n') == std::string::npos && ::poll(&watch, 1, 60000) > 0 && ::read(ends[0], &c, 1) == 1)
        line += c;
    ::close(ends[0]);
    // atoi stops at the newline. An empty or non-numeric line gives 0 and throws.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the simulator printed no port: " + line);
}

SimServer::~SimServer() {
    // SIGTERM followed by a blocking waitpid, so the simulator is reaped rather than left as a
    // zombie.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }
}

std::string SimServer::Stats() const {
    velnor::zelvik::HttpClient client;
    client.Get("http://127.0.0.1:" + std::to_string(port_) + "/_sim/stats");
    return client.GetBody();
}

// Looks for the request as a quoted key followed by a colon and a space in the stats JSON, then
// parses the number after it. For example, stats holding "GET /clientapi/x": 3 give 3, and an
// absent key gives 0.
int SimServer::Count(const std::string& request) const {
    std::string stats = Stats();
    std::string key = "\"" + request + "\": ";
    std::size_t at = stats.find(key);
    return at == std::string::npos ? 0 : std::atoi(stats.c_str() + at + key.size());
}

std::string SimServer::Posts() const {
    std::string stats = Stats();
    std::size_t at = stats.find("\"posts\": ");
    std::size_t end = stats.find(']', at);
    // at + 9 skips the nine characters of the quoted key, its colon and its space. The length end
    // - at - 8 runs through the closing bracket, so the bracket is included. A missing key or
    // bracket gives an empty string.
    return at == std::string::npos || end == std::string::npos ? "" : stats.substr(at + 9, end - at - 8);
}

void SimServer::Configure(const std::string& json) const {
    velnor::zelvik::HttpClient client;
    int status = client.Post("http://127.0.0.1:" + std::to_string(port_) + "/_sim/config", json);
    // Any status other than 200 throws, carrying the simulator's reply text.
    if (status != 200) throw std::runtime_error("configure failed: " + client.GetBody());
}

void StopDetachedSim(const std::string& stateDir) {
    // A missing or empty starts.log means no start was recorded, so there is nothing to stop.
    if (LineCount(stateDir + "/starts.log") == 0) return;
    const std::string pidFile = stateDir + "/sim.pid";
    // The pid file may appear only after the start, so this waits up to 300 × 10 ms, about 3
    // seconds.
    for (int i = 0; i < 300 && !testsupport::PathExists(pidFile); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!testsupport::PathExists(pidFile)) return;
    int pid = std::atoi(testsupport::ReadFileBytes(pidFile).c_str());
    // Values of 0 and 1 are refused: for these, kill would signal the process group or init. An
    // empty file, for instance, parses as 0.
    if (pid > 1) ::kill(pid, SIGTERM);
}

SilentPeer::SilentPeer() {
    // Nonblocking, so the accept in WasContacted returns at once when nobody has connected.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // Binding port 0 makes the kernel choose, and getsockname reads the chosen port back. Clients
    // complete their connection into the backlog of 8 without ever being answered.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("listen failed");
    port_ = ntohs(address.sin_port);
}

SilentPeer::~SilentPeer() { ::close(fd_); }

bool SilentPeer::WasContacted() {
    // On the nonblocking socket, accept fails at once when nothing is queued, giving false. A
    // queued connection is accepted, closed and counted as contact, and each call consumes at most
    // one.
    int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return false;
    ::close(connection);
    return true;
}

int ClosedPort() {
    // Binds port 0 so the kernel picks a free port, reads the port back, then closes the socket so
    // nothing listens there.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("bind failed");
    ::close(fd);
    return ntohs(address.sin_port);
}

int LineCount(const std::string& path) {
    if (!testsupport::PathExists(path)) return 0;
    int lines = 0;
    // Counts newline characters, so a last line without one is not counted.
    for (char c : testsupport::ReadFileBytes(path)) lines += c == '\n';
    return lines;
}

}  // namespace hintest
