// Peers that stall, trickle, reset or close early: every request ends, in bounded time, without a
// signal, and only a complete answer counts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/exception.h"
#include "http_client.h"
#include "http_test_support.h"
#include "nanohttp/nanohttp.h"

using httptest::PeerStep;
using httptest::ScriptedPeer;
using velnor::zelvik::HttpClient;

namespace {

// Sets the client time-out to 1 second and empties the log before each test. Afterwards it puts
// back a time-out of 20 and the library-constant inactivity limit, request cap and body limit.
// These settings are changed through static and free functions, so without TearDown they would
// carry into later tests.
class FailureTest : public ::testing::Test {
protected:
    void SetUp() override {
        HttpClient::SetTimeout(1);
        // Discards log text from earlier tests, so each test's TakeLog sees only its own messages.
        httptest::TakeLog();
    }
    void TearDown() override {
        HttpClient::SetTimeout(20);
        HttpTransportSetInactivityLimit(kHttpInactivityLimitSeconds);
        HttpTransportSetRequestCap(kHttpRequestCapSeconds);
        HttpTransportSetBodyLimit(kHttpMaxBodyBytes);
    }

    // Runs a GET and returns its status; the seconds it took go to *seconds.
    static int TimedGet(HttpClient& client, const std::string& url, double* seconds) {
        auto start = std::chrono::steady_clock::now();
        int status = client.Get(url);
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return status;
    }
};

// The peer sends the reply and then holds the connection open for 30 seconds, longer than any
// limit used here. Only the client's own limits can end such a request.
PeerStep Stalling(const std::string& reply) {
    PeerStep step{reply};
    step.stall = 30;
    return step;
}

TEST_F(FailureTest, StallInTheBodyFailsWhenTheLengthIsShort) {
    // The first connection answers in full. The second promises 100 bytes, sends 7 and stalls.
    ScriptedPeer peer({{"HTTP/1.0 200 OK\r\n\r\nbefore"}, Stalling("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npartial")});
    HttpClient client;
    double seconds = 0;
    EXPECT_EQ(TimedGet(client, peer.Url("/ok"), &seconds), 200);
    EXPECT_EQ(TimedGet(client, peer.Url("/stall"), &seconds), -1);
    EXPECT_LT(seconds, 8.0);
    // At least 0.9 s shows that the 1-second time-out ended the request, not an early error.
    EXPECT_GE(seconds, 0.9);
    // A failed request leaves the body of the previous successful request in place.
    EXPECT_EQ(client.GetBody(), "before");
    std::string log = httptest::TakeLog();
    // Either the per-receive time-out or the whole-request deadline may fire first, so both
    // messages are accepted.
    EXPECT_TRUE(log.find("[c=recv timed out\n]") != std::string::npos ||
                log.find("[c=request deadline passed\n]") != std::string::npos)
        << log;
}

// Only the peer's close ends a body without Content-Length: a stall is a failure, not the end.
TEST_F(FailureTest, StallWithoutLengthFails) {
    ScriptedPeer peer({{"HTTP/1.0 200 OK\r\n\r\nbefore"}, Stalling("HTTP/1.0 200 OK\r\n\r\npartial")});
    HttpClient client;
    double seconds = 0;
    EXPECT_EQ(TimedGet(client, peer.Url("/ok"), &seconds), 200);
    EXPECT_EQ(TimedGet(client, peer.Url("/stall"), &seconds), -1);
    EXPECT_EQ(client.GetBody(), "before");
    EXPECT_LT(seconds, 8.0);
}

TEST_F(FailureTest, StallBeforeTheHeadFails) {
    // The peer accepts and sends nothing, so the request fails while waiting for the status line.
    ScriptedPeer peer({Stalling("")});
    HttpClient client;
    double seconds = 0;
    EXPECT_EQ(TimedGet(client, peer.Url("/silent"), &seconds), -1);
    EXPECT_LT(seconds, 8.0);
}

TEST_F(FailureTest, TimeoutZeroStillEndsAfterTheInactivityLimit) {
    // With a time-out of 0, the 1-second inactivity limit of the transport still ends the stall.
    HttpClient::SetTimeout(0);
    HttpTransportSetInactivityLimit(1);
    ScriptedPeer peer({Stalling("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n12")});
    HttpClient client;
    double seconds = 0;
    EXPECT_EQ(TimedGet(client, peer.Url("/stall"), &seconds), -1);
    EXPECT_LT(seconds, 8.0);
}

TEST_F(FailureTest, ResetInTheBody) {
    // Announces 100000 bytes, sends 1000 and resets the connection. A reset in mid-body must fail
    // with -1.
    PeerStep reset{"HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n"};
    reset.bodySize = 1000;
    reset.reset = true;
    ScriptedPeer peer({reset});
    HttpClient client;
    EXPECT_EQ(client.Get(peer.Url("/reset")), -1);
}

TEST_F(FailureTest, PeerClosingBeforeReadingDoesNotKillTheProcess) {
    // The peer closes without reading, and the 16 MiB body is too large to fit in socket buffers,
    // so the send fails. The process must survive the write to a closed socket, log the failed
    // send, and keep the client usable for the next request.
    PeerStep early{""};
    early.read = "none";
    ScriptedPeer peer({early, {"HTTP/1.0 200 OK\r\n\r\nalive"}});
    HttpClient client;
    EXPECT_EQ(client.Post(peer.Url("/big"), std::string(16 * 1024 * 1024, 'p')), -1);
    EXPECT_NE(httptest::TakeLog().find("[__xmlIOErr][a=10][b=0][c=send failed\n]"), std::string::npos);
    EXPECT_EQ(client.Get(peer.Url("/after")), 200);
    EXPECT_EQ(client.GetBody(), "alive");
}

// One row of SlowPeersEndAtTheRequestCap: the peer's script and the outcome and timing class it
// must produce.
struct SlowPeerCase {
    const char* name;
    PeerStep step;
    int status;        // what the request must end with
    const char* body;  // the body it must leave
    bool quick;        // ends well before the time-out
};

// Sends the reply, then paces out the trickle bytes, one per interval in seconds. The cases below
// rely on this. trickleCount, where set, bounds how many bytes go out.
PeerStep Trickling(const std::string& reply, const std::string& bytes, double interval) {
    PeerStep step{reply};
    step.trickle = bytes;
    step.trickleInterval = interval;
    return step;
}

// Each request ends within the cap of the whole request (here as short as the time-out) with the
// right result. The bytes of the trickling peers come far more often than the time-out, so only
// the cap can end them. The cases run at the same time.
TEST_F(FailureTest, SlowPeersEndAtTheRequestCap) {
    // The request cap equals the time-out, so the cap is what ends every slow case.
    const int timeout = 3;
    HttpClient::SetTimeout(timeout);
    HttpTransportSetRequestCap(timeout);
    // The quick cases end on the data alone. A short body followed by the peer's close fails. A
    // close without a length completes. A satisfied Content-Length completes even with the peer
    // still open, and extra bytes are dropped: 3 of "whole" give "who". A 204 has no body despite
    // its Content-Length of 9.
    const std::vector<SlowPeerCase> cases = {
        {"silent", Stalling(""), -1, "", false},
        {"trickling head", Trickling("HTTP/1.0 200 OK\r\n", "X-Slow: y\r\n", 0.05), -1, "", false},
        {"trickling status line", Trickling("", "HTTP/1.0 200 OK", 0.3), -1, "", false},
        {"trickling body", Trickling("HTTP/1.0 200 OK\r\n\r\n", "x", 0.2), -1, "", false},
        {"trickling body of known length",
         Trickling("HTTP/1.0 200 OK\r\nContent-Length: 1000000\r\n\r\n", "x", 0.2), -1, "", false},
        {"redirect with a trickling body",
         Trickling("HTTP/1.0 302 Found\r\nLocation: /next\r\n\r\n", "x", 0.2), -1, "", false},
        {"short body", {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n12345"}, -1, "", true},
        {"no length, closed", {"HTTP/1.0 200 OK\r\n\r\nwhole"}, 200, "whole", true},
        {"no length, kept open", Stalling("HTTP/1.0 200 OK\r\n\r\npart"), -1, "", false},
        {"length, kept open", Stalling("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nwhole"), 200, "whole", true},
        {"length, more behind it", Stalling("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nwhole"), 200, "who", true},
        {"no body, kept open", Stalling("HTTP/1.0 204 No Content\r\nContent-Length: 9\r\n\r\n"), 204, "", true},
    };
    // Peers start in parallel threads, each writing only its own slot, so the vector is sized up
    // front and never resized while they write.
    std::vector<std::unique_ptr<ScriptedPeer>> peers(cases.size());
    std::vector<std::thread> starters;
    for (size_t i = 0; i < cases.size(); ++i)
        starters.emplace_back([&, i] { peers[i] = std::make_unique<ScriptedPeer>(std::vector<PeerStep>{cases[i].step}); });
    for (auto& starter : starters) starter.join();
    std::vector<int> statuses(cases.size());
    std::vector<std::string> bodies(cases.size());
    std::vector<double> seconds(cases.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); ++i) {
        // Each request gets its own thread and client, so the 12 cases together take about one cap
        // rather than twelve.
        threads.emplace_back([&, i] {
            HttpClient client;
            statuses[i] = TimedGet(client, peers[i]->Url("/slow"), &seconds[i]);
            bodies[i] = client.GetBody();
        });
    }
    for (auto& thread : threads) thread.join();
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(statuses[i], cases[i].status) << cases[i].name;
        EXPECT_EQ(bodies[i], cases[i].body) << cases[i].name;
        // Quick cases must finish a second under the cap, so under 2 s here. The rest get the cap
        // plus 4 s of slack, so under 7 s.
        EXPECT_LT(seconds[i], cases[i].quick ? timeout - 1.0 : timeout + 4.0) << cases[i].name;
    }
}

TEST_F(FailureTest, TimeoutZeroStillEndsATrickleAtTheRequestCap) {
    // A byte every 0.1 s stays well inside the 1-second inactivity limit, so only the 2-second
    // request cap ends the trickle, and the log must say so.
    HttpClient::SetTimeout(0);
    HttpTransportSetInactivityLimit(1);
    HttpTransportSetRequestCap(2);
    ScriptedPeer peer({Trickling("HTTP/1.0 200 OK\r\n\r\n", "x", 0.1)});
    HttpClient client;
    double seconds = 0;
    EXPECT_EQ(TimedGet(client, peer.Url("/trickle"), &seconds), -1);
    EXPECT_LT(seconds, 6.0);
    EXPECT_NE(httptest::TakeLog().find("[c=request deadline passed\n]"), std::string::npos);
}

// Answers that arrive steadily but take several time-outs in all: each wait is short, so they
// complete. The cases run at the same time.
TEST_F(FailureTest, SteadySlowAnswersOutlastingTheTimeoutComplete) {
    // Bytes arrive 0.05 to 0.06 s apart, far inside the 1-second time-out. In total, though, 40
    // bytes at 0.06 s take about 2.4 s, so each case outlasts the time-out and must still
    // complete.
    HttpClient::SetTimeout(1);
    const std::string digits = "0123456789";
    const std::string head = "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody";
    struct Case {
        const char* name;
        PeerStep step;
        const std::string body;
    };
    std::vector<Case> cases = {
        {"body of known length", Trickling("HTTP/1.0 200 OK\r\nContent-Length: 40\r\n\r\n", digits, 0.06),
         digits + digits + digits + digits},
        {"body up to the close", Trickling("HTTP/1.0 200 OK\r\n\r\n", digits, 0.06), digits + digits + digits + digits},
        {"slow head", Trickling("", head, 0.05), "body"},
    };
    // 40 bytes of the cycled digits make exactly the 40 announced bytes, four copies of the
    // digits.
    cases[0].step.trickleCount = 40;
    cases[1].step.trickleCount = 40;
    // The whole response, head and 4-byte body, is trickled, so the count is its full length.
    cases[2].step.trickleCount = static_cast<long>(head.size());
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    for (const Case& item : cases) peers.push_back(std::make_unique<ScriptedPeer>(std::vector<PeerStep>{item.step}));
    std::vector<int> statuses(cases.size());
    std::vector<std::string> bodies(cases.size());
    std::vector<double> seconds(cases.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cases.size(); ++i) {
        threads.emplace_back([&, i] {
            HttpClient client;
            statuses[i] = TimedGet(client, peers[i]->Url("/slow"), &seconds[i]);
            bodies[i] = client.GetBody();
        });
    }
    for (auto& thread : threads) thread.join();
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(statuses[i], 200) << cases[i].name;
        EXPECT_EQ(bodies[i], cases[i].body) << cases[i].name;
        EXPECT_GT(seconds[i], 1.5) << cases[i].name;  // longer than the time-out
    }
}

