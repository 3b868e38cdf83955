// The trust-center client against the simulator, spoken to directly: answers of every shape the
// client must map, faults, HTTP failures and the time limit of a stalled answer.
#include "dropvault_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "hin_client.h"
#include "http_test_support.h"
#include "nanohttp/nanohttp.h"
#include "trust_center_peer.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using velnor::common::RuntimeException;
using velnor::zelvik::DropvaultClient;
using velnor::zelvik::LogMessage;

// A text as a JSON string.
std::string JsonText(const std::string& text) {
    // Quotes text for the simulator's JSON knobs, escaping only the quote and the backslash: a"b
    // becomes "a\"b". Control characters pass through unescaped, so texts handed in must not
    // contain them.
    std::string json = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') json += '\\';
        json += c;
    }
    return json + "\"";
}

// A security client without a proxy (port 0): the calls go straight to the simulator.
class DirectSecurityClient : public velnor::zelvik::SecurityClient {
public:
    // Every answer is fixed (loaded, logged in, running, connected, each URL secure), so the
    // client's behaviour depends only on the simulator.
    bool Load() override { return true; }
    std::string GetVersion() override { return "HIN Client V1"; }
    std::vector<std::string> GetLogins() override { return {}; }
    // Counts how often the client asks for the port; the construction test expects one query.
    uint16_t GetProxyPort() override {
        ++proxyPortQueries;
        return 0;
    }
    std::string GetProxyHost() override { return "127.0.0.1"; }
    bool Login(const std::string&) override { return true; }
    void Cancel() override {}
    bool IsUrlSecure(const std::string&) override { return true; }
    bool IsRunning(uint16_t) override { return true; }
    bool HasConnection() override { return true; }
    int proxyPortQueries = 0;
};

// The text of a C-string exception thrown by f, or "" when none is thrown.
template <class F>
std::string ThrownText(F&& f) {
    // Catches only C-string exceptions, the form in which the client throws "Invalid type
    // conversion"; any other exception leaves the lambda and fails the test.
    try {
        f();
    } catch (const char* text) {
        return text;
    }
    return "";
}

// The message of the RuntimeException thrown by f, or "" when none is thrown.
template <class F>
std::string RuntimeMessage(F&& f) {
    // Each RuntimeException caught here must carry code 0; the tests then compare or search its
    // message.
    try {
        f();
    } catch (const RuntimeException& error) {
        EXPECT_EQ(error.Code(), 0);
        return error.Message();
    }
    return "";
}

class DropvaultTest : public testing::Test {
protected:
    // One simulator serves the whole suite. It is created before the first test and deleted after
    // the last, and SetUp resets it, so no knob or recorded call passes from one test to the next.
    static void SetUpTestSuite() { sim_ = new dvtest::TrustCenterSim(); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }

    void SetUp() override {
        sim().Reset();
        // Discards earlier log lines, so a test's own TakeLog returns only what that test caused.
        httptest::TakeLog();
        // A new client for each test, so no session, write error or kept minimum version is shared
        // between tests.
        client_ = std::make_unique<DropvaultClient>(security_, sim().Url("/zelvik/rpc"));
    }

    static dvtest::TrustCenterSim& sim() { return *sim_; }
    DropvaultClient& client() { return *client_; }
    // Connects, then sets the forget knob. Its ASSERTs return only from this helper, so after a
    // failure the caller goes on and reports further mismatches.
    void Connect() {
        ASSERT_TRUE(client().Connect("zelvik", "dorvan"));
        sim().Configure(R"({"forget": true})");  // the session stays
        ASSERT_TRUE(client().IsConnected());
    }
    // The write answer is a JSON list of message arrays.
    std::vector<std::shared_ptr<LogMessage>> WriteAnswered(const std::string& messages) {
        // For example "[]" gives the knob {"answer": {"zelvik.dropvault.write2": []}}, and Write
        // then returns an empty list.
        sim().Configure("{\"answer\": {\"zelvik.dropvault.write2\": " + messages + "}}");
        return client().Write("<invoice/>");
    }

    static dvtest::TrustCenterSim* sim_;
    std::shared_ptr<DirectSecurityClient> security_ = std::make_shared<DirectSecurityClient>();
    std::unique_ptr<DropvaultClient> client_;
};

dvtest::TrustCenterSim* DropvaultTest::sim_ = nullptr;

// ---- session ----

TEST_F(DropvaultTest, EachCallSetsTheProxyThroughBothSetters) {
    client().QueryMinVersion();
    const std::string log = httptest::TakeLog();
    // The host first (no port yet), the port (0 from this security client), and the request.
    EXPECT_THAT(log, HasSubstr("[HttpClient::SetProxy][host=127.0.0.1, port=0]\n"));
    size_t lines = 0;
    // The search resumes one character past each hit, so every SetProxy line is counted once.
    for (size_t at = log.find("[HttpClient::SetProxy]"); at != std::string::npos;
         at = log.find("[HttpClient::SetProxy]", at + 1))
        ++lines;
    EXPECT_EQ(lines, 3u);
}

TEST_F(DropvaultTest, ConstructionAsksTheProxyOnceAndOpensNoSession) {
    // Straight after construction the client has asked for the proxy port once, holds no session
    // and no write error, and the simulator has recorded no call.
    EXPECT_EQ(security_->proxyPortQueries, 1);
    EXPECT_FALSE(client().IsConnected());
    EXPECT_FALSE(client().HasWriteError());
    EXPECT_EQ(sim().Calls(), "[]");
}

TEST_F(DropvaultTest, ConnectStoresTheSessionAndLogsBothUris) {
    // Connect sends zelvik.session.new with user, password and "Dropvault" over HTTP/1.0 as
    // text/xml, and logs the write and reader URIs from the answer, here the simulator's
    // /dropvault/write and /replyvault/read.
    ASSERT_TRUE(client().Connect("zelvik", "dorvan"));
    EXPECT_TRUE(client().IsConnected());
    EXPECT_EQ(sim().Check(R"([{"path": "/zelvik/rpc", "method": "zelvik.session.new",
                               "params": ["zelvik", "dorvan", "Dropvault"], "version": "HTTP/1.0",
                               "content_type": "text/xml", "accept": "*/*"}])"),
              "ok");
    EXPECT_THAT(httptest::TakeLog(),
                HasSubstr("[DropvaultClient::Connect][write_uri: " + sim().Url("/dropvault/write") +
                          "][reader_uri_: " + sim().Url("/replyvault/read") + "]"));
}

