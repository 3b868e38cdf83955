/*
 * Runs the peers of the end-to-end test as child processes. TrustCenterSim starts the Python
 * trust-center simulator on port 0 and learns the chosen port from its first output line. After
 * that it talks to the simulator's /_sim/ control paths over a direct HttpClient, and reads
 * uploaded documents from its own store directory. ViaTinyproxy writes a tinyproxy config for a
 * free port and polls until that port accepts connections. SessionOf pulls the session id out of
 * the simulator's call log.
 */
#include "trust_center_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "http_client.h"

namespace dvtest {

namespace {

// Control requests go straight to the simulator, with a time-out of their own.
std::string Control(int port, const std::string& path, const std::string* body, int* status = nullptr) {
    // Built without a proxy host or port, this client reaches the simulator directly, so control
    // traffic never appears as proxied.
    velnor::zelvik::HttpClient client;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    // A null body selects GET, and any body, even empty, selects POST.
    int code = body ? client.Post(url, *body) : client.Get(url);
    if (status) *status = code;
    return client.GetBody();
}

bool CanConnect(int port) {
    int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A successful connect is the only sign that tinyproxy is listening; if socket fails, connect
    // fails too and this yields false.
    bool connected = ::connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(handle);
    return connected;
}

}  // namespace

TrustCenterSim::TrustCenterSim(const std::vector<std::string>& args) {
    // Port 0 lets the simulator choose its port, and pointing its store at dir_ is what lets
    // StoredDocument read the uploads.
    std::vector<std::string> argv = {"python3", testsupport::SourcePath("tools/sim/trust_center_sim.py"),
                                     "--port", "0", "--store-dir", dir_.path(), "--lifetime", "120"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_.emplace(argv);
    auto line = process_->ReadLine(60000);
    // A missing line or non-numeric text gives 0 here and is reported as a start failure.
    port_ = line ? std::atoi(line->c_str()) : 0;
    if (port_ <= 0) throw std::runtime_error("the trust-center simulator printed no port");
}

std::string TrustCenterSim::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void TrustCenterSim::Configure(const std::string& json) const {
    int status = 0;
    std::string answer = Control(port_, "/_sim/config", &json, &status);
    if (status != 200) throw std::runtime_error("configure failed: " + answer);
}

void TrustCenterSim::Reset(const std::string& json) const {
    // Resetting first means the new settings do not stack on earlier ones.
    Configure("{\"reset\": true}");
    Configure(json);
}

std::string TrustCenterSim::Calls() const { return Control(port_, "/_sim/calls", nullptr); }

std::string TrustCenterSim::Check(const std::string& expectedJson) const {
    return Control(port_, "/_sim/check", &expectedJson);
}

std::string TrustCenterSim::StoredDocument(int number) const {
    const std::string path = dir_ / ("document-" + std::to_string(number) + ".xml");
    // A placeholder rather than an exception lets a test's equality check fail with readable
    // output.
    return testsupport::PathExists(path) ? testsupport::ReadFileBytes(path) : "<missing>";
}

std::string SessionOf(const std::string& calls) {
    // In a log holding ["S-abc", …], at points at '[', at + 2 at 'S', and the next quote ends the
    // id, giving "S-abc".
    const std::size_t at = calls.find("[\"S-");
    if (at == std::string::npos) return "";
    const std::size_t end = calls.find('"', at + 2);
    return calls.substr(at + 2, end - at - 2);
}

ViaTinyproxy::ViaTinyproxy() {
    // tinyproxy cannot report a port of its own choice: take a free one, retry if it is gone.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
        const int port = httptest::UnusedPort();
        const std::string config = "Port " + std::to_string(port) +
                                   "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nLogLevel Error\nLogFile \"" +
                                   (dir_ / "tinyproxy.log") + "\"\nAllow 127.0.0.1\nViaProxyName \"hinproxy\"\n";
        testsupport::WriteFileBytes(dir_ / "tinyproxy.conf", config);
        // "-d" keeps tinyproxy in the foreground, so it stays a child the test can hold and stop.
        process_.emplace(std::vector<std::string>{"tinyproxy", "-d", "-c", dir_ / "tinyproxy.conf"});
        // Each attempt polls every 10 ms for up to ten seconds before giving up on that port.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (CanConnect(port)) {
                port_ = port;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The failed process is dropped before the next attempt rewrites the config for a new
        // port.
        if (port_ == 0) process_.reset();
    }
    if (port_ == 0) throw std::runtime_error("tinyproxy did not start");
}

}  // namespace dvtest
