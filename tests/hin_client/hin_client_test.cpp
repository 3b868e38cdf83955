#include "hin_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "http_client.h"
#include "log/log.h"
#include "nanohttp/nanohttp.h"
#include "sim_peer.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using hintest::SimServer;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using velnor::zelvik::HinClient;
using velnor::zelvik::HinClientTiming;
using velnor::zelvik::kHinApiBaseUrl;

std::ostringstream& LogText() {
    static std::ostringstream* text = [] {
        auto* stream = new std::ostringstream;
        velnor::log::SetDefaultLogger(new velnor::log::OstreamLogger(stream));
        return stream;
    }();
    return *text;
}

bool NoChildLeft() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

int Occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

class HinClientTest : public testing::Test {
protected:
    void SetUp() override {
        LogText().str("");
        velnor::zelvik::HttpClient::SetTimeout(20);
    }

    // Fast waits; counts the start waits.
    HinClientTiming Fast(int apiPort) {
        HinClientTiming timing;
        timing.apiPort = static_cast<uint16_t>(apiPort);
        timing.sleep = [this](std::chrono::milliseconds) {
            ++sleeps;
            std::this_thread::sleep_for(sleepFor);
        };
        timing.loginPoll = 1ms;
        timing.portQueryDeadline = 5s;
        return timing;
    }

    // The start command of the simulator, keeping its state in a folder whose name holds a blank.
    std::string StartCommand(const std::string& options = "") {
        ::mkdir(stateDir.c_str(), 0755);
        return Quoted(testsupport::SourcePath("tools/sim/hin_client_start.py")) + " --state-dir " +
               Quoted(stateDir) + " " + options;
    }

    std::string Log() const { return LogText().str(); }

    ScopedEnv noProxy{"no_proxy", std::nullopt};
    ScopedEnv httpProxy{"http_proxy", std::nullopt};
    ScopedEnv httpProxyUpper{"HTTP_PROXY", std::nullopt};
    TempDir temp;
    std::string stateDir = temp / "hin state";
    std::atomic<int> sleeps{0};
    std::chrono::milliseconds sleepFor{10ms};
};

// ---- finding and starting the HIN Client ----

TEST_F(HinClientTest, WithoutTheEnvironmentVariableLoadFailsAtOnce) {
    hintest::SilentPeer peer;
    ScopedEnv info("HIN_CLIENT_INFO", std::nullopt);
    HinClient client(Fast(peer.port()));
    EXPECT_FALSE(client.Load());
    EXPECT_THAT(Log(), HasSubstr("[HinClient::Load][missing env variable: HIN_CLIENT_INFO]"));
    EXPECT_FALSE(peer.WasContacted());
}

TEST_F(HinClientTest, AlreadyRunningNeedsOneRequestAndStartsNothing) {
    SimServer sim;
    ScopedEnv info("HIN_CLIENT_INFO", StartCommand());
    HinClient client(Fast(sim.port()));
    EXPECT_EQ(sim.Count("GET /clientapi/status"), 1);
    EXPECT_EQ(hintest::LineCount(stateDir + "/queries.log"), 0);
    EXPECT_EQ(hintest::LineCount(stateDir + "/starts.log"), 0);
    EXPECT_EQ(kHinApiBaseUrl.Get(), "http://127.0.0.1:" + std::to_string(sim.port()) + "/clientapi");
    EXPECT_EQ(client.ApiPort(), sim.port());
    EXPECT_THAT(Log(), HasSubstr("[HinClient::Load][is HIN-Client is running]"));
}

