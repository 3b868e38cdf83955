// Peers that stall, reset or close early: every request ends, in bounded time, without a signal.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http_client.h"
#include "http_test_support.h"
#include "nanohttp/nanohttp.h"

using httptest::PeerStep;
using httptest::ScriptedPeer;
using velnor::zelvik::HttpClient;

namespace {

class FailureTest : public ::testing::Test {
protected:
    void SetUp() override {
        HttpClient::SetTimeout(1);
        httptest::TakeLog();
    }
    void TearDown() override {
        HttpClient::SetTimeout(20);
        HttpTransportSetInactivityLimit(kHttpInactivityLimitSeconds);
    }

    // Runs a GET and returns its status; the seconds it took go to *seconds.
    static int TimedGet(HttpClient& client, const std::string& url, double* seconds) {
        auto start = std::chrono::steady_clock::now();
        int status = client.Get(url);
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return status;
    }
};

PeerStep Stalling(const std::string& reply) {
    PeerStep step{reply};
    step.stall = 30;
    return step;
}

TEST_F(FailureTest, StallInTheBodyFailsWhenTheLengthIsShort) {
    ScriptedPeer peer({{"HTTP/1.0 200 OK\r\n\r\nbefore"}, Stalling("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npartial")});
    HttpClient client;
    double seconds = 0;
    EXPECT_EQ(TimedGet(client, peer.Url("/ok"), &seconds), 200);
    EXPECT_EQ(TimedGet(client, peer.Url("/stall"), &seconds), -1);
    EXPECT_LT(seconds, 8.0);
    EXPECT_GE(seconds, 0.9);
    EXPECT_EQ(client.GetBody(), "before");
    EXPECT_NE(httptest::TakeLog().find("[c=body shorter than Content-Length\n]"), std::string::npos);
}

TEST_F(FailureTest, StallWithoutLengthEndsTheBodyWithWhatCame) {
    ScriptedPeer peer({Stalling("HTTP/1.0 200 OK\r\n\r\npartial")});
    HttpClient client;
    double seconds = 0;
    EXPECT_EQ(TimedGet(client, peer.Url("/stall"), &seconds), 200);
    EXPECT_EQ(client.GetBody(), "partial");
    EXPECT_LT(seconds, 8.0);
}

TEST_F(FailureTest, StallBeforeTheHeadGivesNoStatus) {
    ScriptedPeer peer({Stalling("")});
    HttpClient client;
    double seconds = 0;
    EXPECT_EQ(TimedGet(client, peer.Url("/silent"), &seconds), 0);
    EXPECT_LT(seconds, 8.0);
}

TEST_F(FailureTest, TimeoutZeroStillEndsAfterTheInactivityLimit) {
    HttpClient::SetTimeout(0);
    HttpTransportSetInactivityLimit(1);
    ScriptedPeer peer({Stalling("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n12")});
    HttpClient client;
    double seconds = 0;
    EXPECT_EQ(TimedGet(client, peer.Url("/stall"), &seconds), -1);
    EXPECT_LT(seconds, 8.0);
}

TEST_F(FailureTest, ResetInTheBody) {
    PeerStep reset{"HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n"};
    reset.bodySize = 1000;
    reset.reset = true;
    ScriptedPeer peer({reset});
    HttpClient client;
    EXPECT_EQ(client.Get(peer.Url("/reset")), -1);
}

TEST_F(FailureTest, PeerClosingBeforeReadingDoesNotKillTheProcess) {
    PeerStep early{""};
    early.read = "none";
    ScriptedPeer peer({early, {"HTTP/1.0 200 OK\r\n\r\nalive"}});
    HttpClient client;
    EXPECT_EQ(client.Post(peer.Url("/big"), std::string(16 * 1024 * 1024, 'p')), 0);
    EXPECT_NE(httptest::TakeLog().find("[__xmlIOErr][a=10][b=0][c=send failed\n]"), std::string::npos);
    EXPECT_EQ(client.Get(peer.Url("/after")), 200);
    EXPECT_EQ(client.GetBody(), "alive");
}

}  // namespace