TEST_F(DropvaultTest, ConnectAnswersOfTheWrongShape) {
    struct Case {
        const char* answer;
        bool connected;  // IsConnected afterwards
        bool logged;     // the failure line with "Invalid type conversion"
    };
    // A three-member answer is read member by member, the session first, so a missing url2 leaves
    // session and write URI set and IsConnected true although Connect returns false. A missing or
    // numeric session, or a plain text, logs the type error. Answers of two or four members fail
    // without that line.
    const Case cases[] = {
        // url2 missing: session and write URI are stored before the failure.
        {R"({"session": "S-9", "url": "http://127.0.0.1:1/w", "other": "x"})", true, true},
        {R"({"url": "http://127.0.0.1:1/w", "url2": "http://127.0.0.1:1/r", "other": "x"})", false, true},
        {R"({"session": 5, "url": "a", "url2": "b"})", false, true},
        {R"({"session": "S-9", "url": "a"})", false, false},
        {R"({"session": "S-9", "url": "a", "url2": "b", "more": "c"})", false, false},
        {R"("just a text")", false, true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.answer);
        // A fresh client per case, so a session stored by an earlier case (the first leaves one)
        // does not carry over.
        DropvaultClient fresh(security_, sim().Url("/zelvik/rpc"));
        // Reset with the case's knobs replaces the earlier configuration; TakeLog then clears what
        // construction logged.
        sim().Reset(std::string("{\"answer\": {\"zelvik.session.new\": ") + item.answer + "}}");
        httptest::TakeLog();
        EXPECT_FALSE(fresh.Connect("zelvik", "dorvan"));
        EXPECT_EQ(fresh.IsConnected(), item.connected);
        const std::string log = httptest::TakeLog();
        EXPECT_EQ(log.find("[DropvaultClient::Connect][SendRequest failed: Invalid type conversion]") !=
                      std::string::npos,
                  item.logged)
            << log;
        // The URI line is written only after a successful connect, and none of these cases makes
        // one.
        EXPECT_THAT(log, Not(HasSubstr("write_uri")));
    }
}

// Close without a session sends nothing. After a connect, the first Close sends
// zelvik.session.close with the session from the answer, and the second sends nothing more.
TEST_F(DropvaultTest, CloseEndsTheSessionOnceAndSendsNothingWithout) {
    client().Close();
    EXPECT_EQ(sim().Calls(), "[]");
    ASSERT_TRUE(client().Connect("zelvik", "dorvan"));
    client().Close();
    client().Close();
    EXPECT_FALSE(client().IsConnected());
    // SessionOf takes the session name from the recorded calls, so the expected close params can
    // name it.
    const std::string session = dvtest::SessionOf(sim().Calls());
    EXPECT_EQ(sim().Check(R"([{"method": "zelvik.session.new"},
                              {"method": "zelvik.session.close", "path": "/zelvik/rpc", "params": [")" +
                          session + R"("]}])"),
              "ok");
}

// A refused close lets the session go all the same (a failure passes on): the next call opens a
// new one instead of using a session the trust center may have forgotten.
TEST_F(DropvaultTest, CloseLetsTheSessionGoWhateverTheAnswer) {
    struct Case {
        const char* label;
        const char* knobs;
        const char* thrown;  // "" when the close ends without an exception
    };
    // The fault and the non-XML-RPC body make Close throw the request failure, HTTP 502 lets it
    // end normally, and in all four cases IsConnected is false afterwards.
    const Case cases[] = {
        {"fault", R"({"fault": {"zelvik.session.close": [2, "unknown session"]}})", "DropvaultClient::SendRequest: xmlrpc fault"},
        {"no XML-RPC", R"({"raw": {"zelvik.session.close": "<html>gateway</html>"}})", "DropvaultClient::SendRequest: xmlrpc fault"},
        {"HTTP 502", R"({"status": {"zelvik.session.close": [502, "bad gateway"]}})", ""},
        {"accepted", "{}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the previous case's knobs before connecting again.
        sim().Reset("{}");
        Connect();
        sim().Configure(c.knobs);
        const std::string thrown = RuntimeMessage([&] { client().Close(); });
        if (*c.thrown) EXPECT_THAT(thrown, HasSubstr(c.thrown));
        else EXPECT_EQ(thrown, "");
        EXPECT_FALSE(client().IsConnected());
        // The next Connect sends a new session.new after the close, whatever the close's answer
        // was.
        ASSERT_TRUE(client().Connect("zelvik", "dorvan"));
        EXPECT_EQ(sim().Check(R"([{"method": "zelvik.session.close"}, {"method": "zelvik.session.new"}])"),
                  "ok");
    }
}

// A 503 to the upload sets the write error. Changing the connection URI clears both session and
// write error, and the next Connect goes to the new path /other.
TEST_F(DropvaultTest, SetConnectionUriDropsTheSessionAndTheWriteError) {
    Connect();
    sim().Configure(R"({"status": {"zelvik.dropvault.write2": [503, "later"]}})");
    client().Write("<invoice/>");
    ASSERT_TRUE(client().HasWriteError());
    client().SetConnectionUri(sim().Url("/other"));
    EXPECT_FALSE(client().IsConnected());
    EXPECT_FALSE(client().HasWriteError());
    // Without a session ReadResponse returns an empty string, and the Check below shows it sent no
    // request.
    EXPECT_EQ(client().ReadResponse("zelvik", "dorvan", "r.1", false), "");
    ASSERT_TRUE(client().Connect("zelvik", "dorvan"));
    EXPECT_EQ(sim().Check(R"([{"method": "zelvik.dropvault.write2"}, {"method": "zelvik.session.new", "path": "/other"}])"),
              "ok");
}

// ---- faults and failed requests ----

TEST_F(DropvaultTest, FaultAnswersAreLoggedAndThrown) {
    // A fault answer throws the request failure with the raw XML body appended, and logs the fault
    // code and string as "4 (too busy)".
    sim().Configure(R"({"fault": {"zelvik.queryminversion": [4, "too busy"]}})");
    const std::string message = RuntimeMessage([&] { client().QueryMinVersion(); });
    EXPECT_THAT(message, HasSubstr("DropvaultClient::SendRequest: xmlrpc fault: <?xml"));
    EXPECT_THAT(message, HasSubstr("<name>faultString</name>"));
    EXPECT_THAT(httptest::TakeLog(), HasSubstr("[DropvaultClient::SendRequest][xmlrpc fault: 4 (too busy)]"));

    // The shape alone makes the fault, in either order; a member of the wrong type keeps the
    // value of the last fault.
    sim().Reset(R"({"answer": {"zelvik.queryminversion": {"faultString": 17, "faultCode": "x"}}})");
    EXPECT_NE(RuntimeMessage([&] { client().QueryMinVersion(); }), "");
    // Here faultCode is text and faultString a number, so the log still names 4 and too busy from
    // the first fault answer.
    EXPECT_THAT(httptest::TakeLog(), HasSubstr("[DropvaultClient::SendRequest][xmlrpc fault: 4 (too busy)]"));
    sim().Reset(R"({"answer": {"zelvik.queryminversion": {"faultCode": 8, "faultString": "gone"}}})");
    EXPECT_NE(RuntimeMessage([&] { client().QueryMinVersion(); }), "");
    EXPECT_THAT(httptest::TakeLog(), HasSubstr("[DropvaultClient::SendRequest][xmlrpc fault: 8 (gone)]"));
}

// A third member means no fault: nothing about a fault is logged, and QueryMinVersion returns
// nullptr.
TEST_F(DropvaultTest, AThirdMemberMakesAnAnswerNoFault) {
    sim().Configure(R"({"answer": {"zelvik.queryminversion": {"faultCode": 8, "faultString": "gone", "x": "y"}}})");
    EXPECT_EQ(client().QueryMinVersion(), nullptr);
    EXPECT_THAT(httptest::TakeLog(), Not(HasSubstr("xmlrpc fault")));
}

// Connect turns type errors into false, as ConnectAnswersOfTheWrongShape shows, but lets a fault's
// RuntimeException through, and no session is left.
TEST_F(DropvaultTest, FaultsAreNotCaughtByConnect) {
    sim().Configure(R"({"fault": {"zelvik.session.new": [1, "who are you"]}})");
    EXPECT_NE(RuntimeMessage([&] { client().Connect("zelvik", "dorvan"); }), "");
    EXPECT_FALSE(client().IsConnected());
}

TEST_F(DropvaultTest, HttpErrorsBecomeFalseAndThenATypeError) {
    // Status 500 for every method ("*"): SendRequest logs code and body and gives no usable value.
    // QueryNewVersion lets the resulting type error out, while Connect and QueryMinVersion catch
    // it, log it and return false or nullptr.
    sim().Configure(R"({"status": {"*": [500, "server broke"]}})");
    EXPECT_EQ(ThrownText([&] { client().QueryNewVersion("1.0.0.1", "de"); }), "Invalid type conversion");
    EXPECT_THAT(httptest::TakeLog(), HasSubstr("[DropvaultClient::SendRequest][code: 500: response: server broke]"));

    EXPECT_FALSE(client().Connect("zelvik", "dorvan"));
    EXPECT_THAT(httptest::TakeLog(), HasSubstr("[DropvaultClient::Connect][SendRequest failed: Invalid type conversion]"));
    EXPECT_EQ(client().QueryMinVersion(), nullptr);
    EXPECT_THAT(httptest::TakeLog(),
                HasSubstr("[DropvaultClient::QueryMinVersion][SendRequest failed: Invalid type conversion]"));
}

// These bodies are methodResponses with an invalid base64 or dateTime value; each throws the
// request failure with exactly the whole body appended.
TEST_F(DropvaultTest, AnswersTheCodecCannotReadThrowTheRequestFailureWithTheBody) {
    const std::string bodies[] = {
        "<methodResponse><params><param><value><base64>@@@</base64></value></param></params></methodResponse>",
        "<methodResponse><params><param><value><dateTime.iso8601>soon</dateTime.iso8601></value></param></params>"
        "</methodResponse>",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        sim().Reset(R"({"raw": {"zelvik.queryminversion": ")" + body + "\"}}");
        EXPECT_EQ(RuntimeMessage([&] { client().QueryMinVersion(); }), "DropvaultClient::SendRequest: xmlrpc fault: " + body);
    }
}

// A status 200 whose body is no methodResponse is no answer: the request failure carries what
// arrived, for the caller's log, instead of an empty value and a type error.
TEST_F(DropvaultTest, BodiesThatAreNoAnswerThrowTheRequestFailureWithTheBody) {
    for (const char* body : {"", "this is not xml", "<html><body>proxy error</body></html>"}) {
        SCOPED_TRACE(body);
        sim().Reset(std::string(R"({"raw": {"*": ")") + body + "\"}}");
        // ": " and the body are appended only for a non-empty body, so "" gives just
        // "DropvaultClient::SendRequest: xmlrpc fault".
        const std::string expected = std::string("DropvaultClient::SendRequest: xmlrpc fault") + (*body ? ": " : "") + body;
        EXPECT_EQ(RuntimeMessage([&] { client().QueryNewVersion("1", "de"); }), expected);
        EXPECT_EQ(RuntimeMessage([&] { client().QueryMinVersion(); }), expected);
    }
    // A chunked answer (not spoken by this HTTP/1.0 client) reads as its raw chunks.
    const std::string answer =
        "<?xml version=\"1.0\"?>\n<methodResponse><params><param><value>x</value></param></params></methodResponse>\n";
    char size[16];
    // The chunk size is written in hex, as chunked encoding requires; the expected message holds
    // the size line, the answer and the closing zero chunk, so the body reaches the message
    // un-dechunked.
    std::snprintf(size, sizeof size, "%zx", answer.size());
    const std::string chunked = std::string(size) + "\r\n" + answer + "\r\n0\r\n\r\n";
    // A scripted peer serves this call, because it sends a fixed HTTP/1.1 answer.
    httptest::ScriptedPeer peer(std::vector<httptest::PeerStep>{
        httptest::PeerStep("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked)});
    DropvaultClient direct(security_, peer.Url("/rpc"));
    EXPECT_EQ(RuntimeMessage([&] { direct.QueryNewVersion("1", "de"); }),
              "DropvaultClient::SendRequest: xmlrpc fault: " + chunked);
}

// A refused connection, a body shorter than announced and endless redirects each log code -1 with
// an empty response, and QueryMinVersion returns nullptr.
TEST_F(DropvaultTest, RequestsThatCannotBeMadeAreLoggedWithCodeMinusOne) {
    struct Case {
        const char* name;
        std::string knobs;
        std::string url;
    };
    const Case cases[] = {
        {"nobody listens", "{}", "http://127.0.0.1:" + std::to_string(httptest::UnusedPort()) + "/rpc"},
        {"body shorter than announced", R"({"short": {"zelvik.queryminversion": true}})", sim().Url("/rpc")},
        {"redirected without end", R"({"redirect": {"zelvik.queryminversion": -1}})", sim().Url("/rpc")},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        sim().Reset(item.knobs);
        DropvaultClient fresh(security_, item.url);
        httptest::TakeLog();
        EXPECT_EQ(fresh.QueryMinVersion(), nullptr);
        EXPECT_THAT(httptest::TakeLog(), HasSubstr("[DropvaultClient::SendRequest][code: -1: response: ]"));
    }
}

TEST_F(DropvaultTest, AFewRedirectsAreFollowed) {
    // Three redirects are followed to an answer: the simulator records four calls, the first at
    // /zelvik/rpc, and the answer maps to minVer 3.0.0.
    sim().Configure(R"({"redirect": {"zelvik.queryminversion": 3}})");
    auto version = client().QueryMinVersion();
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->minVer, "3.0.0");
    EXPECT_EQ(sim().Check(R"([{"path": "/zelvik/rpc", "method": "zelvik.queryminversion", "params": []},
                              {"method": "zelvik.queryminversion"}, {"method": "zelvik.queryminversion"},
                              {"method": "zelvik.queryminversion"}])"),
              "ok");
}

TEST_F(DropvaultTest, AnEmptyUrlBecomesTheRequestFailure) {
    // Without a session the reader URI is empty.
    EXPECT_EQ(RuntimeMessage([&] { client().EnumResponses("zelvik", "dorvan", "*"); }),
              "DropvaultClient::SendRequest: xmlrpc fault");
}

TEST_F(DropvaultTest, AStalledAnswerFailsWithinTheInactivityLimit) {
    // A one-second limit against a 60-second stall: the call must throw the type error within 15
    // seconds. The default is restored before the remaining expectations, and those do not return,
    // so later tests run with the default even when they fail.
    HttpTransportSetInactivityLimit(1);
    sim().Configure(R"({"stall": {"zelvik.querynewversion2": 60}})");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ThrownText([&] { client().QueryNewVersion("1.0.0.1", "de"); }), "Invalid type conversion");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    HttpTransportSetInactivityLimit(kHttpInactivityLimitSeconds);
    EXPECT_LT(elapsed, std::chrono::seconds(15));
    // Only that SendRequest logged a code is checked, not its value.
    EXPECT_THAT(httptest::TakeLog(), HasSubstr("[DropvaultClient::SendRequest][code: "));
}

// Each call ends within the transport's limits (the inactivity limit for each wait, as the
// client lifts the time-out, and the cap of the whole request, here as short) with the right
// result; only a whole answer is a value.
TEST_F(DropvaultTest, SlowAndBrokenAnswersEndWithinTheLimit) {
    // Both the inactivity limit and the whole-request cap are 2 seconds. Only a whole answer gives
    // text; a body cut short without a length throws RuntimeException, and the other failures
    // throw the type error.
    const int limit = 2;
    HttpTransportSetInactivityLimit(limit);
    HttpTransportSetRequestCap(limit);
    struct Row {
        const char* name;
        std::vector<std::pair<const char*, const char*>> knobs;  // for zelvik.replyvault.read
        const char* outcome;
        bool quick;
    };
    // The outcome of a call that got no value and so hit the type error.
    const char* const kNoAnswer = "throw:Invalid type conversion";
    const Row rows[] = {
        {"silent", {{"stall", "60"}}, kNoAnswer, false},
        {"trickling head", {{"trickle", "0.05"}}, kNoAnswer, false},
        {"trickling body", {{"trickle_body", "0.05"}}, kNoAnswer, false},
        {"trickling body without length", {{"trickle_body", "0.05"}, {"no_length", "true"}}, kNoAnswer, false},
        {"redirect with a trickling body", {{"redirect", "-1"}, {"trickle_body", "0.4"}}, kNoAnswer, false},
        {"short body", {{"short", "true"}}, kNoAnswer, true},
        {"cut short without length", {{"short", "true"}, {"no_length", "true"}}, "runtime", true},
        {"no length", {{"no_length", "true"}}, "text:the answer", true},
        {"connection kept open", {{"linger", "60"}}, "text:the answer", true},
        {"connection kept open without length", {{"linger", "60"}, {"no_length", "true"}}, kNoAnswer, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from a simulator holding response r.1 and a new session.
        sim().Reset(R"({"responses": {"r.1": "the answer"}})");
        Connect();
        std::string knobs;
        // {"stall", "60"} gives {"stall": {"zelvik.replyvault.read": 60}}, and a second pair is
        // appended after ", " before the closing brace.
        for (const auto& [knob, value] : row.knobs)
            knobs += std::string(knobs.empty() ? "{" : ", ") + "\"" + knob + "\": {\"zelvik.replyvault.read\": " + value + "}";
        sim().Configure(knobs + "}");
        const auto start = std::chrono::steady_clock::now();
        std::string outcome;
        // Every result is turned into one string (text:, throw: or runtime), so a single
        // comparison covers each kind.
        try {
            outcome = "text:" + client().ReadResponse("zelvik", "dorvan", "r.1", false);
        } catch (const char* text) {
            outcome = std::string("throw:") + text;
        } catch (const RuntimeException&) {
            outcome = "runtime";
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(outcome, row.outcome);
        // With limit 2, a quick row must end within 1.5 seconds and any other within 6.
        EXPECT_LT(seconds, row.quick ? limit - 0.5 : limit + 4.0);
    }
    // Restores both defaults for the tests that follow.
    HttpTransportSetInactivityLimit(kHttpInactivityLimitSeconds);
    HttpTransportSetRequestCap(kHttpRequestCapSeconds);
}

// ---- versions ----

TEST_F(DropvaultTest, QueryNewVersionSendsTheLanguageInCapitals) {
    // The client sends "win32", "i386", the version and the language in capitals ("fr" becomes
    // "FR"). The three members of the answer fill currentVersion, url and info, and minDate stays
    // empty.
    sim().Configure(R"({"new_version": ["5.1.2", "http://127.0.0.1/setup", "new & better"]})");
    auto version = client().QueryNewVersion("4.0.0.77", "fr");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->currentVersion, "5.1.2");
    EXPECT_EQ(version->url, "http://127.0.0.1/setup");
    EXPECT_EQ(version->info, "new & better");
    EXPECT_EQ(version->minDate, "");
    EXPECT_EQ(sim().Check(R"([{"path": "/zelvik/rpc", "method": "zelvik.querynewversion2",
                               "params": ["win32", "i386", "4.0.0.77", "FR"]}])"),
              "ok");
}

TEST_F(DropvaultTest, QueryNewVersionAnswersOfAnotherShape) {
    // A two-member answer gives nullptr. Three members under a name the client does not read, or
    // an array, throw the type error out of QueryNewVersion.
    sim().Configure(R"({"answer": {"zelvik.querynewversion2": {"currentVersion": "5", "url": "u"}}})");
    EXPECT_EQ(client().QueryNewVersion("1", "de"), nullptr);
    sim().Reset(R"({"answer": {"zelvik.querynewversion2": {"currentVersion": "5", "url": "u", "inf": "i"}}})");
    EXPECT_EQ(ThrownText([&] { client().QueryNewVersion("1", "de"); }), "Invalid type conversion");
    sim().Reset(R"({"answer": {"zelvik.querynewversion2": ["5", "u", "i"]}})");
    EXPECT_EQ(ThrownText([&] { client().QueryNewVersion("1", "de"); }), "Invalid type conversion");
}

// The first answer that fits is kept per client: after SetConnectionUri the second call sends no
// request, logs the new connection URI and returns a separate copy with the same values.
TEST_F(DropvaultTest, TheMinimumVersionIsAskedOncePerClient) {
    EXPECT_THAT(httptest::TakeLog(), Not(HasSubstr("QueryMinVersion")));
    auto first = client().QueryMinVersion();
    client().SetConnectionUri(sim().Url("/elsewhere"));
    auto second = client().QueryMinVersion();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);  // copies
    EXPECT_EQ(second->minDate, "2020-01-01");
    EXPECT_EQ(second->minVer, "3.0.0");
    EXPECT_EQ(second->currentVersion, "");
    EXPECT_EQ(sim().Check(R"([{"method": "zelvik.queryminversion", "path": "/zelvik/rpc"}])"), "ok");
    EXPECT_THAT(httptest::TakeLog(),
                HasSubstr("[DropvaultClient::QueryMinVersion][connection_uri_=" + sim().Url("/elsewhere") + "]"));

    // A new client asks again.
    DropvaultClient other(security_, sim().Url("/zelvik/rpc"));
    EXPECT_NE(other.QueryMinVersion(), nullptr);
    EXPECT_EQ(sim().Check(R"([{"method": "zelvik.queryminversion"}, {"method": "zelvik.queryminversion"}])"), "ok");
}

