// Requests as a scripted peer sees them, answers, proxies and redirects.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/exception.h"
#include "http_client.h"
#include "http_test_support.h"

using httptest::PeerStep;
using httptest::ScriptedPeer;
using velnor::zelvik::HttpClient;

namespace {

const char kOk[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::string HostLine(const ScriptedPeer& peer) { return "Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"; }

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        HttpClient::SetTimeout(10);
        httptest::TakeLog();
    }
};

// The URL's fragment is dropped while the query, with its escape, is sent unchanged, and a GET
// still carries a Content-Length of 0.
TEST_F(HttpClientTest, GetSendsPathQueryHostAndZeroLength) {
    ScriptedPeer peer({{kOk}});
    HttpClient client;
    EXPECT_EQ(client.Get(peer.Url("/dir/file.xml?a=1&b=%20#fragment")), 200);
    EXPECT_EQ(client.GetStatus(), 200);
    EXPECT_EQ(client.GetBody(), "ok");
    EXPECT_EQ(peer.Request(0), "GET /dir/file.xml?a=1&b=%20 HTTP/1.0\r\n" + HostLine(peer) + "Content-Length: 0\r\n\r\n");
}

TEST_F(HttpClientTest, PostSendsHeadersInNameOrderAndContentTypeOnce) {
    // The last field of the step matches the two requests this test sends.
    ScriptedPeer peer({{kOk, "full", 0, 0, false, 2}});
    HttpClient client;
    client.SetHeader("X-B", "b");
    client.SetHeader("Accept", "*/*");
    client.SetHeader("X-A", "first");
    client.SetHeader("X-A", "second");
    // "Content-type" with a lowercase t is written straight after Host. "Content-Type" with a
    // capital T goes among the other headers, which are sorted by name, so the two X-A values keep
    // the order they were set in.
    client.SetHeader("Content-type", "text/xml");
    client.SetHeader("Content-Type", "capital");
    EXPECT_EQ(client.Post(peer.Url("/RPC2"), "<x/>"), 200);
    EXPECT_EQ(peer.Request(0), "POST /RPC2 HTTP/1.0\r\n" + HostLine(peer) +
                                   "Content-Type: text/xml\r\n"
                                   "Accept: */*\r\nContent-Type: capital\r\nX-A: first\r\nX-A: second\r\nX-B: b\r\n"
                                   "Content-Length: 4\r\n\r\n<x/>");
    // The content type went with the first request; the other headers stay.
    EXPECT_EQ(client.Post(peer.Url("/RPC2"), ""), 200);
    // On the second request the Content-type line is gone while every other header is sent again.
    EXPECT_EQ(peer.Request(1), "POST /RPC2 HTTP/1.0\r\n" + HostLine(peer) +
                                   "Accept: */*\r\nContent-Type: capital\r\nX-A: first\r\nX-A: second\r\nX-B: b\r\n"
                                   "Content-Length: 0\r\n\r\n");
}

TEST_F(HttpClientTest, BinaryBodiesGoBothWaysUnchanged) {
    std::string body;
    // The request body repeats every byte value, NULs and CR/LF included, over 300000 bytes, so
    // any truncation or text handling would show in the comparison.
    for (int i = 0; i < 300000; ++i) body += static_cast<char>(i * 7);
    std::string answer = "HTTP/1.0 200 OK\r\n\r\n";
    // This answer has no Content-Length, so the client reads the 256 raw bytes until the peer
    // closes the connection.
    for (int i = 0; i < 256; ++i) answer += static_cast<char>(i);
    ScriptedPeer peer({PeerStep{answer}});
    HttpClient client;
    EXPECT_EQ(client.Post(peer.Url("/bin"), body), 200);
    std::string request = peer.Request(0);
    ASSERT_GE(request.size(), body.size());
    // The body is the request's last body.size() bytes, which shows it was sent unaltered after
    // the head.
    EXPECT_EQ(request.substr(request.size() - body.size()), body);
    EXPECT_NE(request.find("Content-Length: 300000\r\n\r\n"), std::string::npos);
    EXPECT_EQ(client.GetBody(), answer.substr(answer.size() - 256));
}