// One byte each time just before a wait would run out: only the cap of the whole request ends it.
TEST_F(FailureTest, ATrickleJustUnderTheTimeoutEndsAtTheRequestCap) {
    // A byte every 0.8 s never lets a 2-second wait run out. The 4-second cap ends the request,
    // which therefore cannot end before about 3.5 s.
    HttpClient::SetTimeout(2);
    HttpTransportSetRequestCap(4);
    ScriptedPeer peer({Trickling("HTTP/1.0 200 OK\r\n\r\n", "x", 0.8)});
    HttpClient client;
    double seconds = 0;
    EXPECT_EQ(TimedGet(client, peer.Url("/trickle"), &seconds), -1);
    EXPECT_GE(seconds, 3.5);
    EXPECT_NE(httptest::TakeLog().find("[c=request deadline passed\n]"), std::string::npos);
}

TEST_F(FailureTest, BodiesBeyondTheLimitFail) {
    // Three responses against a 1000-byte limit. 1001 bytes without a length fail once the limit
    // is crossed. An announced length above the limit fails before any body is awaited. Exactly
    // 1000 bytes pass.
    HttpTransportSetBodyLimit(1000);
    PeerStep unannounced{"HTTP/1.0 200 OK\r\n\r\n"};
    unannounced.bodySize = 1001;
    // 5000000000 is also beyond the range of 32-bit integers.
    PeerStep announced{"HTTP/1.0 200 OK\r\nContent-Length: 5000000000\r\n\r\n"};
    announced.stall = 30;  // nothing follows: the announcement alone fails at once
    PeerStep atTheLimit{"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n"};
    atTheLimit.bodySize = 1000;
    ScriptedPeer peer({unannounced, announced, atTheLimit});
    HttpClient client;
    double seconds = 0;
    EXPECT_EQ(client.Get(peer.Url("/unannounced")), -1);
    EXPECT_EQ(TimedGet(client, peer.Url("/announced"), &seconds), -1);
    // Under 0.9 s, below the 1-second time-out, which shows the announcement itself was refused
    // rather than the stall running out.
    EXPECT_LT(seconds, 0.9);
    EXPECT_NE(httptest::TakeLog().find("[c=body larger than the limit\n]"), std::string::npos);
    EXPECT_EQ(client.Get(peer.Url("/limit")), 200);
    EXPECT_EQ(client.GetBody(), std::string(1000, 'x'));
}

