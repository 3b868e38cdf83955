// GET and POST through a real HTTP proxy (tinyproxy) to the scripted peer.
#include <gtest/gtest.h>

#include <string>

#include "http_client.h"
#include "http_test_support.h"

using httptest::ScriptedPeer;
using velnor::zelvik::HttpClient;

namespace {

// Sends a GET through the proxy given to the constructor and a POST through the proxy setters,
// then checks what the peer recorded as requests 0 and 1.
TEST(Tinyproxy, GetAndPostReachThePeer) {
    HttpClient::SetTimeout(10);
    httptest::Tinyproxy proxy;
    std::string body;
    for (int i = 0; i < 100000; ++i) body += static_cast<char>('a' + i % 26);
    // One step per request. The first reply's Content-Length 9 matches the nine bytes of
    // "fetched\r\n"; the second reply has no length, so under HTTP/1.0 its body ends when the
    // connection closes.
    ScriptedPeer peer({{"HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nfetched\r\n"},
                       {"HTTP/1.0 201 Created\r\nContent-Type: text/xml\r\n\r\n<answer/>"}});

    HttpClient getter("127.0.0.1", static_cast<uint16_t>(proxy.port()));
    EXPECT_EQ(getter.Get(peer.Url("/config/zelvik.xml?v=2")), 200);
    EXPECT_EQ(getter.GetBody(), "fetched\r\n");
    std::string get = peer.Request(0);
    EXPECT_EQ(get.rfind("GET /config/zelvik.xml?v=2 HTTP/1.", 0), 0u) << get;
    // Through a proxy, the Host header must name the peer, not the proxy.
    EXPECT_NE(get.find("Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"), std::string::npos) << get;

    HttpClient poster;
    poster.SetProxyHost("127.0.0.1");
    poster.SetProxyPort(static_cast<uint16_t>(proxy.port()));
    poster.SetHeader("Content-type", "text/xml");
    poster.SetHeader("Accept", "*/*");
    EXPECT_EQ(poster.Post(peer.Url("/RPC2"), body), 201);
    EXPECT_EQ(poster.GetBody(), "<answer/>");
    std::string post = peer.Request(1);
    EXPECT_EQ(post.rfind("POST /RPC2 HTTP/1.", 0), 0u) << post.substr(0, 200);
    EXPECT_NE(post.find("Content-Type: text/xml\r\n"), std::string::npos);
    // The 100000-byte body must arrive unchanged as the tail of the recorded request.
    ASSERT_GE(post.size(), body.size());
    EXPECT_EQ(post.substr(post.size() - body.size()), body);
}

}  // namespace