TEST_F(HttpClientTest, RequestLineThroughTheProxyIsAbsolute) {
    struct Case {
        const char* url;
        const char* requestLine;
        const char* hostLine;
    };
    // Through a proxy the request line holds the absolute URL. Port 80 is left out of both the
    // request line and Host, 8080 is kept, and a URL with no path gets "/".
    const Case cases[] = {
        {"http://target.invalid:8080/p/q?x=1#frag", "GET http://target.invalid:8080/p/q?x=1 HTTP/1.0\r\n",
         "Host: target.invalid:8080\r\n"},
        {"http://target.invalid:80/p", "GET http://target.invalid/p HTTP/1.0\r\n", "Host: target.invalid\r\n"},
        {"http://target.invalid", "GET http://target.invalid/ HTTP/1.0\r\n", "Host: target.invalid\r\n"},
    };
    ScriptedPeer proxy({{kOk, "full", 0, 0, false, 3}});
    int k = 0;
    for (const auto& c : cases) {
        HttpClient client("127.0.0.1", static_cast<uint16_t>(proxy.port()));
        EXPECT_EQ(client.Get(c.url), 200) << c.url;
        EXPECT_EQ(proxy.Request(k++), std::string(c.requestLine) + c.hostLine + "Content-Length: 0\r\n\r\n") << c.url;
    }
}

// Setting the host while the port is still 0 logs port=0, and setting the port logs a second line,
// so both lines are expected.
TEST_F(HttpClientTest, ProxySettingsAndTheirLogLines) {
    ScriptedPeer proxy({{kOk}});
    ScriptedPeer direct({{kOk, "full", 0, 0, false, 2}});
    HttpClient client;
    client.SetProxyHost("127.0.0.1");
    std::string port = std::to_string(proxy.port());
    client.SetProxyPort(static_cast<uint16_t>(proxy.port()));
    std::string log = httptest::TakeLog();
    size_t first = log.find("DEBUG - 0 http_client.cpp(");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find("): [HttpClient::SetProxy][host=127.0.0.1, port=0]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("): [HttpClient::SetProxy][host=127.0.0.1, port=" + port + "]\n"), std::string::npos) << log;

    EXPECT_EQ(client.Get("http://target.invalid/via"), 200);
    EXPECT_EQ(proxy.Request(0).rfind("GET http://target.invalid/via HTTP/1.0\r\n", 0), 0u);

    // A host without a port, or a port without a host, means no proxy.
    HttpClient hostOnly("127.0.0.1", 0);
    EXPECT_EQ(hostOnly.Get(direct.Url("/a")), 200);
    HttpClient portOnly("", static_cast<uint16_t>(proxy.port()));
    EXPECT_EQ(portOnly.Get(direct.Url("/b")), 200);
    EXPECT_EQ(direct.Request(0).rfind("GET /a HTTP/1.0\r\n", 0), 0u);
    EXPECT_EQ(direct.Request(1).rfind("GET /b HTTP/1.0\r\n", 0), 0u);
}

// Each request goes through the proxy of the object that makes it, whatever other threads apply
// to the process meanwhile.
TEST_F(HttpClientTest, EachRequestUsesItsOwnClientsProxy) {
    // Both peers get the same count as the number of requests each thread sends.
    const int requests = 60;
    ScriptedPeer proxy({{kOk, "full", 0, 0, false, requests}});
    ScriptedPeer direct({{kOk, "full", 0, 0, false, requests}});
    std::atomic<bool> done{false};
    // The toggler keeps reapplying two opposite proxy settings. If a request read a process-wide
    // setting instead of its own client's, some proxied request would reach the direct peer or the
    // other way round, and the request lines below would not match.
    std::thread toggler([&] {
        HttpClient viaProxy("127.0.0.1", static_cast<uint16_t>(proxy.port()));
        HttpClient withoutProxy;
        while (!done) {
            viaProxy.SetProxy();
            withoutProxy.SetProxy();
        }
    });
    std::vector<int> proxied(requests), unproxied(requests);
    std::thread throughProxy([&] {
        for (int i = 0; i < requests; ++i) {
            HttpClient client("127.0.0.1", static_cast<uint16_t>(proxy.port()));
            proxied[i] = client.Get("http://target.invalid/proxied");
        }
    });
    std::thread straight([&] {
        for (int i = 0; i < requests; ++i) {
            HttpClient client;
            unproxied[i] = client.Get(direct.Url("/direct"));
        }
    });
    throughProxy.join();
    straight.join();
    // The toggler is stopped only after both request threads have joined, so it runs during every
    // request.
    done = true;
    toggler.join();
    for (int i = 0; i < requests; ++i) {
        EXPECT_EQ(proxied[i], 200) << i;
        EXPECT_EQ(unproxied[i], 200) << i;
        // Only requests that went through the proxy carry the absolute URL.
        EXPECT_EQ(proxy.Request(i).rfind("GET http://target.invalid/proxied HTTP/1.0\r\n", 0), 0u) << i;
        EXPECT_EQ(direct.Request(i).rfind("GET /direct HTTP/1.0\r\n", 0), 0u) << i;
    }
}