// A peer that accepts and never reads: the request fails when the body cannot be sent, without
// a second wait for an answer that cannot come.
TEST_F(FailureTest, UnsentBodyFailsAtOnce) {
    const int timeout = 3;
    // A 64 MiB body overflows the socket buffers of a peer that never reads, so the send itself
    // waits out one 3-second time-out. The bound of 5.5 s admits one time-out plus slack, but not
    // two.
    HttpClient::SetTimeout(timeout);
    PeerStep deaf{""};
    deaf.read = "none";
    deaf.stall = 30;
    ScriptedPeer peer({deaf});
    HttpClient client;
    const std::string body(64 * 1024 * 1024, 'p');
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Post(peer.Url("/deaf"), body), -1);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // One time-out for the send, not a second one for the answer.
    EXPECT_LT(seconds, 2 * timeout - 0.5);
}

TEST_F(FailureTest, CancelEndsARequestInFlight) {
    HttpClient::SetTimeout(20);
    ScriptedPeer peer({Stalling(""), Trickling("HTTP/1.0 200 OK\r\n\r\n", "x", 0.1)});
    std::atomic<bool> cancel{false};
    // Each path runs with a fresh client and a flag set from another thread after 300 ms. With a
    // 20-second time-out, ending under 5 s shows the flag ended the request.
    for (const char* path : {"/silent", "/trickle"}) {
        // Reset for the second path, since the first run left it true.
        cancel = false;
        HttpClient client;
        client.SetCancelFlag(&cancel);
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancel = true;
        });
        double seconds = 0;
        EXPECT_EQ(TimedGet(client, peer.Url(path), &seconds), -1) << path;
        canceller.join();
        EXPECT_LT(seconds, 5.0) << path;
    }
    EXPECT_NE(httptest::TakeLog().find("[c=request cancelled\n]"), std::string::npos);
}