TEST_F(DropvaultTest, AMinimumVersionAnswerOfAnotherShapeIsNotKept) {
    // Answers of another shape are not kept: the one-member answer and the numeric minVer answer
    // each send a request and give nullptr. Once the override is cleared, the simulator's default
    // answer is accepted and kept, so of the last two calls only the first sends a request, three
    // in all.
    sim().Configure(R"({"answer": {"zelvik.queryminversion": {"minDate": "2020-01-01"}}})");
    EXPECT_EQ(client().QueryMinVersion(), nullptr);
    sim().Configure(R"({"answer": {"zelvik.queryminversion": {"minDate": "2020-01-01", "minVer": 3}}})");
    EXPECT_EQ(client().QueryMinVersion(), nullptr);
    EXPECT_THAT(httptest::TakeLog(),
                HasSubstr("[DropvaultClient::QueryMinVersion][SendRequest failed: Invalid type conversion]"));
    sim().Configure(R"({"answer": {}})");
    EXPECT_NE(client().QueryMinVersion(), nullptr);
    EXPECT_NE(client().QueryMinVersion(), nullptr);
    EXPECT_EQ(sim().Check(R"([{"method": "zelvik.queryminversion"}, {"method": "zelvik.queryminversion"},
                              {"method": "zelvik.queryminversion"}])"),
              "ok");
}

