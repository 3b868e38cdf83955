#pragma once
// Peers and helpers of the HTTP tests: a child process with a stdout pipe, the scripted Python
// HTTP peer, tinyproxy, a capture of the program log.
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace httptest {

// A child started without a shell; killed (SIGTERM) and reaped at destruction if still running.
class ChildProcess {
public:
    // env: the complete environment of the child; nullopt inherits the test's.
    ChildProcess(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env = std::nullopt);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of standard output, without its LF; nullopt at the end or after timeoutMs.
    std::optional<std::string> ReadLine(int timeoutMs);
    // Everything up to the end of standard output, then the exit code (-1 when killed).
    std::string ReadAll(int timeoutMs);
    int Wait(int timeoutMs);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
    bool reaped_ = false;
    int exitCode_ = -1;
};

struct PeerStep {
    PeerStep(std::string replyBytes = "", std::string readMode = "full", size_t extraBody = 0, double stallSeconds = 0,
             bool resetAtEnd = false, int connections = 1)
        : reply(std::move(replyBytes)), read(std::move(readMode)), bodySize(extraBody), stall(stallSeconds),
          reset(resetAtEnd), count(connections) {}

    std::string reply;
    std::string read = "full";  // "full", "head" or "none"
    size_t bodySize = 0;
    double stall = 0;
    bool reset = false;
    int count = 1;
    std::string trickle;          // sent one byte at a time behind the reply, over and over
    double trickleInterval = 0.5;  // seconds between two trickled bytes
    double trickleFor = 30;        // seconds of trickling at most
    long trickleCount = -1;        // trickled bytes at most (-1: no limit)
};

// tests/peers/scripted_http_peer.py running one script.
class ScriptedPeer {
public:
    explicit ScriptedPeer(const std::vector<PeerStep>& steps);
    int port() const { return port_; }
    std::string Url(const std::string& pathAndMore) const;
    // The exact bytes of the k-th request (from 0); empty when the peer saw no k-th request.
    std::string Request(int k) const;
    bool SawRequest(int k) const;

private:
    testsupport::TempDir dir_;
    std::optional<ChildProcess> process_;
    int port_ = 0;
};

// tinyproxy on a free loopback port with a generated configuration.
class Tinyproxy {
public:
    Tinyproxy();
    int port() const { return port_; }

private:
    testsupport::TempDir dir_;
    std::optional<ChildProcess> process_;
    int port_ = 0;
};

// A loopback port that nothing listens on (bound once, then closed).
int UnusedPort();

// The program log since the last call, CR removed.
std::string TakeLog();

std::string Repeat(char c, size_t n);

}  // namespace httptest