// A request that failed either cannot have reached the peer or went out whole and lost its answer;
// only the second may have been taken by the peer.
TEST_F(FailureTest, ALostAnswerIsToldFromARequestThatCannotHaveArrived) {
    struct Case {
        const char* name;
        std::vector<PeerStep> steps;  // none: nobody listens
        std::string body;
        int status;
        bool lost;
    };
    PeerStep closing{""};
    PeerStep resetting{""};
    resetting.reset = true;
    PeerStep deaf{""};
    deaf.read = "none";
    // A port with no listener, used as the redirect target. The "nobody listens" case picks a
    // fresh one of its own.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(httptest::UnusedPort()) + "/next";
    const std::string small = "<call/>";
    // lost is true only when the request went out whole and its answer then failed. A close or
    // reset right after the request gives status 0, and a cut-off or stalled answer gives -1. A
    // refused connection, an unread 16 MiB body and any whole answer, even a 502, give false.
    const std::vector<Case> cases = {
        {"nobody listens", {}, small, -1, false},
        {"closed before the request was read", {deaf}, std::string(16 * 1024 * 1024, 'p'), -1, false},
        {"redirected to nobody", {{"HTTP/1.0 302 Found\r\nLocation: " + nowhere + "\r\nContent-Length: 0\r\n\r\n"}},
         small, -1, false},
        {"whole error answer", {{"HTTP/1.0 502 Bad Gateway\r\nContent-Length: 3\r\n\r\nbad"}}, small, 502, false},
        {"whole answer", {{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}}, small, 200, false},
        {"closed after reading the request", {closing}, small, 0, true},
        {"reset after reading the request", {resetting}, small, 0, true},
        {"body cut off", {{"HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npartial"}}, small, -1, true},
        {"error answer cut off", {{"HTTP/1.0 502 Bad Gateway\r\nContent-Length: 100\r\n\r\nbad"}}, small, -1, true},
        {"no answer in time", {Stalling("")}, small, -1, true},
        {"body stalled", {Stalling("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n12")}, small, -1, true},
        {"lost after a redirect",
         {{"HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:{port}/again\r\nContent-Length: 0\r\n\r\n"}, closing},
         small, 0, true},
    };
    // One peer answers the cases' connections in turn.
    std::vector<PeerStep> steps;
    // All steps are joined in table order, so the cases must run in that same order for each
    // connection to meet its own step. The redirect case uses two steps, and cases without steps
    // use none.
    for (const Case& c : cases) steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    ScriptedPeer peer(steps);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string url =
            c.steps.empty() ? "http://127.0.0.1:" + std::to_string(httptest::UnusedPort()) + "/call" : peer.Url("/call");
        HttpClient client;
        EXPECT_EQ(client.Post(url, c.body), c.status);
        EXPECT_EQ(client.AnswerLost(), c.lost);
    }
}