// ---- responses ----

TEST_F(DropvaultTest, TheFilterChoosesTheListingMethod) {
    // Filters "*" and "*.xml" use zelvik.replyvault.enum with user and password only; other
    // filters, such as "12*", use enum2 with the filter as third parameter, both at
    // /replyvault/read. An empty filter throws std::out_of_range.
    Connect();
    sim().Configure(R"({"responses": {"1234.xml": "<a/>", "1299.xml": "<b/>", "5000.xml": "<c/>"}})");
    EXPECT_THAT(*client().EnumResponses("zelvik", "dorvan", "*"), ElementsAre("1234.xml", "1299.xml", "5000.xml"));
    EXPECT_THAT(*client().EnumResponses("zelvik", "dorvan", "12*"), ElementsAre("1234.xml", "1299.xml"));
    EXPECT_THAT(*client().EnumResponses("zelvik", "dorvan", "*.xml"), ElementsAre("1234.xml", "1299.xml", "5000.xml"));
    EXPECT_EQ(sim().Check(R"([{"method": "zelvik.replyvault.enum", "path": "/replyvault/read", "params": ["zelvik", "dorvan"]},
                              {"method": "zelvik.replyvault.enum2", "path": "/replyvault/read",
                               "params": ["zelvik", "dorvan", "12*"]},
                              {"method": "zelvik.replyvault.enum"}])"),
              "ok");
    EXPECT_THROW(client().EnumResponses("zelvik", "dorvan", ""), std::out_of_range);
}

