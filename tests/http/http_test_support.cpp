/*
 * Starts and drives the outside processes the HTTP tests talk to, and captures the program log.
 * ChildProcess spawns a command with its stdout on a pipe and buffers that output, so ReadLine can
 * hand it out line by line under a deadline. Wait and the destructor reap the child, sending
 * SIGTERM when it outlives its time. ScriptedPeer writes its PeerSteps as a JSON script into a
 * temporary directory, starts the Python peer on it, learns the listening port from the peer's
 * first output line, and later reads the recorded requests back from files. Tinyproxy writes a
 * configuration for a port from UnusedPort and polls until the port accepts connections, while two
 * namespace-scope constants clear the proxy variables and install the capturing logger at
 * start-up.
 */
#include "http_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "log/log.h"

// The process's own environment, handed to the child when the constructor gets no explicit
// environment; POSIX leaves its declaration to the program.
extern char** environ;

namespace httptest {

namespace {

// The tests speak to loopback peers only; no proxy may come from the caller's environment.
const bool kProxyEnvironmentCleared = [] {
    // Runs once during static initialisation of this file; unsetting a variable that is not set
    // does nothing, so each name is simply tried.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "NO_PROXY", "https_proxy", "HTTPS_PROXY"})
        unsetenv(name);
    return true;
}();

// A function-local static exists on first use, so the stream is ready whichever static initialiser
// of this file reaches it first.
std::ostringstream& LogStream() {
    static std::ostringstream stream;
    return stream;
}

// Creates the logger on the first call and makes it the default, so the program's log lines land
// in LogStream. The logger is never deleted, so it stays usable for as long as the process runs.
velnor::log::OstreamLogger& CaptureLogger() {
    static velnor::log::OstreamLogger* logger = [] {
        auto* created = new velnor::log::OstreamLogger(&LogStream());
        velnor::log::SetDefaultLogger(created);
        return created;
    }();
    return *logger;
}

// Forces CaptureLogger at start-up so log output is caught from the first test on; the comma
// expression only gives the constant a value.
const bool kLogCaptured = (CaptureLogger(), true);

std::string JsonString(const std::string& bytes) {
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Expects a first line such as "PORT 12345". rfind at position 0 is a prefix test, and the number
// starts after the five characters of "PORT ". A missing line (timeout or closed output) throws
// here, and stoi throws on a non-numeric rest.
int ParsePortLine(const std::optional<std::string>& line) {
    if (!line || line->rfind("PORT ", 0) != 0) throw std::runtime_error("peer did not report its port");
    return std::stoi(line->substr(5));
}

// Probes the loopback port with a blocking connect and returns true once something accepts. The
// socket is closed at once either way.
bool CanConnect(int port) {
    int handle = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(handle);
    return connected;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env) {
    (void)kProxyEnvironmentCleared;
    (void)kLogCaptured;
    // The pipe is close-on-exec, so only the copy that dup2 places on stdout survives into the
    // child. The child's stdin and stderr stay those of the test.
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    // posix_spawnp takes mutable char* arrays ending in nullptr. The pointers borrow from argv and
    // env, which outlive the call.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    if (env) {
        for (const auto& entry : *env) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }
    // spawnp searches PATH for args[0]. With env given, the child sees only those entries;
    // otherwise it gets the test's current environment, from which the proxy variables were
    // removed.
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must be closed, or the read end would never report end of
    // file after the child exits.
    close(pipeEnds[1]);
    out_ = pipeEnds[0];
    // A throwing constructor gets no destructor call, so the read end is closed here before the
    // exception leaves.
    if (rc != 0) {
        close(out_);
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

ChildProcess::~ChildProcess() {
    // Only a child that Wait has not already reaped is killed, and the waitpid afterwards keeps it
    // from lingering as a zombie.
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
}

// Serves complete lines from pending_ first, then polls and reads more until a LF arrives or the
// deadline passes. A partial last line stays in pending_ when the child closes its output, for
// ReadAll to collect.
std::optional<std::string> ChildProcess::ReadLine(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        // The remaining time is recomputed on each turn, so a run of short reads cannot stretch
        // the total wait past timeoutMs.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) return std::nullopt;
        pollfd entry{out_, POLLIN, 0};
        // A poll timeout, or a poll interrupted by a signal, just loops back to the deadline
        // check.
        if (poll(&entry, 1, left) <= 0) continue;
        char buffer[4096];
        ssize_t n = read(out_, buffer, sizeof buffer);
        // End of file (the child closed stdout) or a read error ends the reading.
        if (n <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

// Each ReadLine gets the full timeoutMs anew, so the total can exceed it while lines keep coming.
// The loop stops at the end of output or when one line takes too long, and the unterminated
// remainder is appended as it is.
std::string ChildProcess::ReadAll(int timeoutMs) {
    std::string all;
    while (auto line = ReadLine(timeoutMs)) all += *line + "\n";
    all += pending_;
    pending_.clear();
    return all;
}

// Polls waitpid every 5 ms so the deadline can be kept. A child still running at the deadline gets
// SIGTERM and is reaped, and the result then stays -1, as it also does for a child that died from
// a signal. Once the child is reaped, later calls return the stored code at once.
int ChildProcess::Wait(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!reaped_) {
        int status = 0;
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            reaped_ = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return exitCode_;
}

ScriptedPeer::ScriptedPeer(const std::vector<PeerStep>& steps) {
    std::string script = "{\"steps\": [";
    for (size_t i = 0; i < steps.size(); ++i) {
        const PeerStep& step = steps[i];
        if (i) script += ", ";
        script += "{\"reply\": " + JsonString(step.reply) + ", \"read\": " + JsonString(step.read) +
                  ", \"body_size\": " + std::to_string(step.bodySize) + ", \"stall\": " + std::to_string(step.stall) +
                  ", \"close\": \"" + (step.reset ? "reset" : "normal") + "\", \"count\": " + std::to_string(step.count) +
                  ", \"trickle\": " + JsonString(step.trickle) +
                  ", \"trickle_interval\": " + std::to_string(step.trickleInterval) +
                  ", \"trickle_for\": " + std::to_string(step.trickleFor) +
                  ", \"trickle_count\": " + std::to_string(step.trickleCount) + "}";
    }
    script += "]}";
    // The script and the request records both live in dir_, the directory the peer is given as
    // --record-dir.
    testsupport::WriteFileBytes(dir_ / "script.json", script);
    process_.emplace(std::vector<std::string>{"python3", testsupport::SourcePath("tests/peers/scripted_http_peer.py"),
                                              "--script", dir_ / "script.json", "--record-dir", dir_.path()});
    // The peer must print its port as its first stdout line within 60 s. If it does not,
    // ParsePortLine throws, and destroying process_ then kills the started peer.
    port_ = ParsePortLine(process_->ReadLine(60000));
}

std::string ScriptedPeer::Url(const std::string& pathAndMore) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndMore;
}

// A request counts as seen once the peer has written request-k.bin, for example request-0.bin for
// the first one.
bool ScriptedPeer::SawRequest(int k) const { return testsupport::PathExists(dir_ / ("request-" + std::to_string(k) + ".bin")); }

std::string ScriptedPeer::Request(int k) const {
    if (!SawRequest(k)) return "";
    return testsupport::ReadFileBytes(dir_ / ("request-" + std::to_string(k) + ".bin"));
}

Tinyproxy::Tinyproxy() {
    port_ = UnusedPort();
    std::string config = "Port " + std::to_string(port_) +
                         "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nLogLevel Error\nLogFile \"" + (dir_ / "tinyproxy.log") +
                         "\"\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
    testsupport::WriteFileBytes(dir_ / "tinyproxy.conf", config);
    process_.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", dir_ / "tinyproxy.conf"});
    // Readiness is judged by a successful connect, tried every 10 ms for up to 10 s.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!CanConnect(port_)) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("tinyproxy did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Binding to port 0 lets the kernel pick a free port, which getsockname reads back. The socket is
// closed before returning, so nothing listens there afterwards.
int UnusedPort() {
    int handle = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length);
    close(handle);
    return ntohs(address.sin_port);
}

// Calls CaptureLogger first so the capture is installed even on first use. Clearing the stream
// makes each call return only the text logged since the previous one, and CRs are dropped so CRLF
// line ends compare as LF.
std::string TakeLog() {
    CaptureLogger();
    std::string text = LogStream().str();
    LogStream().str("");
    std::string cleaned;
    for (char c : text)
        if (c != '\r') cleaned += c;
    return cleaned;
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

}  // namespace httptest