// Each request tells of itself: a lost answer before it does not count for it.
TEST_F(FailureTest, ALostAnswerCountsForItsOwnRequestOnly) {
    // Each Post sets the lost flag afresh: lost, then answered, then lost again.
    PeerStep closing{""};
    ScriptedPeer peer({closing, {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"}, closing});
    HttpClient client;
    EXPECT_EQ(client.Post(peer.Url("/lost"), "a"), 0);
    EXPECT_TRUE(client.AnswerLost());
    EXPECT_EQ(client.Post(peer.Url("/answered"), "b"), 200);
    EXPECT_FALSE(client.AnswerLost());
    EXPECT_EQ(client.Post(peer.Url("/lost"), "c"), 0);
    EXPECT_TRUE(client.AnswerLost());
    // A Post that throws on an empty URL, before anything is sent, leaves the flag false.
    EXPECT_THROW(client.Post("", "d"), velnor::common::RuntimeException);
    EXPECT_FALSE(client.AnswerLost());
}

// A cancel while the answer is awaited: the request went out whole, so it may have arrived.
TEST_F(FailureTest, ACancelAfterTheRequestWentOutLosesTheAnswer) {
    HttpClient::SetTimeout(20);
    ScriptedPeer peer({Stalling("")});
    std::atomic<bool> cancel{false};
    HttpClient client;
    client.SetCancelFlag(&cancel);
    std::thread canceller([&] {
        // Waits up to 200 × 25 ms, about 5 s, for the peer to see the request, so the cancel lands
        // while the answer is awaited and not during the send.
        for (int i = 0; i < 200 && !peer.SawRequest(0); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        cancel = true;
    });
    EXPECT_EQ(client.Post(peer.Url("/call"), "<call/>"), -1);
    canceller.join();
    EXPECT_TRUE(client.AnswerLost());
}

TEST_F(FailureTest, DeadlineOfTheCallerEndsTheRequest) {
    HttpClient::SetTimeout(20);
    ScriptedPeer peer({Trickling("HTTP/1.0 200 OK\r\n\r\n", "x", 0.1)});
    HttpClient client;
    // A caller deadline one second out ends a trickle that the 20-second time-out would not stop
    // in time; it must end within 5 s.
    client.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    double seconds = 0;
    EXPECT_EQ(TimedGet(client, peer.Url("/trickle"), &seconds), -1);
    EXPECT_LT(seconds, 5.0);
}

}  // namespace