TEST_F(DropvaultTest, ListingsMustBeArraysOfTexts) {
    // Every element must be a string: a number in the array, or a struct, throws the type error,
    // and an empty array gives an empty list.
    Connect();
    sim().Configure(R"({"answer": {"zelvik.replyvault.enum": ["a", 1]}})");
    EXPECT_EQ(ThrownText([&] { client().EnumResponses("zelvik", "dorvan", "*"); }), "Invalid type conversion");
    sim().Configure(R"({"answer": {"zelvik.replyvault.enum": {"a": "b"}}})");
    EXPECT_EQ(ThrownText([&] { client().EnumResponses("zelvik", "dorvan", "*"); }), "Invalid type conversion");
    sim().Configure(R"({"answer": {"zelvik.replyvault.enum": []}})");
    EXPECT_TRUE(client().EnumResponses("zelvik", "dorvan", "*")->empty());
}

TEST_F(DropvaultTest, ReadResponseNeedsASessionAndTakesStringOrBase64) {
    // Without a session ReadResponse returns "" and nothing is recorded. With one, the string
    // answer comes back as UTF-8 bytes with CRLF and the text &amp; as it stands, and the base64
    // form, asked for with true, decodes to the same bytes.
    EXPECT_EQ(client().ReadResponse("zelvik", "dorvan", "1234.xml", false), "");
    EXPECT_EQ(sim().Calls(), "[]");
    Connect();
    const std::string text = "<response>\xc3\xa9 &amp; \r\n</response>";
    sim().Configure(R"({"responses": {"1234.xml": "<response>\u00e9 &amp; \r\n</response>"}})");
    EXPECT_EQ(client().ReadResponse("zelvik", "dorvan", "1234.xml", false), text);
    sim().Configure(R"({"response_base64": true})");
    EXPECT_EQ(client().ReadResponse("zelvik", "dorvan", "1234.xml", true), text);
    EXPECT_EQ(sim().Check(R"([{"method": "zelvik.replyvault.read", "path": "/replyvault/read",
                               "params": ["zelvik", "dorvan", "1234.xml", false]},
                              {"method": "zelvik.replyvault.read", "params": ["zelvik", "dorvan", "1234.xml", true]}])"),
              "ok");
    // A number instead of a string throws the type error.
    sim().Configure(R"({"answer": {"zelvik.replyvault.read": 12}})");
    EXPECT_EQ(ThrownText([&] { client().ReadResponse("zelvik", "dorvan", "1234.xml", false); }),
              "Invalid type conversion");
}