TEST_F(HttpClientTest, EveryStatusKeepsItsBody) {
    // These four steps answer the four requests below, one each and in order.
    ScriptedPeer peer({{"HTTP/1.0 404 Not Found\r\nContent-Type: text/plain\r\n\r\nmissing"},
                       {"HTTP/1.1 500 Internal Server Error\r\n\r\nbroken"},
                       {"no status line\r\n\r\nignored"},
                       {"HTTP/1.0 302 Found\r\n\r\nno location"}});
    HttpClient client;
    EXPECT_EQ(client.Get(peer.Url("/1")), 404);
    EXPECT_EQ(client.GetBody(), "missing");
    EXPECT_EQ(client.Get(peer.Url("/2")), 500);
    EXPECT_EQ(client.GetBody(), "broken");
    // No understandable status line: status 0, the previous body stays.
    EXPECT_EQ(client.Get(peer.Url("/3")), 0);
    EXPECT_EQ(client.GetStatus(), 0);
    EXPECT_EQ(client.GetBody(), "broken");
    // A 3xx without a location is an ordinary answer.
    EXPECT_EQ(client.Get(peer.Url("/4")), 302);
    EXPECT_EQ(client.GetBody(), "no location");
}

TEST_F(HttpClientTest, FailedRequestKeepsThePreviousBody) {
    ScriptedPeer peer({{kOk}});
    HttpClient client;
    EXPECT_EQ(client.Get(peer.Url("/first")), 200);
    // Nothing listens on UnusedPort, so the connection fails. Either of two connect error texts is
    // accepted.
    EXPECT_EQ(client.Get("http://127.0.0.1:" + std::to_string(httptest::UnusedPort()) + "/second"), -1);
    EXPECT_EQ(client.GetStatus(), -1);
    EXPECT_EQ(client.GetBody(), "ok");
    std::string log = httptest::TakeLog();
    EXPECT_TRUE(log.find("[__xmlIOErr][a=10][b=0][c=Error connecting to remote host]") != std::string::npos ||
                log.find("[__xmlIOErr][a=10][b=0][c=error connecting to HTTP server]") != std::string::npos)
        << log;
}

