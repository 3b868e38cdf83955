#pragma once
// A helper peer (a Python server) run as a child process: its standard input is a pipe that the
// peer watches, so it ends when the test closes it, or when the test process dies.
#include <string>
#include <vector>

namespace configtest {

class PeerProcess {
public:
    // Starts argv[0] with the arguments; throws std::runtime_error when that fails.
    explicit PeerProcess(const std::vector<std::string>& argv);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The next line of the peer's standard output, without its line end; throws after the deadline.
    std::string ReadLine(int timeoutMs = 60000);

private:
    int pid_ = -1;
    int stdinFd_ = -1;
    int stdoutFd_ = -1;
    std::string pending_;
};

// The download server over a folder; the requests it received are in the log file, in order.
class DownloadServer {
public:
    DownloadServer(const std::string& root, const std::string& logPath,
                   const std::vector<std::string>& answers = {});
    int Port() const { return port_; }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // "GET /path" per request so far; with a prefix only those whose path starts with it.
    std::vector<std::string> Requests(const std::string& pathPrefix = "") const;

private:
    std::string logPath_;
    PeerProcess process_;
    int port_ = 0;
};

// One download server for the whole test binary. Each test serves from a folder of its own below
// the server's root: Site() makes one and gives its base URL and its folder.
struct Site {
    std::string url;     // base URL of the folder
    std::string folder;  // on disk
    std::string prefix;  // URL path of the folder, "/sN"
    std::string server;  // base URL of the server; server + "/fail/500" answers 500
    std::vector<std::string> Requests() const;
};
Site NewSite();

}  // namespace configtest