// ---- upload ----

TEST_F(DropvaultTest, WriteWithoutSessionSendsNothingAndReportsAnError) {
    // Write without a session sends nothing, returns no messages and sets the write error.
    EXPECT_TRUE(client().Write("<invoice/>").empty());
    EXPECT_TRUE(client().HasWriteError());
    EXPECT_EQ(sim().Calls(), "[]");
}

TEST_F(DropvaultTest, WriteMapsTheMessagesOfTheAnswer) {
    Connect();
    // Rows of five or seven items are skipped, leaving five messages. Levels 7 and -1 are read as
    // 3, classes 5 and -1 as 0, origin -1 as 0 while 8 stays, and codes, file names and texts are
    // kept unchanged, up to 2147483647.
    auto messages = WriteAnswered(R"([[7, 2, 9, 42, "a.xml", "level 7"],
                                      [0, 1, 1, 0, "b.xml", "debug"],
                                      [1, 2, 3, 4, "five items"],
                                      [1, 2, 3, 4, "c.xml", "seven", "items"],
                                      [4, 5, 0, -1, "d.xml", "class 5"],
                                      [2, 3, 8, 1, "e.xml", "origin 8"],
                                      [-1, -1, -1, 2147483647, "", ""]])");
    ASSERT_EQ(messages.size(), 5u);
    struct Expected {
        int level, msgClass, origin, code;
        const char* fileName;
        const char* message;
    };
    const Expected expected[] = {
        {3, 2, 0, 42, "a.xml", "level 7"}, {0, 1, 1, 0, "b.xml", "debug"}, {4, 0, 0, -1, "d.xml", "class 5"},
        {2, 3, 8, 1, "e.xml", "origin 8"}, {3, 0, 0, 2147483647, "", ""},
    };
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(messages[i]->level, expected[i].level);
        EXPECT_EQ(messages[i]->msgClass, expected[i].msgClass);
        EXPECT_EQ(messages[i]->origin, expected[i].origin);
        EXPECT_EQ(messages[i]->code, expected[i].code);
        EXPECT_EQ(messages[i]->fileName, expected[i].fileName);
        EXPECT_EQ(messages[i]->message, expected[i].message);
    }
    EXPECT_TRUE(client().HasWriteError());  // the first: class 2, level 7 read as 3
}

