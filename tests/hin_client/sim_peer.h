#pragma once
// The simulated HIN Client (tools/sim) as a peer of the tests.
#include <string>
#include <vector>

namespace hintest {

// Runs tools/sim/hin_client_sim.py on a free port for the life of the object.
class SimServer {
public:
    explicit SimServer(const std::vector<std::string>& args = {});
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    int port() const { return port_; }
    // Requests of "METHOD /clientapi/path" counted so far.
    int Count(const std::string& request) const;
    // All request bodies posted to the API, as the simulator's JSON list.
    std::string Posts() const;
    // Changes knobs at run time: a JSON object (see the simulator's --help).
    void Configure(const std::string& json) const;
    std::string Stats() const;

private:
    int pid_ = -1;
    int port_ = 0;
};

// Stops a simulator that the start command started detached into stateDir (pid in sim.pid).
void StopDetachedSim(const std::string& stateDir);

// A listening socket that never answers: connections wait in its backlog.
class SilentPeer {
public:
    SilentPeer();
    ~SilentPeer();
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;
    int port() const { return port_; }
    // Some client has connected.
    bool WasContacted();

private:
    int fd_ = -1;
    int port_ = 0;
};

// A TCP port on the loopback host on which nothing listens (bound once, then closed).
int ClosedPort();

// Lines in a file, 0 when it is missing.
int LineCount(const std::string& path);

}  // namespace hintest
