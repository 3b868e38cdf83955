/*
 * Starts a child program with pipes to its standard input and output, and builds on it a Python
 * download server shared by the configuration tests. PeerProcess forks and executes the program,
 * and ReadLine gathers its output until a newline arrives or a deadline passes. DownloadServer
 * passes the script a root folder, a request log and canned answers, and reads the port from the
 * first line it prints; Requests filters that log by path prefix. One server is created on first
 * use and shared by all Sites. NewSite gives each caller a numbered folder and URL prefix, so
 * every test sees only its own requests.
 */
#include "peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/test_support.h"

namespace configtest {

PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
    int in[2];
    int out[2];
    // O_CLOEXEC keeps the pipe ends out of the executed program. The copies dup2 makes on 0 and 1
    // do not carry the flag, so only stdin and stdout survive exec.
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execvp(args[0], args.data());
        // If exec fails, the child exits with 127 without running the parent's destructors or exit
        // handlers.
        _exit(127);
    }
    // The parent closes the child's ends, so a read sees end of file once the child exits.
    close(in[0]);
    close(out[1]);
    stdinFd_ = in[1];
    stdoutFd_ = out[0];
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

PeerProcess::~PeerProcess() {
    if (stdinFd_ >= 0) close(stdinFd_);
    if (stdoutFd_ >= 0) close(stdoutFd_);
    if (pid_ <= 0) return;
    // Closing stdin first lets the child see end of input. It then gets about two seconds (200
    // polls of 10 ms) to exit before SIGKILL.
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

std::string PeerProcess::ReadLine(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Bytes after the first newline stay in pending_ for the next call. The deadline covers
        // all partial reads together.
        auto newline = pending_.find('\n');
        if (newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw std::runtime_error("peer gave no line in time");
        pollfd fd{stdoutFd_, POLLIN, 0};
        // On a poll timeout or an interruption, the loop goes back and rechecks the deadline.
        if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[256];
        ssize_t n = read(stdoutFd_, buffer, sizeof buffer);
        // A read of 0 is end of file: the peer closed its output without finishing a line.
        if (n <= 0) throw std::runtime_error("peer ended before its line");
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

namespace {

std::vector<std::string> ServerArguments(const std::string& root, const std::string& logPath,
                                         const std::vector<std::string>& answers) {
    std::vector<std::string> argv = {"python3", testsupport::SourcePath("tools/sim/download_server.py"), "--root",
                                     root, "--log", logPath};
    for (const std::string& answer : answers) {
        argv.push_back("--answer");
        argv.push_back(answer);
    }
    return argv;
}

}  // namespace

DownloadServer::DownloadServer(const std::string& root, const std::string& logPath,
                               const std::vector<std::string>& answers)
    : logPath_(logPath), process_(ServerArguments(root, logPath, answers)) {
    // The first line the script prints is its port. stoi throws if that line is not a number.
    port_ = std::stoi(process_.ReadLine());
}

std::vector<std::string> DownloadServer::Requests(const std::string& pathPrefix) const {
    std::vector<std::string> lines;
    std::ifstream in(logPath_);
    for (std::string line; std::getline(in, line);) {
        auto space = line.find(' ');
        // Log lines are "METHOD PATH". Site::Requests passes its prefix with a trailing "/", so
        // "/s1" does not also match "/s10".
        if (space != std::string::npos && line.compare(space + 1, pathPrefix.size(), pathPrefix) == 0)
            lines.push_back(line);
    }
    return lines;
}

namespace {

struct SharedServer {
    testsupport::TempDir root;
    testsupport::TempDir logs;
    // The single canned answer makes /fail/500 return status 500.
    DownloadServer server{root.path(), logs / "requests.log", {"/fail/500=500"}};
    int sites = 0;
};

SharedServer& Shared() {
    static SharedServer shared;
    return shared;
}

}  // namespace

std::vector<std::string> Site::Requests() const { return Shared().server.Requests(prefix + "/"); }

Site NewSite() {
    SharedServer& shared = Shared();
    Site site;
    // Sites are numbered from 1: "/s1", "/s2" and so on.
    site.prefix = "/s" + std::to_string(++shared.sites);
    site.folder = shared.root.path() + site.prefix;
    std::filesystem::create_directories(site.folder);
    site.server = shared.server.BaseUrl();
    site.url = site.server + site.prefix;
    return site;
}

}  // namespace configtest
