// Loopback POST round trips through HttpClient against a minimal blocking raw-socket client that
// sends the same bytes and reads the answer to the close (the floor), both against one in-process
// server. Prints floor time / our time per size; 1.0 means as fast as the floor.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "http_client.h"
#include "bench_support.h"

namespace {

// Both clients check the answer by this body's size: RawPost wants an answer longer than it, and
// BM_HttpClient wants GetBody to be exactly these 128 bytes.
const std::string kAnswerBody(128, 'a');

// Reads each request (head and Content-Length body), answers 200 with a small body, closes.
class LoopbackServer {
public:
    // The address leaves sin_port zero, so bind takes a free port that getsockname then reads back
    // into port_. The serving thread starts only after port_ is set.
    LoopbackServer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 128) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    // stop_ is set before the listener is shut down, so an accept waiting in Run returns and the
    // loop sees stop_ and ends. The thread is joined before the descriptor is closed, so Run never
    // uses a closed descriptor.
    ~LoopbackServer() {
        stop_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    int port() const { return port_; }

private:
    // Each connection gets the whole request, one prebuilt HTTP/1.0 answer and a half-close. Then
    // the client's remaining bytes are read until it closes, so the socket is not closed with
    // unread data.
    void Run() {
        const std::string answer = "HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " +
                                   std::to_string(kAnswerBody.size()) + "\r\n\r\n" + kAnswerBody;
        std::string request;
        char buffer[65536];
        while (!stop_) {
            int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) continue;
            request.clear();
            // wanted stays npos until the end of the head is found. With the head ending at offset
            // 100 and Content-Length 200, wanted becomes 100 + 4 + 200 = 304.
            size_t wanted = std::string::npos;
            while (request.size() < wanted) {
                ssize_t n = recv(connection, buffer, sizeof buffer, 0);
                // A closed or failed connection ends the read, but the answer is still sent.
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
                if (wanted == std::string::npos) {
                    size_t headEnd = request.find("\r\n\r\n");
                    if (headEnd == std::string::npos) continue;
                    size_t lengthAt = request.find("Content-Length: ");
                    // 16 is the length of "Content-Length: ". Only this exact spelling is matched,
                    // and only inside the head; otherwise the body is taken as empty.
                    size_t bodyLength = lengthAt < headEnd ? std::stoul(request.substr(lengthAt + 16)) : 0;
                    wanted = headEnd + 4 + bodyLength;
                }
            }
            send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            shutdown(connection, SHUT_WR);
            while (recv(connection, buffer, sizeof buffer, 0) > 0) {
            }
            close(connection);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

LoopbackServer* server = nullptr;

// A 58-byte XML-RPC parameter line is repeated and then cut to the exact size. For 200 bytes that
// gives three whole lines and 26 bytes of a fourth.
std::string Payload(size_t size) {
    std::string body;
    body.reserve(size);
    while (body.size() < size) body += "<param><value><string>0123456789</string></value></param>\n";
    body.resize(size);
    return body;
}

// The floor: the same request bytes over a blocking socket, the answer read to the close.
bool RawPost(int port, const std::string& body) {
    // HTTP/1.0 with no keep-alive, so the server's close marks the end of the answer.
    const std::string head = "POST /RPC2 HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    int handle = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(handle);
        return false;
    }
    send(handle, head.data(), head.size(), MSG_NOSIGNAL);
    for (size_t sent = 0; sent < body.size();) {
        ssize_t n = send(handle, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(handle, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
    close(handle);
    // The answer counts as good when the status line reads 200 and it is longer than the bare
    // body, that is, when it also carries a head.
    return answer.compare(0, 12, "HTTP/1.0 200") == 0 && answer.size() > kAnswerBody.size();
}

void BM_Floor(benchmark::State& state) {
    const std::string body = Payload(static_cast<size_t>(state.range(0)));
    for (auto _ : state)
        if (!RawPost(server->port(), body)) state.SkipWithError("raw exchange failed");
    // Only the request body counts as processed bytes, not the head or the answer.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_HttpClient(benchmark::State& state) {
    const std::string body = Payload(static_cast<size_t>(state.range(0)));
    const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/RPC2";
    for (auto _ : state) {
        // A new client for each request, so connection setup is timed just as in the floor, which
        // opens a socket per call.
        velnor::zelvik::HttpClient client;
        client.SetHeader("Content-type", "text/xml");
        if (client.Post(url, body) != 200 || client.GetBody().size() != kAnswerBody.size())
            state.SkipWithError("request failed");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Real time, because most of a round trip is spent waiting on the server thread. 1 << 20 is the
// "1048576" that PrintRatios looks up.
BENCHMARK(BM_Floor)->Arg(200)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_HttpClient)->Arg(200)->Arg(1 << 20)->UseRealTime();

// Keeps the real time per run so that the ratios can be printed after the console output.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Runs that hit an error are not stored, so a size with a failed side is left out of the
    // ratios.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        for (const char* size : {"200", "1048576"}) {
            auto floor = times_.find(std::string("BM_Floor/") + size + "/real_time");
            auto ours = times_.find(std::string("BM_HttpClient/") + size + "/real_time");
            if (floor == times_.end() || ours == times_.end()) continue;
            // Times in ns are shown in us. A floor of 50 us against 100 us for HttpClient prints
            // 0.50.
            std::printf("POST %s bytes: floor %.1f us, HttpClient %.1f us, floor/ours = %.2f\n", size,
                        floor->second / 1000.0, ours->second / 1000.0, floor->second / ours->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchsupport::AnswerHelp(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Set once, before any client is made.
    velnor::zelvik::HttpClient::SetTimeout(20);
    // The global pointer is how the benchmark functions reach this stack object. It is cleared
    // before main returns, and the destructor then stops the thread.
    LoopbackServer loopback;
    server = &loopback;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    server = nullptr;
    return 0;
}