TEST_F(HinClientTest, StartCommandStartsTheClientAndTheApiMovesToItsPort) {
    ScopedEnv info("HIN_CLIENT_INFO", StartCommand("--lifetime 30 --identity alice"));
    sleepFor = 500ms;  // 30 waits give the simulator 15 seconds to come up on a busy machine
    HinClientTiming timing = Fast(hintest::ClosedPort());
    timing.portQueryDeadline = 30s;
    timing.creationLoadDeadline = timing.loadDeadline;  // the whole start-up in the constructor
    bool loaded = false;
    {
        HinClient client(timing);
        loaded = client.Load();  // now answering, without a second start
        EXPECT_EQ(client.GetLogins(), std::vector<std::string>{"alice"});
    }
    hintest::StopDetachedSim(stateDir);
    ASSERT_TRUE(loaded) << Log();
    const std::string port = std::to_string(std::atoi(testsupport::ReadFileBytes(stateDir + "/port").c_str()));
    EXPECT_EQ(kHinApiBaseUrl.Get(), "http://127.0.0.1:" + port + "/clientapi");
    EXPECT_EQ(hintest::LineCount(stateDir + "/queries.log"), 1);
    EXPECT_EQ(hintest::LineCount(stateDir + "/starts.log"), 1);
    EXPECT_THAT(Log(), HasSubstr("[HinClient::Load][real api port=" + port + "]"));
    EXPECT_THAT(Log(), HasSubstr("[HinClient::startDetached][" + StartCommand("--lifetime 30 --identity alice") + "]"));
    EXPECT_TRUE(NoChildLeft());
}