// An answer whose two Content-Length lines disagree is refused, whichever of them the body fits.
TEST_F(HttpClientTest, ConflictingContentLengthsRefuseTheAnswer) {
    // The second answer's 9-byte body fits its second length. Even so, the disagreeing lengths
    // make Get return -1, and the body from the first answer is kept.
    ScriptedPeer peer({{kOk}, {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\nsmuggled!"}});
    HttpClient client;
    EXPECT_EQ(client.Get(peer.Url("/first")), 200);
    EXPECT_EQ(client.Get(peer.Url("/second")), -1);
    EXPECT_EQ(client.GetBody(), "ok");
    EXPECT_NE(httptest::TakeLog().find("[c=conflicting Content-Length\n]"), std::string::npos);
}

TEST_F(HttpClientTest, EmptyUrlThrows) {
    HttpClient client;
    try {
        client.Get("");
        FAIL() << "no exception";
    } catch (const velnor::common::RuntimeException& e) {
        // The exception carries code 0, and the status stays 0 because no request was made.
        EXPECT_EQ(e.Message(), "HttpClient::SendMethod: url is not defined");
        EXPECT_EQ(e.Code(), 0);
    }
    EXPECT_EQ(client.GetStatus(), 0);
}

TEST_F(HttpClientTest, RefusedUrlsMakeNoConnection) {
    // A non-blocking listener bound to port 0 gets a free loopback port, which getsockname then
    // reads back. Any URL that wrongly connected here would leave a pending connection for accept
    // to find.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string hostPort = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    // Refused: https, the scheme written in capitals or mixed case, ftp, no scheme, a relative
    // path, no host, a space in the path, and port 70000, which does not fit 16 bits.
    const std::vector<std::string> urls = {"https://" + hostPort + "/", "HTTP://" + hostPort + "/", "Http://" + hostPort + "/",
                                   "ftp://" + hostPort + "/", hostPort + "/x", "/relative", "http:///nohost",
                                   "http://" + hostPort + "/with space", "http://127.0.0.1:70000/"};
    for (const std::string& url : urls) {
        HttpClient client;
        EXPECT_EQ(client.Get(url), -1) << url;
        EXPECT_NE(httptest::TakeLog().find("ERROR - 0 nanohttp.cpp("), std::string::npos);
    }
    HttpClient client;
    client.Get("https://" + hostPort + "/");
    // The https case is repeated on its own so that its exact error line, with a=10 and b=2020,
    // can be checked.
    EXPECT_NE(httptest::TakeLog().find("): [__xmlIOErr][a=10][b=2020][c=Not a valid HTTP URI]\n"), std::string::npos);
    // On a non-blocking listener, accept failing with EAGAIN means no connection was ever queued.
    EXPECT_EQ(accept(listener, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(listener);
}

TEST_F(HttpClientTest, TimeoutIsLogged) {
    // A timeout of 0 is logged like any other value.
    HttpClient::SetTimeout(0);
    HttpClient::SetTimeout(20);
    std::string log = httptest::TakeLog();
    EXPECT_NE(log.find("[xmlNanoHTTPSetTimeout][timeout=0]\n"), std::string::npos);
    EXPECT_NE(log.find("[xmlNanoHTTPSetTimeout][timeout=20]\n"), std::string::npos);
}

// This builds a 302 head with the given Location and no body.
std::string RedirectTo(const std::string& target) { return "HTTP/1.0 302 Found\r\nLocation: " + target + "\r\n\r\n"; }

TEST_F(HttpClientTest, TenRedirectsAreFollowed) {
    // The peer writes its own port in place of {port}, as the Host lines in the expected requests
    // show. Request 0 is /start and requests 1 to 10 are the ten hops, after which the 200 step
    // answers.
    ScriptedPeer peer({{RedirectTo("http://127.0.0.1:{port}/hop"), "full", 0, 0, false, 10},
                       {"HTTP/1.0 200 OK\r\n\r\narrived"}});
    HttpClient client;
    client.SetHeader("Content-type", "text/xml");
    EXPECT_EQ(client.Post(peer.Url("/start"), "payload"), 200);
    EXPECT_EQ(client.GetBody(), "arrived");
    // Every hop repeats method, body and content type.
    const std::string hop = "POST /hop HTTP/1.0\r\n" + HostLine(peer) + "Content-Type: text/xml\r\nContent-Length: 7\r\n\r\npayload";
    EXPECT_EQ(peer.Request(1), hop);
    EXPECT_EQ(peer.Request(10), hop);
}

TEST_F(HttpClientTest, TheEleventhRedirectFails) {
    // Eleven redirects in a row: requests 0 to 10 are made, and the redirect answering request 10
    // makes Get return -1.
    ScriptedPeer peer({{RedirectTo("http://127.0.0.1:{port}/hop"), "full", 0, 0, false, 11}});
    HttpClient client;
    EXPECT_EQ(client.Get(peer.Url("/start")), -1);
    EXPECT_TRUE(peer.SawRequest(10));
}

TEST_F(HttpClientTest, RelativeRedirectKeepsThePort) {
    // The relative Location is resolved against the peer's host and port, as the Host line of
    // request 1 shows, and the query is kept.
    ScriptedPeer peer({{"HTTP/1.0 301 Moved\r\nLocation: /next?q=2\r\n\r\nold body"}, {kOk}});
    HttpClient client;
    EXPECT_EQ(client.Get(peer.Url("/old")), 200);
    EXPECT_EQ(peer.Request(1), "GET /next?q=2 HTTP/1.0\r\n" + HostLine(peer) + "Content-Length: 0\r\n\r\n");
}

TEST_F(HttpClientTest, RedirectedRequestWithout3xxLocationRepeatsItsTarget) {
    // After the first redirect, each 307 without a Location is taken as a redirect to the same
    // target. Requests 1 to 10 therefore all ask for /again until the redirect limit makes Get
    // return -1. This differs from the lone 302 without a Location earlier, which counted as an
    // ordinary answer.
    ScriptedPeer peer({{RedirectTo("/again")}, {"HTTP/1.0 307 Again\r\n\r\n", "full", 0, 0, false, 10}});
    HttpClient client;
    EXPECT_EQ(client.Get(peer.Url("/start")), -1);
    for (int k = 1; k <= 10; ++k) EXPECT_EQ(peer.Request(k).rfind("GET /again HTTP/1.0\r\n", 0), 0u) << k;
}

}  // namespace