TEST_F(DropvaultTest, TheWriteErrorFollowsModuleErrors) {
    Connect();
    struct Case {
        const char* answer;
        bool error;
    };
    // The write error follows only a message of class 2 with level 3 or 4: level 2 of class 2, or
    // level 4 of class 1, does not set it. Each write sets the flag anew, so the last case clears
    // what the one before set, as its only row has five items and is skipped.
    const Case cases[] = {
        {"[]", false},
        {R"([[2, 2, 6, 0, "a", "module warning"]])", false},
        {R"([[4, 1, 6, 0, "a", "fatal of another class"]])", false},
        {R"([[3, 2, 6, 0, "a", "module error"]])", true},
        {R"([[4, 2, 6, 0, "a", "module fatal"]])", true},
        {R"([[1, 2, 6, 0, "a", "info"], [3, 2, 6, 0, "a", "error"], [1, 2, 6, 0, "a", "info"]])", true},
        {R"([[3, 2, 6, 0, "a"]])", false},  // skipped, so no message
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.answer);
        WriteAnswered(item.answer);
        EXPECT_EQ(client().HasWriteError(), item.error);
    }
}

TEST_F(DropvaultTest, WriteAnswersOfTheWrongShapeThrowAndKeepTheError) {
    Connect();
    // Each case starts from "[]", which clears the error. A struct, an array holding a text, a
    // level given as text or a file name given as a number throw the type error and leave the
    // write error set, even after a valid first message.
    const char* answers[] = {
        R"({"a": "b"})",
        R"(["not an array"])",
        R"([[1, 2, 6, 0, "a", "fine"], ["one", 2, 6, 0, "a", "level is text"]])",
        R"([[1, 2, 6, 0, 5, "file name is a number"]])",
    };
    for (const char* answer : answers) {
        SCOPED_TRACE(answer);
        WriteAnswered("[]");
        ASSERT_FALSE(client().HasWriteError());
        EXPECT_EQ(ThrownText([&] { WriteAnswered(answer); }), "Invalid type conversion");
        EXPECT_TRUE(client().HasWriteError());
    }
}

TEST_F(DropvaultTest, AFailedUploadReturnsNoMessages) {
    Connect();
    // A 502 gives no messages and sets the write error; the status knob is then emptied, and a
    // fault throws and sets the error as well.
    sim().Configure(R"({"status": {"zelvik.dropvault.write2": [502, "bad gateway"]}})");
    EXPECT_TRUE(client().Write("<invoice/>").empty());
    EXPECT_TRUE(client().HasWriteError());
    sim().Configure(R"({"status": {}, "fault": {"zelvik.dropvault.write2": [2, "unknown session"]}})");
    EXPECT_NE(RuntimeMessage([&] { client().Write("<invoice/>"); }), "");
    EXPECT_TRUE(client().HasWriteError());
}

// Only a fault answer to an upload drops the session (the trust center may no longer know it); an
// HTTP error or an answer that cannot be read keeps it. DropSession forgets it without a call.
TEST_F(DropvaultTest, AFaultToAnUploadDropsTheSession) {
    struct Case {
        const char* name;
        const char* knobs;
        bool throws;
        bool keepsSession;
    };
    const Case cases[] = {
        {"fault", R"({"fault": {"zelvik.dropvault.write2": [2, "unknown session"]}})", true, false},
        {"HTTP 502", R"({"status": {"zelvik.dropvault.write2": [502, "bad gateway"]}})", false, true},
        {"no XML-RPC", R"({"raw": {"zelvik.dropvault.write2": "<html>busy</html>"}})", true, true},
        {"accepted", "{}", false, true},
    };
    // Each case resets the simulator and connects anew; a non-empty RuntimeMessage marks a thrown
    // request failure.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim().Reset();
        Connect();
        sim().Configure(c.knobs);
        EXPECT_EQ(RuntimeMessage([&] { client().Write("<invoice/>"); }) != "", c.throws);
        EXPECT_EQ(client().IsConnected(), c.keepsSession);
    }
    // DropSession must add nothing to the calls recorded before it.
    const std::string calls = sim().Calls();
    client().DropSession();
    EXPECT_FALSE(client().IsConnected());
    EXPECT_EQ(sim().Calls(), calls);  // no call
}