TEST_F(HinClientTest, AnswerOfTheStartCommand) {
    struct Case {
        const char* answer;     // what the start command prints for -clientapiport
        const char* logged;     // the decisive log line
        int port;               // the API port it moves to, 0 when the answer is refused
    };
    const Case cases[] = {
        {"5018\\r\\n", "[HinClient::Load][real api port=5018]", 5018},
        {" \\t42x", "[HinClient::Load][real api port=42]", 42},
        {"", "[HinClient::Load][pipe content has incorrect size=0, expected 1 < n < 7 ]", 0},
        {"1234567", "[HinClient::Load][pipe content has incorrect size=7, expected 1 < n < 7 ]", 0},
        {"5018\\r\\n\\r\\n", "[HinClient::Load][pipe content has incorrect size=8, expected 1 < n < 7 ]", 0},
        {"port", "[HinClient::Load][real api port coudn't parsed from pipe content]", 0},
        {"70000", "[HinClient::Load][real api port coudn't parsed from pipe content]", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        TempDir dir;
        const std::string script = dir / "hin client";
        // Prints the answer for -clientapiport, counts every call; a start does nothing.
        testsupport::WriteFileBytes(script, std::string("#!/bin/sh\necho \"$1\" >> \"$0.calls\"\n"
                                                        "[ \"$1\" = -clientapiport ] || exit 1\nprintf '") +
                                                c.answer + "'\n");
        ::chmod(script.c_str(), 0755);
        LogText().str("");
        sleeps = 0;
        kHinApiBaseUrl.Set("unchanged");
        ScopedEnv info("HIN_CLIENT_INFO", Quoted(script));
        HinClient client(Fast(hintest::ClosedPort()));
        EXPECT_THAT(Log(), HasSubstr(c.logged));
        if (c.port == 0) {
            EXPECT_EQ(kHinApiBaseUrl.Get(), "unchanged");
            EXPECT_EQ(hintest::LineCount(script + ".calls"), 1);
            EXPECT_EQ(sleeps.load(), 0);
            continue;
        }
        EXPECT_EQ(kHinApiBaseUrl.Get(), "http://127.0.0.1:" + std::to_string(c.port) + "/clientapi");
        if (Log().find("[HinClient::IsRunning][return rc=1]") != std::string::npos) continue;  // port in use here
        // Never answers: two starts, 30 waits after each.
        EXPECT_EQ(Occurrences(Log(), "[HinClient::startDetached][" + Quoted(script) + "]"), 2);
        EXPECT_EQ(sleeps.load(), 60);
        EXPECT_THAT(Log(), HasSubstr("[HinClient::Load][wait for HIN-Client][retry=1]"));
        EXPECT_THAT(Log(), HasSubstr("[HinClient::Load][wait for HIN-Client][retry=0]"));
        EXPECT_THAT(Log(), HasSubstr("[HinClient::Load][return rc=false]"));
    }
    EXPECT_TRUE(NoChildLeft());
}

TEST_F(HinClientTest, StartCommandThatDoesNotExist) {
    ScopedEnv info("HIN_CLIENT_INFO", Quoted(temp / "no such dir/hinclient.exe"));
    HinClient client(Fast(hintest::ClosedPort()));
    EXPECT_FALSE(client.Load());
    EXPECT_THAT(Log(), HasSubstr("[HinClient::Load][pipe content has incorrect size=0, expected 1 < n < 7 ]"));
    EXPECT_EQ(sleeps.load(), 0);
    EXPECT_TRUE(NoChildLeft());
}

// A start command that gives no port: the log shows how it ended and its last error line.
TEST_F(HinClientTest, FailedStartCommandIsExplainedInTheLog) {
    const std::string failing = temp / "failing";
    testsupport::WriteFileBytes(failing, "#!/bin/sh\necho 'first problem' >&2\n"
                                         "printf 'cannot reach http://user:pw@example.invalid/\\r\\n' >&2\nexit 3\n");
    ::chmod(failing.c_str(), 0755);
    const std::string killed = temp / "killed";
    testsupport::WriteFileBytes(killed, "#!/bin/sh\necho 'going down' >&2\nkill -TERM $$\n");
    ::chmod(killed.c_str(), 0755);
    struct Case {
        std::string command;
        std::string logged;
    };
    const Case cases[] = {
        // The simulator's start command with a state folder that does not exist.
        {Quoted(testsupport::SourcePath("tools/sim/hin_client_start.py")) + " --state-dir " + Quoted(temp / "missing"),
         "[HinClient::Load][start command failed: exit status 1][last error line: FileNotFoundError: "},
        {Quoted(failing), "[HinClient::Load][start command failed: exit status 3][last error line: cannot reach "
                          "http://user:***@example.invalid/]"},
        {Quoted(killed), "[HinClient::Load][start command failed: ended by signal 15][last error line: going down]"},
        {Quoted(temp / "no such program"), "[HinClient::Load][start command failed: could not be run][last error line: ]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        LogText().str("");
        ScopedEnv info("HIN_CLIENT_INFO", c.command);
        HinClientTiming timing = Fast(hintest::ClosedPort());
        // Each command fails at once; a loaded machine may take seconds to start the interpreter.
        timing.portQueryDeadline = 30s;
        timing.creationLoadDeadline = 30s;
        HinClient client(timing);
        EXPECT_THAT(Log(), HasSubstr(c.logged));
        EXPECT_THAT(Log(), Not(HasSubstr("user:pw@")));
        EXPECT_EQ(sleeps.load(), 0);
    }
    EXPECT_TRUE(NoChildLeft());
}

TEST_F(HinClientTest, StartCommandThatKeepsItsOutputOpenIsBoundedByTheDeadline) {
    const std::string script = temp / "hin";
    testsupport::WriteFileBytes(script, "#!/bin/sh\n[ \"$1\" = -clientapiport ] || exit 0\nprintf 5018\nexec sleep 30\n");
    ::chmod(script.c_str(), 0755);
    ScopedEnv info("HIN_CLIENT_INFO", script);
    HinClientTiming timing = Fast(hintest::ClosedPort());
    timing.portQueryDeadline = 1500ms;
    auto start = std::chrono::steady_clock::now();
    HinClient client(timing);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_THAT(Log(), HasSubstr("[HinClient::Load][real api port=5018]"));
    EXPECT_TRUE(NoChildLeft());
}

TEST_F(HinClientTest, StartThatFailsEndsLoad) {
    // The port is read, then the program cannot be started detached any more.
    TempDir dir;
    const std::string script = dir / "hin";
    testsupport::WriteFileBytes(script, "#!/bin/sh\necho 42\nrm -f \"$0\"\n");
    ::chmod(script.c_str(), 0755);
    ScopedEnv info("HIN_CLIENT_INFO", script);
    HinClient client(Fast(hintest::ClosedPort()));
    EXPECT_FALSE(client.Load());
    EXPECT_THAT(Log(), HasSubstr("[HinClient::startDetached][" + script + "]"));
    EXPECT_THAT(Log(), Not(HasSubstr("[HinClient::Load][return rc=false]")));
    EXPECT_EQ(sleeps.load(), 0);
}

// A start command that answers a port but whose HIN Client never comes up: the constructor (in
// which the COM object is made) gives up within its own bound; a later Load waits its whole.
TEST_F(HinClientTest, ConstructorWaitsOnlyItsBoundForAClientThatDoesNotComeUp) {
    const std::string script = temp / "hin";
    testsupport::WriteFileBytes(script, "#!/bin/sh\necho " + std::to_string(hintest::ClosedPort()) + "\n");
    ::chmod(script.c_str(), 0755);
    ScopedEnv info("HIN_CLIENT_INFO", script);
    HinClientTiming timing = Fast(hintest::ClosedPort());
    timing.creationLoadDeadline = 300ms;
    sleepFor = 100ms;  // each wait lasts at least this: at most three fit in the bound
    HinClient client(timing);
    const int duringConstruction = sleeps.load();
    EXPECT_LE(duringConstruction, 4);
    EXPECT_THAT(Log(), HasSubstr("[HinClient::startDetached][" + script + "]"));
    sleepFor = 1ms;
    EXPECT_FALSE(client.Load());
    EXPECT_EQ(sleeps.load() - duringConstruction, 60);  // two rounds of 30 waits
    EXPECT_THAT(Log(), HasSubstr("[HinClient::Load][return rc=false]"));
}

TEST_F(HinClientTest, NoApiRequestHangsOnASilentPeer) {
    hintest::SilentPeer peer;
    ScopedEnv info("HIN_CLIENT_INFO", std::nullopt);
    HinClient client(Fast(peer.port()));
    velnor::zelvik::HttpClient::SetTimeout(0);  // as after a trust-center call
    HttpTransportSetInactivityLimit(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.IsRunning(static_cast<uint16_t>(peer.port())));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    HttpTransportSetInactivityLimit(kHttpInactivityLimitSeconds);
    EXPECT_TRUE(peer.WasContacted());
}

// A HIN Client that accepts and never answers holds neither the start-up nor the login longer
// than their bounds, even without a time-out of the process (as after a trust-center call).
class HinClientOnASilentPeer : public HinClientTest {
protected:
    void SetUp() override {
        HinClientTest::SetUp();
        velnor::zelvik::HttpClient::SetTimeout(0);
        HttpTransportSetInactivityLimit(5);
    }
    void TearDown() override {
        HttpTransportSetInactivityLimit(kHttpInactivityLimitSeconds);
        velnor::zelvik::HttpClient::SetTimeout(20);
        kHinApiBaseUrl.Set(velnor::zelvik::HinApiUrl(velnor::zelvik::kHinDefaultApiPort));
    }
    static double SecondsSince(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    hintest::SilentPeer peer;
};

TEST_F(HinClientOnASilentPeer, LoadIsBoundedAsAWhole) {
    // The start command names the silent peer's port, as a HIN Client that hangs at once would.
    const std::string script = temp / "hin";
    testsupport::WriteFileBytes(script, "#!/bin/sh\necho " + std::to_string(peer.port()) + "\n");
    ::chmod(script.c_str(), 0755);
    ScopedEnv info("HIN_CLIENT_INFO", script);
    HinClientTiming timing = Fast(hintest::ClosedPort());
    timing.loadDeadline = 2s;
    auto start = std::chrono::steady_clock::now();
    HinClient client(timing);
    EXPECT_LT(SecondsSince(start), 4.5);
    EXPECT_TRUE(peer.WasContacted());
    EXPECT_THAT(Log(), HasSubstr("[HinClient::Load][real api port=" + std::to_string(peer.port()) + "]"));
    EXPECT_THAT(Log(), HasSubstr("[HinClient::Load][return rc=false]"));
}

TEST_F(HinClientOnASilentPeer, LoginIsBoundedAsAWhole) {
    ScopedEnv info("HIN_CLIENT_INFO", std::nullopt);
    HinClientTiming timing = Fast(peer.port());
    timing.loginDeadline = 1s;
    HinClient client(timing);
    kHinApiBaseUrl.Set(velnor::zelvik::HinApiUrl(static_cast<uint16_t>(peer.port())));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Login("alice"));
    EXPECT_LT(SecondsSince(start), 3.5);
    EXPECT_TRUE(peer.WasContacted());
}

TEST_F(HinClientOnASilentPeer, CancelEndsTheRequestInFlight) {
    ScopedEnv info("HIN_CLIENT_INFO", std::nullopt);
    HinClient client(Fast(peer.port()));
    kHinApiBaseUrl.Set(velnor::zelvik::HinApiUrl(static_cast<uint16_t>(peer.port())));
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        client.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Login("alice"));
    EXPECT_LT(SecondsSince(start), 3.5);
    canceller.join();
    EXPECT_TRUE(peer.WasContacted());
    EXPECT_THAT(Log(), HasSubstr("[c=request cancelled\r\n]"));
}

// Cancel ends the start-up as it ends the login: while a request to a HIN Client that never
// answers is in flight, and while waiting for a started client to come up.
TEST_F(HinClientOnASilentPeer, CancelEndsLoad) {
    HttpTransportSetInactivityLimit(60);  // only the cancel can end the request early
    const std::string started = temp / "started";
    const int closed = hintest::ClosedPort();
    struct Case {
        const char* name;
        int apiPort;     // asked first
        int printedPort;  // what the start command prints
        bool startsClient;
    };
    const Case cases[] = {
        {"request in flight", peer.port(), closed, false},
        {"waiting for the started client", closed, closed, true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        ::unlink(started.c_str());
        const std::string script = temp / "hin";
        testsupport::WriteFileBytes(script, "#!/bin/sh\nif [ \"$1\" = -clientapiport ]; then echo " +
                                                std::to_string(item.printedPort) + "; exit 0; fi\n: > '" + started +
                                                "'\n");
        ::chmod(script.c_str(), 0755);
        HinClientTiming timing = Fast(item.apiPort);
        timing.sleep = nullptr;  // the real wait, which Cancel must end
        timing.startWait = 60s;
        std::unique_ptr<HinClient> client;
        {
            ScopedEnv none("HIN_CLIENT_INFO", std::nullopt);
            client = std::make_unique<HinClient>(timing);
        }
        ScopedEnv info("HIN_CLIENT_INFO", script);
        std::atomic<bool> sawWork{false};
        std::thread canceller([&] {
            for (int i = 0; i < 4000 && !sawWork; ++i) {
                sawWork = item.startsClient ? ::access(started.c_str(), F_OK) == 0 : peer.WasContacted();
                if (!sawWork) std::this_thread::sleep_for(5ms);
            }
            client->Cancel();
        });
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(client->Load());
        const double seconds = SecondsSince(start);
        canceller.join();
        EXPECT_TRUE(sawWork);
        EXPECT_LT(seconds, 20.0);  // the request alone could take 60 s, the waits two minutes
        EXPECT_EQ(::access(started.c_str(), F_OK) == 0, item.startsClient);
        EXPECT_THAT(Log(), HasSubstr("[HinClient::Load][cancelled]"));
        LogText().str("");
    }
}

// ---- answers of the API ----

class HinClientAnswers : public HinClientTest {
protected:
    void SetUp() override {
        HinClientTest::SetUp();
        sim = std::make_unique<SimServer>(std::vector<std::string>{"--identity", "alice"});
        info = std::make_unique<ScopedEnv>("HIN_CLIENT_INFO", "/bin/false");
        client = std::make_unique<HinClient>(Fast(sim->port()));
        ASSERT_EQ(kHinApiBaseUrl.Get(), "http://127.0.0.1:" + std::to_string(sim->port()) + "/clientapi");
    }
    std::unique_ptr<SimServer> sim;
    std::unique_ptr<ScopedEnv> info;
    std::unique_ptr<HinClient> client;
};

TEST_F(HinClientAnswers, StatusAndIdentitiesVariants) {
    const std::string proxyPort = std::to_string(client->GetProxyPort());
    {
        // The proxy port forwards to the destination.
        velnor::zelvik::HttpClient viaProxy(client->GetProxyHost(), client->GetProxyPort());
        EXPECT_EQ(viaProxy.Get(kHinApiBaseUrl.Get() + "/identities?x=1"), 200);
        EXPECT_THAT(viaProxy.GetBody(), HasSubstr("<name>alice</name>"));
        EXPECT_THAT(sim->Stats(), HasSubstr("\"proxied\": 1"));
    }
    struct Case {
        std::string config;
        std::string version;
        int proxyPort;
        bool connected;
    };
    const Case cases[] = {
        {"{}", "HIN Client V1.5.3", std::atoi(proxyPort.c_str()), true},
        {R"({"version": "2.0.1", "http_port": " 8080", "connected": "true"})", "HIN Client V2.0.1", 8080, true},
        {R"({"version": null, "http_port": null, "connected": "True"})", "HIN Client V", 5016, false},
        {R"({"http_port": "abc", "connected": "false"})", "HIN Client V", 5016, false},
        {R"({"http_port": "70000", "connected": ""})", "HIN Client V", 5016, false},
        {R"({"http_port": "5020x", "connected": null})", "HIN Client V", 5020, false},
        // Port 0 would mean no proxy: the trust-center calls would go direct.
        {R"({"http_port": "0", "connected": "true"})", "HIN Client V", 5016, true},
        {R"({"http_port": "00"})", "HIN Client V", 5016, true},
        {R"({"version": "3", "http_port": "8080", "connected": "true", "fail": {"/status": 500}})", "", 5016, false},
        {R"({"fail": {"/status": 302}})", "", 5016, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        sim->Configure(c.config);
        EXPECT_EQ(client->GetVersion(), c.version);
        EXPECT_EQ(client->GetProxyPort(), c.proxyPort);
        EXPECT_EQ(client->HasConnection(), c.connected);
    }
    EXPECT_EQ(client->GetProxyHost(), "127.0.0.1");
    EXPECT_THAT(Log(), HasSubstr("[HinClient::GetProxyPort][HasConnection=0]"));
    EXPECT_THAT(Log(), HasSubstr("[HinClient::GetVersion][return version=HIN Client V2.0.1]"));

    sim->Configure(R"({"identity": ["Dr. A", "b&c", "z"]})");
    EXPECT_THAT(client->GetLogins(), ElementsAre("Dr. A", "b&c", "z"));
    EXPECT_THAT(Log(), HasSubstr("[HinClient::GetLogins][return logins count=3]"));
    sim->Configure(R"({"identity": []})");
    EXPECT_TRUE(client->GetLogins().empty());
    sim->Configure(R"({"identity": ["x"], "fail": {"/identities": 500}})");
    EXPECT_TRUE(client->GetLogins().empty());
}

// Answers whose body ends with the connection, without Content-Length.
TEST_F(HinClientTest, AnswersWithoutContentLength) {
    SimServer sim({"--no-content-length", "--identity", "alice", "--identity", "bob", "--login-after", "1"});
    ScopedEnv info("HIN_CLIENT_INFO", "/bin/false");
    HinClient client(Fast(sim.port()));
    EXPECT_TRUE(client.IsRunning(static_cast<uint16_t>(sim.port())));
    EXPECT_EQ(client.GetVersion(), "HIN Client V1.5.3");
    EXPECT_THAT(client.GetLogins(), ElementsAre("alice", "bob"));
    EXPECT_TRUE(client.HasConnection());
    EXPECT_TRUE(client.Login("bob"));
}

TEST_F(HinClientAnswers, LoginNameIsCutAndFormEncoded) {
    struct Case {
        const char* login;
        const char* posted;
    };
    const Case cases[] = {
        {"dr.muster (Praxis Am See)", "name=dr.muster&authenticate=true"},
        {"muster(Praxis)", "name=muster&authenticate=true"},
        {"a&b=c+d%", "name=a%26b%3Dc%2Bd%25&authenticate=true"},
        {"plain", "name=plain&authenticate=true"},
    };
    sim->Configure(R"({"identity": ["dr.muster", "muster", "a&b=c+d%", "plain"]})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login);
        sim->Configure(R"({"active": null, "authenticated": false})");
        EXPECT_TRUE(client->Login(c.login));
        EXPECT_THAT(sim->Posts(), HasSubstr(std::string("\"") + c.posted + "\""));
    }
    EXPECT_EQ(sim->Count("POST /clientapi/active_identity"), 4);
}

TEST_F(HinClientAnswers, LoginSucceedsAfterTwoPolls) {
    sim->Configure(R"({"login_after": 2})");
    EXPECT_TRUE(client->Login("alice"));
    EXPECT_EQ(sim->Count("POST /clientapi/active_identity"), 1);
    EXPECT_EQ(sim->Count("GET /clientapi/active_identity"), 3);
    EXPECT_THAT(Log(), HasSubstr("[HinClient::authenticated][login=alice: authenticated=1]"));
}

TEST_F(HinClientAnswers, LoginThatNeverSucceedsGivesUpAfter120Polls) {
    sim->Configure(R"({"login_after": -1})");
    EXPECT_FALSE(client->Login("alice"));
    EXPECT_EQ(sim->Count("GET /clientapi/active_identity"), 121);
}

TEST_F(HinClientAnswers, CancelFromAnotherThreadEndsTheWaitAtOnce) {
    sim->Configure(R"({"login_after": -1})");
    HinClientTiming timing = Fast(sim->port());
    timing.loginPoll = 60s;
    HinClient slow(timing);
    std::thread canceller([&] {
        for (int i = 0; i < 1000 && sim->Count("POST /clientapi/active_identity") == 0; ++i)
            std::this_thread::sleep_for(5ms);
        slow.Cancel();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(slow.Login("alice"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    canceller.join();
    EXPECT_EQ(sim->Count("GET /clientapi/active_identity"), 1);
}

TEST_F(HinClientAnswers, LoginShortcutsAndFailures) {
    // An earlier cancel does not stop a new login.
    client->Cancel();
    sim->Configure(R"({"login_after": 1})");
    EXPECT_TRUE(client->Login("alice"));
    EXPECT_EQ(sim->Count("POST /clientapi/active_identity"), 1);
    EXPECT_EQ(sim->Count("GET /clientapi/active_identity"), 2);

    // Already active and authenticated: no login request.
    EXPECT_TRUE(client->Login("alice (Praxis am See)"));
    EXPECT_EQ(sim->Count("POST /clientapi/active_identity"), 1);
    EXPECT_EQ(sim->Count("GET /clientapi/active_identity"), 3);

    // An unknown identity: the post is refused, and the log says so.
    EXPECT_FALSE(client->Login("mallory"));
    EXPECT_EQ(sim->Count("POST /clientapi/active_identity"), 2);
    EXPECT_THAT(Log(), HasSubstr("[HinClient::Login][login refused][http code=400][error msg=<error>unknown identity</error>]"));

    // The active identity cannot be read.
    sim->Configure(R"({"fail": {"/active_identity": 500}})");
    EXPECT_FALSE(client->Login("alice"));
    EXPECT_EQ(sim->Count("POST /clientapi/active_identity"), 2);
}

// ---- pure parts ----

TEST(HinClientAuthenticated, ReadsTheFirstNameAndItsFlag) {
    struct Case {
        const char* answer;
        bool result;
    };
    const Case cases[] = {
        {"<identity><name>alice</name><authenticated>true</authenticated></identity>", true},
        {"<identity><name>alice</name><authenticated>false</authenticated></identity>", false},
        {"<identity><name>alice</name><authenticated>TRUE</authenticated></identity>", false},
        {"<identity><name>alice</name></identity>", false},
        {"<identity><name>Alice</name><authenticated>true</authenticated></identity>", false},
        {"<identity><name>alice2</name><authenticated>true</authenticated></identity>", false},
        {"<identity><name>bob</name><name>alice</name><authenticated>true</authenticated></identity>", false},
        {"<identity><authenticated>true</authenticated><name>alice</name></identity>", false},
        {"<identity><name>alice</name><authenticated>true</identity>", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(HinClient::authenticated(c.answer, "alice"), c.result) << c.answer;
}

TEST(HinClientHelpers, ElementsAndPorts) {
    using namespace velnor::zelvik::hin;
    EXPECT_THAT(AllElements("<name>a</name><name></name><name>c</name><name>open", "name"), ElementsAre("a", "", "c"));
    EXPECT_THAT(AllElements("<name>a<name>b</name>", "name"), ElementsAre("a<name>b", "b"));
    EXPECT_EQ(FindElement("<v>1</v>", "w"), std::nullopt);
    EXPECT_EQ(ParsePort("  5018\r\n"), 5018);
    EXPECT_EQ(ParsePort("65535"), 65535);
    EXPECT_EQ(ParsePort("65536"), std::nullopt);
    EXPECT_EQ(ParsePort("0"), std::nullopt);
    EXPECT_EQ(ParsePort(" 000\n"), std::nullopt);
    EXPECT_EQ(ParsePort("+5"), std::nullopt);
    EXPECT_EQ(ParsePort(""), std::nullopt);
    EXPECT_EQ(BareLoginName("a b(c)"), "a");
    EXPECT_EQ(BareLoginName("a(b c)"), "a(b");
    EXPECT_EQ(BareLoginName("(x)"), "");
}

class HinClientWhitelist : public HinClientTest {
protected:
    void SetUp() override {
        HinClientTest::SetUp();
        ASSERT_EQ(::mkdir((temp / "HIN").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((temp / "HIN/HIN Client").c_str(), 0755), 0);
    }
    void Whitelist(const std::string& text) { testsupport::WriteFileBytes(temp / "HIN/HIN Client/whitelist.txt", text); }
    ScopedEnv config{"XDG_CONFIG_HOME", temp.path()};
    ScopedEnv info{"HIN_CLIENT_INFO", std::nullopt};
};

TEST_F(HinClientWhitelist, MatchesHostsBySuffixOrExactly) {
    HinClient client(Fast(hintest::ClosedPort()));
    EXPECT_EQ(client.WhitelistPath().ToString(), temp / "HIN/HIN Client/whitelist.txt");
    EXPECT_FALSE(client.IsUrlSecure("http://www.example.ch/"));  // no whitelist yet
    Whitelist("\r\n  \t \r\n  *.Example.CH/  \r\nhost.local:8080\r\nexact.org\r\n");
    struct Case {
        const char* url;
        bool secure;
    };
    const Case cases[] = {
        {"http://www.example.ch/x", true},
        {"http://WWW.EXAMPLE.CH", true},
        {"http://a.b.example.ch?q=1", true},
        {"http://example.ch/", false},
        {"http://badexample.ch/", false},
        {"http://host.local:8080/a", true},
        {"http://host.local/a", false},
        {"http://host.local:8081/a", false},
        {"http://exact.org?x=/", true},
        {"http://sub.exact.org", false},
        {"https://exact.org:443/", false},
        {"exact.org", true},  // no scheme: the host starts at once
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(client.IsUrlSecure(c.url), c.secure) << c.url;
    Whitelist("*\n");
    for (const char* url : {"http://anything.at.all/", "http://x:1", ""}) EXPECT_TRUE(client.IsUrlSecure(url)) << url;
}

}  // namespace