// An upload without messages either cannot have reached the trust center, was refused by a whole
// answer, or went out whole without a whole, readable answer: only then may the trust center hold
// the document.
TEST_F(DropvaultTest, AnUploadWithoutAWholeAnswerMayHaveArrived) {
    // How Write returned: Messages for a non-empty list, None for an empty one, Fault for a
    // RuntimeException and ShapeError for the type error thrown as a C string.
    enum class Ends { Messages, None, Fault, ShapeError };
    struct Case {
        const char* name;
        std::string knobs;                       // of the simulator, which serves the write
        std::optional<std::vector<httptest::PeerStep>> peer;  // serves the write instead
        bool nobody = false;                     // the write URL names a port nobody listens on
        size_t documentSize = 0;                 // a document this large instead of a small one
        Ends ends = Ends::None;
        bool mayHaveArrived = false;
    };
    // Steps with an empty answer: closing closes once the request is read, resetting resets the
    // connection instead, and deaf reads nothing of the request.
    httptest::PeerStep closing{""};
    httptest::PeerStep resetting{""};
    resetting.reset = true;
    httptest::PeerStep deaf{""};
    deaf.read = "none";
    const std::string string = "<?xml version=\"1.0\"?><methodResponse><params><param><value><string>ok</string>"
                               "</value></param></params></methodResponse>";
    // May have arrived: a cut-off answer, a close or reset after the request was read, a stall,
    // and whole answers that are no message list. Not arrived: nothing could be sent, the peer
    // read nothing of a 16 MiB request, or a whole 502, fault or message list came back.
    const std::vector<Case> cases = {
        {"accepted", "{}", {}, false, 0, Ends::Messages, false},
        {"nobody listens", "{}", {}, true, 0, Ends::None, false},
        {"closed before the request was read", "{}", std::vector<httptest::PeerStep>{deaf}, false, 16 * 1024 * 1024,
         Ends::None, false},
        {"whole 502 answer", R"({"status": {"zelvik.dropvault.write2": [502, "bad gateway"]}})", {}, false, 0, Ends::None,
         false},
        {"fault", R"({"fault": {"zelvik.dropvault.write2": [7, "store full"]}})", {}, false, 0, Ends::Fault, false},
        {"answer cut off", R"({"short": {"zelvik.dropvault.write2": true}})", {}, false, 0, Ends::None, true},
        {"answer cut off without a length",
         R"({"short": {"zelvik.dropvault.write2": true}, "no_length": {"zelvik.dropvault.write2": true}})", {}, false, 0,
         Ends::Fault, true},
        {"closed after reading the request", "{}", std::vector<httptest::PeerStep>{closing}, false, 0, Ends::None, true},
        {"reset after reading the request", "{}", std::vector<httptest::PeerStep>{resetting}, false, 0, Ends::None, true},
        {"no answer in time", R"({"stall": {"zelvik.dropvault.write2": 60}})", {}, false, 0, Ends::None, true},
        {"whole answer that is no XML-RPC", R"({"raw": {"zelvik.dropvault.write2": "<html>stored?</html>"}})", {}, false, 0,
         Ends::Fault, true},
        {"whole answer of another shape", "{\"raw\": {\"zelvik.dropvault.write2\": " + JsonText(string) + "}}", {}, false,
         0, Ends::ShapeError, true},
        {"whole answer without a message", R"({"messages": []})", {}, false, 0, Ends::None, true},
    };
    // One second, so the stalled case ends quickly; restored after the loop.
    HttpTransportSetInactivityLimit(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim().Reset(c.knobs);
        std::optional<httptest::ScriptedPeer> peer;
        if (c.peer) peer.emplace(*c.peer);
        // The write URL is the simulator's, unless the case uses a scripted peer or a port nobody
        // listens on.
        std::string writeUrl = sim().Url("/dropvault/write");
        if (peer) writeUrl = peer->Url("/dropvault/write");
        if (c.nobody) writeUrl = "http://127.0.0.1:" + std::to_string(httptest::UnusedPort()) + "/dropvault/write";
        DropvaultClient fresh(security_, sim().Url("/zelvik/rpc"));
        ASSERT_TRUE(fresh.Connect("zelvik", "dorvan"));
        // The second Connect installs a session answer whose write and reader URIs both name the
        // case's URL.
        if (writeUrl != sim().Url("/dropvault/write")) {
            // The session is the simulator's; the write goes where the case says.
            sim().Configure("{\"answer\": {\"zelvik.session.new\": {\"session\": \"S-x\", \"url\": " +
                            JsonText(writeUrl) + ", \"url2\": " + JsonText(writeUrl) + "}}}");
            ASSERT_TRUE(fresh.Connect("zelvik", "dorvan"));
        }
        // With documentSize 16 * 1024 * 1024, the invoice holds that many x characters.
        const std::string document = c.documentSize ? "<invoice>" + std::string(c.documentSize, 'x') + "</invoice>"
                                                    : std::string("<invoice/>");
        Ends ends = Ends::None;
        try {
            ends = fresh.Write(document).empty() ? Ends::None : Ends::Messages;
        } catch (const RuntimeException&) {
            ends = Ends::Fault;
        } catch (const char*) {
            ends = Ends::ShapeError;
        }
        // Cast to int so that a mismatch prints as a number.
        EXPECT_EQ(static_cast<int>(ends), static_cast<int>(c.ends));
        EXPECT_EQ(fresh.UploadMayHaveArrived(), c.mayHaveArrived);
    }
    HttpTransportSetInactivityLimit(kHttpInactivityLimitSeconds);
}

// The outcome is that of the last upload.
TEST_F(DropvaultTest, OnlyTheLastUploadCountsForWhetherItMayHaveArrived) {
    // A cut-off answer sets the flag; a whole answer with one message clears it; a cut-off answer
    // followed by a whole 503 leaves it false; and once SetConnectionUri has dropped the session,
    // a write that sends nothing reports false.
    Connect();
    sim().Configure(R"({"short": {"zelvik.dropvault.write2": true}})");
    EXPECT_TRUE(client().Write("<invoice/>").empty());
    EXPECT_TRUE(client().UploadMayHaveArrived());
    sim().Configure(R"({"short": {}})");
    EXPECT_EQ(client().Write("<invoice/>").size(), 1u);
    EXPECT_FALSE(client().UploadMayHaveArrived());
    sim().Configure(R"({"short": {"zelvik.dropvault.write2": true}})");
    EXPECT_TRUE(client().Write("<invoice/>").empty());
    sim().Configure(R"({"short": {}, "status": {"zelvik.dropvault.write2": [503, "busy"]}})");
    EXPECT_TRUE(client().Write("<invoice/>").empty());
    EXPECT_FALSE(client().UploadMayHaveArrived());
    client().SetConnectionUri(sim().Url("/zelvik/rpc"));  // no session: nothing is sent
    EXPECT_TRUE(client().Write("<invoice/>").empty());
    EXPECT_FALSE(client().UploadMayHaveArrived());
}

// The store receives the bytes before the first zero byte: a non-ASCII byte, CRLF, &, <, > and ]]>
// arrive unchanged, and "tail" does not.
TEST_F(DropvaultTest, WriteSendsTheDocumentUpToItsFirstZeroByte) {
    Connect();
    const std::string document = std::string("<invoice>\xe9\r\n&<>]]></invoice>") + '\0' + "tail";
    auto messages = client().Write(document);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]->message, "document accepted");
    EXPECT_EQ(sim().StoredDocument(1), std::string("<invoice>\xe9\r\n&<>]]></invoice>"));
    EXPECT_EQ(sim().Check(R"([{"method": "zelvik.dropvault.write2", "path": "/dropvault/write"}])"), "ok");

    // The string form, which no caller uses, goes to the same place.
    client().Write("<plain/>", false);
    EXPECT_EQ(sim().StoredDocument(2), "<plain/>");
    EXPECT_FALSE(client().HasWriteError());
}

}  // namespace
