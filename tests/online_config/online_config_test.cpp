// The online configuration as a step runs it: through the HIN Client's proxy to the trust
// center's downloads, with the fallback to the local configuration when anything fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>

#include "client_config.h"
#include "config_loader.h"
#include "config_test_support.h"
#include "dropvault_client.h"
#include "hin_client.h"
#include "http_client.h"
#include "message_catalogue.h"
#include "sim_peer.h"
#include "start_fixture.h"
#include "step_semaphore.h"
#include "trust_center_peer.h"
#include "zelvik.h"
#include "zelvik_logger.h"

// Designated initialisers name only the fields a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace velnor::zelvik;
using velnor::common::Path;

// Turns each engine event into "level|class|origin|code|text", the form the tests compare against.
// Both methods lock the same mutex, and Messages returns a copy, so a snapshot stays fixed while
// more events arrive.
class Sink : public IZelvikSystemLogger {
public:
    void Log(LogMessage message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(std::to_string(message.level) + "|" + std::to_string(message.msgClass) + "|" +
                            std::to_string(message.origin) + "|" + std::to_string(message.code) + "|" +
                            message.message);
    }
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

// Captures the program log while it lives.
class ProgramLog : public velnor::log::BaseLogger {
public:
    // Installs itself as the default logger for its lifetime and puts the previous one back
    // afterwards. Two ProgramLog objects must therefore end in the reverse order of their
    // creation.
    ProgramLog() : previous_(velnor::log::GetDefaultLogger()) { velnor::log::SetDefaultLogger(this); }
    ~ProgramLog() override { velnor::log::SetDefaultLogger(previous_); }
    bool Log(velnor::log::LogData* record) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each record ends with a newline, so Contains can match the end of one record, but a part
        // never spans a record boundary.
        text_ += record->text.str() + "\n";
        return true;
    }
    bool Contains(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_.find(part) != std::string::npos;
    }

private:
    velnor::log::BaseLogger* previous_;
    std::mutex mutex_;
    std::string text_;
};

// What the trust center publishes: the fixture configuration (centers pointing at the simulator,
// center 2 at a path of its own), its schema and the package.
struct Publication {
    // Whether zelvik.xml is published at all.
    bool config = true;
    std::string configText;  // replaces the configuration when not empty
    bool schema = true;
    bool package = true;
    // Names left out of the schemas folder, the transformers folder and the package alike.
    std::vector<std::string> packageLeftOut;
    std::string packageBytes;  // replaces the package when not empty
};

// The simulators, started once per test binary and set back for every fixture.
struct Peers {
    // Both start at once: each takes seconds on a busy machine.
    Peers() : hinStart([this] { hinServer.emplace(std::vector<std::string>{"--lifetime", "600"}); }),
              center(std::vector<std::string>{"--download-root", downloads.path()}) {
        // The server is emplaced on another thread while the trust-center simulator starts in the
        // initialiser list. The join makes sure hinServer is engaged before any caller reaches
        // Hin().
        hinStart.join();
    }
    hintest::SimServer& Hin() { return *hinServer; }
    // Declaration order matters here: hinServer must exist before hinStart's thread emplaces into
    // it, and downloads must be built before center reads its path.
    std::optional<hintest::SimServer> hinServer;
    std::thread hinStart;
    testsupport::TempDir downloads;
    dvtest::TrustCenterSim center;
};

// A function-local static, built by the first fixture that asks for it. Its construction is
// thread-safe under C++11, and later fixtures reuse the same simulators.
Peers& SharedPeers() {
    static Peers peers;  // stopped when the test binary ends
    return peers;
}

// The default simulator state: signed in and connected, with an active identity that matches the
// fixture's asasLogin and no login delay.
constexpr char kLoggedIn[] = R"({"active": "alice", "authenticated": true, "connected": "true", "login_after": 0})";

struct Setup {
    std::string hin = kLoggedIn;  // the HIN Client simulator's knobs
    bool startHin = true;
    std::string extraIni;
    // Empty means the trust-center simulator's /zk.
    std::string downUrl;  // default: the simulator's
};

class OnlineFixture {
public:
    // For the fixture's lifetime, the client-discovery variable points at /bin/false, the runtime
    // directory is a private one under the home, and the proxy variables are removed so that no
    // proxy from the environment takes part.
    explicit OnlineFixture(const Setup& setup = {})
        : hinInfo_("HIN_CLIENT_INFO", "/bin/false"), runtime_("XDG_RUNTIME_DIR", home.dir / "run"),
          noProxy_("no_proxy", std::nullopt), httpProxy_("http_proxy", std::nullopt),
          httpProxyUpper_("HTTP_PROXY", std::nullopt) {
        std::filesystem::create_directories(home.dir / "run");
        // Restricted to the owner, as a runtime directory is.
        std::filesystem::permissions(home.dir / "run", std::filesystem::perms::owner_all);
        // A global flag. A cancel left over from an earlier test would otherwise stop this
        // fixture's load at once.
        CancelRequested = false;
        Peers& peers = SharedPeers();
        center = &peers.center;
        // The simulator is shared by every fixture, so its calls and downloads are cleared to
        // count only this test's.
        center->Reset();
        // Without the simulator, hin stays null and the client is given a closed port below.
        if (setup.startHin) {
            hin = &peers.Hin();
            hin->Configure(setup.hin);
        }

        home.WriteExeCopy(StartHome::ShippedXml("1000000000", "local"));
        // trustCenterID=2 is the choice SelectDefaultTrustCenter takes up, and GoodPackage expects
        // it to be chosen again after the load.
        home.WriteIni("asasLogin=alice\r\ntrustCenterID=2\r\ndownUrl=" +
                      (setup.downUrl.empty() ? center->Url("/zk") : setup.downUrl) + "\r\ncertUrl=" +
                      center->Url("/zk/certs") + "\r\n" + setup.extraIni);
        RegisterMessageTable("de", kGermanMessages);
        RegisterMessageTable("fr", kFrenchMessages);

        // Order matters: the config and the logger need the engine, and the untrusted
        // configuration must be loaded before a default center can be selected from it.
        engine = std::make_shared<Zelvik>();
        engine->SetResourcePath(Path(home.Executable()));
        config = std::make_shared<ClientConfig>(engine);
        engine->SetClientConfig(config);
        logger = std::make_shared<ZelvikLogger>(engine, 1);
        engine->SetLogger(logger);
        // Every event the engine reports reaches this fixture's Sink.
        logger->SetEventSink(sink);
        engine->SetLanguage("de");
        engine->SetStepSemaphore(std::make_shared<StepSemaphore>("zkStSem"));
        engine->LoadUntrustedConfig();
        engine->SelectDefaultTrustCenter();

        // A short start wait and a 10 ms login poll keep the failing cases from waiting long.
        HinClientTiming timing;
        timing.apiPort = static_cast<uint16_t>(hin ? hin->port() : hintest::ClosedPort());
        timing.startWait = std::chrono::milliseconds(20);
        timing.loginPoll = std::chrono::milliseconds(hinLoginPollMs);
        security = std::make_shared<HinClient>(timing);
        engine->SetSecurityClient(security);
    }
    // Detaches the sink before the fixture's pointers go away, and clears the cancel flag so that
    // it does not carry into the next test.
    ~OnlineFixture() {
        logger->SetEventSink(nullptr);
        CancelRequested = false;
    }

    // The downloads directory is shared by all fixtures, so the whole zk tree is removed first.
    // Every part is then published unless the Publication leaves it out.
    void Publish(const Publication& what = {}) {
        std::filesystem::remove_all(downloads / "zk");
        for (const char* folder : {"zk/config", "zk/schemas", "zk/transformers", "zk/certs"})
            std::filesystem::create_directories(downloads / folder);
        if (what.config) testsupport::WriteFileBytes(downloads / "zk/config/zelvik.xml",
                                                     what.configText.empty() ? PublishedConfig() : what.configText);
        if (what.schema) testsupport::WriteFileBytes(downloads / "zk/schemas/zelvik.xsd", configtest::Fixture("zelvik.xsd"));
        std::vector<std::string> entries;
        for (const std::string& name : configtest::kPackageNames) {
            if (std::find(what.packageLeftOut.begin(), what.packageLeftOut.end(), name) != what.packageLeftOut.end())
                continue;
            // A package entry maps the name to the fixture file's path; the same bytes are also
            // served as a schema and as a transformer.
            entries.push_back(name + "=" + configtest::FixturePath("package/" + name));
            testsupport::WriteFileBytes(downloads / ("zk/schemas/" + name), configtest::Fixture("package/" + name));
            testsupport::WriteFileBytes(downloads / ("zk/transformers/" + name), configtest::Fixture("package/" + name));
        }
        if (what.package) configtest::MakePackage(downloads / "zk/zk-schemas.zip", entries);
        // Written after the package, so replacement bytes win even when package is true.
        if (!what.packageBytes.empty()) testsupport::WriteFileBytes(downloads / "zk/zk-schemas.zip", what.packageBytes);
    }

    // Points every address of the fixture configuration at the simulator's port. Searching on from
    // at + 1 skips the text just put in.
    std::string PublishedConfig() const {
        std::string text = configtest::Fixture("zelvik.xml");
        const std::string address = "http://127.0.0.1:8080";
        for (size_t at = text.find(address); at != std::string::npos; at = text.find(address, at + 1))
            text.replace(at, address.size(), "http://127.0.0.1:" + std::to_string(center->port()));
        // Searched with the port already rewritten, so this step must come after the loop. It
        // gives the tc.west center the path /tc-west/rpc, which GoodPackage checks after choosing
        // center 2.
        const std::string second = "rcpt=\"tc.west\" url=\"http://127.0.0.1:" + std::to_string(center->port()) + "/zk/dropvault\"";
        const size_t at = text.find(second);
        if (at != std::string::npos)
            text.replace(at, second.size(),
                         "rcpt=\"tc.west\" url=\"http://127.0.0.1:" + std::to_string(center->port()) + "/tc-west/rpc\"");
        return text;
    }

    // The model holds the local (shipped) configuration and nothing else.
    std::string LocalModelProblems() const {
        // Returns an empty string when all is well, and otherwise one reason per failed check, so
        // an EXPECT_EQ on it shows which part is off.
        std::string problems;
        const auto centers = config->GetTrustCenters();
        if (centers.size() != 3 || centers[0]->GetLabelNEW() != "local") problems += "centers are not the local ones;";
        if (config->GetRules().size() != 1 || config->GetRules()[0]->GetVersion() != "invoice")
            problems += "rules are not the local ones;";
        if (!config->GetXsdCache().empty() || !config->GetXslCache().empty()) problems += "documents left;";
        auto selected = config->GetTrustCenter();
        // Compared by pointer, so the selection must be one of the list's own objects, not an
        // equal copy.
        if (!selected || std::find(centers.begin(), centers.end(), selected) == centers.end())
            problems += "selection not from the list;";
        return problems;
    }

    // Either file present means a download was saved for the next start.
    bool AppDataCopies() const {
        return testsupport::PathExists(home.AppDataDir() + "/zelvik.xml") ||
               testsupport::PathExists(home.AppDataDir() + "/zelvik.xsd");
    }

    static constexpr int hinLoginPollMs = 10;
    StartHome home;
    // A reference into the shared simulators, which is why Publish clears the tree first.
    testsupport::TempDir& downloads = SharedPeers().downloads;
    dvtest::TrustCenterSim* center = nullptr;
    hintest::SimServer* hin = nullptr;
    std::shared_ptr<Zelvik> engine;
    std::shared_ptr<ClientConfig> config;
    std::shared_ptr<ZelvikLogger> logger;
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    std::shared_ptr<HinClient> security;

private:
    // Declared after home because runtime_'s initialiser reads home.dir, and members are built in
    // declaration order.
    testsupport::ScopedEnv hinInfo_, runtime_, noProxy_, httpProxy_, httpProxyUpper_;
};

int Proxied(const hintest::SimServer& hin) {
    const std::string stats = hin.Stats();
    const size_t at = stats.find("\"proxied\": ");
    // 11 is the length of the quoted key, its colon and the space (1 + 7 + 1 + 1 + 1). The result
    // is -1 when the stats hold no such key.
    return at == std::string::npos ? -1 : std::atoi(stats.c_str() + at + 11);
}

// Runs xmllint on the saved pair, with stderr merged into the output. On success it prints the
// document's path followed by "validates".
std::string Validate(const std::string& dir) {
    return testsupport::RunCommand("xmllint --noout --schema " + testsupport::ShellQuote(dir + "/zelvik.xsd") + " " +
                                   testsupport::ShellQuote(dir + "/zelvik.xml") + " 2>&1")
        .output;
}

TEST(OnlineConfig, GoodPackage) {
    OnlineFixture f;
    f.Publish();
    ProgramLog log;
    // Asked before the load so the reason for downloading is written to the program log.
    ASSERT_TRUE(f.engine->IsConfigDownloadRequired());
    EXPECT_TRUE(log.Contains("[Zelvik::LoadOnlineConfig][so far no config download -> download required]"));
    // Taken before the load so GetLastOnlineLoad can be checked as no older than this.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    const int proxiedBefore = Proxied(*f.hin);
    // A permissive umask for the load alone, to show the saved files still end up as 600. The
    // previous umask is put back right after.
    const mode_t umaskBefore = ::umask(022);
    f.engine->LoadOnlineConfig();
    ::umask(umaskBefore);

    EXPECT_TRUE(f.config->Good());
    EXPECT_EQ(f.config->GetRules().size(), 3u);
    ASSERT_EQ(f.config->GetTrustCenters().size(), 3u);
    EXPECT_EQ(f.config->GetTrustCenters()[0]->GetLabelNEW(), "Trust Center Nord");
    // The center chosen before the load is chosen again, from the new list.
    ASSERT_TRUE(f.config->GetTrustCenter());
    // Index 1 holds TCid 2, the ini's choice.
    EXPECT_EQ(f.config->GetTrustCenter(), f.config->GetTrustCenters()[1]);
    EXPECT_GE(f.engine->GetLastOnlineLoad(), before);
    ASSERT_TRUE(f.engine->GetDropvaultClient());
    ASSERT_TRUE(f.engine->GetCredentialCache());
    EXPECT_EQ(f.config->GetCredentialCache(), f.engine->GetCredentialCache());
    EXPECT_TRUE(log.Contains("[Zelvik::LoadOnlineConfig][Don't check URLs if INI_DEBUG_FLAGS is activated]"));
    // A successful load reports no engine event.
    EXPECT_EQ(f.sink->Messages(), std::vector<std::string>{});

    // Every download went through the HIN Client's proxy: configuration, schema, package.
    EXPECT_GE(Proxied(*f.hin), proxiedBefore + 3);

    // The copies for the next start validate with an independent validator and win by timestamp.
    EXPECT_EQ(Validate(f.home.AppDataDir()), f.home.AppDataDir() + "/zelvik.xml validates\n");
    // The saved copy holds the published bytes unchanged.
    EXPECT_EQ(testsupport::ReadFileBytes(f.home.AppDataDir() + "/zelvik.xml"), f.PublishedConfig());
    // Saved for the user alone, whatever the umask.
    EXPECT_EQ(testsupport::RunCommand("stat -c %a " + testsupport::ShellQuote(f.home.AppDataDir() + "/zelvik.xml") + " " +
                                      testsupport::ShellQuote(f.home.AppDataDir() + "/zelvik.xsd"))
                  .output,
              "600\n600\n");
    Path configDir, schemaDir;
    f.engine->GetLocalConfigPath(configDir, schemaDir);
    EXPECT_EQ(configDir.ToString(), f.home.AppDataDir() + "/");

    // Fresh: no second download; ten hours later: again.
    EXPECT_FALSE(f.engine->IsConfigDownloadRequired());
    EXPECT_TRUE(log.Contains(" s old -> download not required]"));
    // 36001 s is one second over ten hours. The log line then starts with the age, which is why
    // "config is 3600" is searched for.
    f.engine->SetLastOnlineLoad(static_cast<int64_t>(std::time(nullptr)) - 36001);
    EXPECT_TRUE(f.engine->IsConfigDownloadRequired());
    EXPECT_TRUE(log.Contains("[Zelvik::LoadOnlineConfig][config is 3600"));

    // Choosing another center re-points the trust-center client.
    f.engine->SetTrustCenter(2);
    // Connect must reach /tc-west/rpc, the path that only PublishedConfig gives center 2.
    ASSERT_TRUE(f.engine->GetDropvaultClient()->Connect("zelvik", "dorvan"));
    EXPECT_NE(f.center->Calls().find("\"path\": \"/tc-west/rpc\""), std::string::npos) << f.center->Calls();
}

// Whatever part of the publication is missing or broken: the exception reaches the caller, the
// model holds the local configuration alone and nothing is saved for the next start.
TEST(OnlineConfig, BrokenPublicationFallsBackToTheLocalConfiguration) {
    // The reason is only checked when the refusal comes with a text of its own.
    struct Case {
        const char* name;
        Publication publication;
        std::string reason = "";  // in the program log, when the refusal has one of its own
    };
    // A package of more entries than any configuration has: Python's zipfile writes it.
    testsupport::TempDir scratch;
    // 10001 entries, one more than the count the expected log line reports as too many.
    const std::string crowded = scratch / "crowded.zip";
    ASSERT_EQ(testsupport::RunCommand("python3 -c " + testsupport::ShellQuote(
                  "import sys, zipfile\n"
                  "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                  "    [z.writestr('e%d.xsd' % i, '') for i in range(10001)]\n") + " " + testsupport::ShellQuote(crowded))
                  .exitCode, 0);
    std::string invalid = configtest::Fixture("zelvik.xml");
    // 8 is the length of TCid="1"; the non-numeric value keeps the XML well formed but not valid.
    invalid.replace(invalid.find("TCid=\"1\""), 8, "TCid=\"one\"");
    std::string truncated = configtest::Fixture("zelvik.xml");
    // Half the text, so the document is no longer well formed.
    truncated.resize(truncated.size() / 2);
    const Case cases[] = {
        {"no configuration", {.config = false}},
        {"configuration not valid", {.configText = invalid}},
        {"configuration cut short", {.configText = truncated}},
        {"no schema", {.schema = false}},
        {"no package", {.package = false}},
        {"package without a schema of a rule", {.packageLeftOut = {"invoice_v2_body.xsd"}}},
        {"package that is no zip archive", {.packageBytes = "no zip archive at all"}, "No valid zip file content"},
        {"package of too many entries", {.packageBytes = testsupport::ReadFileBytes(crowded)},
         "Zip file holds too many entries: 10001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnlineFixture f;
        f.Publish(c.publication);
        // Set after Publish and before the load, so the fallback must keep this choice instead of
        // the ini's center 2.
        f.engine->SetTrustCenter(3);  // the user's latest choice
        ProgramLog log;
        EXPECT_THROW(f.engine->LoadOnlineConfig(), ConfigLoadException);
        EXPECT_EQ(f.LocalModelProblems(), "");
        ASSERT_TRUE(f.config->GetTrustCenter());
        EXPECT_EQ(f.config->GetTrustCenter()->GetTCid(), 3);
        EXPECT_FALSE(f.AppDataCopies());
        // No load time is recorded, so the next call asks for a download again.
        EXPECT_EQ(f.engine->GetLastOnlineLoad(), 0);
        EXPECT_FALSE(f.engine->GetDropvaultClient());
        EXPECT_TRUE(log.Contains("[Zelvik::LoadOnlineConfig][failed to load config]"));
        if (!c.reason.empty()) {
            EXPECT_TRUE(log.Contains("[cause: No valid Zip File exception: " + c.reason + "]"));
        }
        EXPECT_TRUE(log.Contains("[Zelvik::Init][default trust center = "));
        EXPECT_TRUE(f.engine->IsConfigDownloadRequired());
    }
}

// A complete download that no longer lists the chosen center: the load fails, but the download
// is kept and the engine falls back onto it with its first center, so the next load succeeds.
TEST(OnlineConfig, RememberedCenterNoLongerListed) {
    OnlineFixture f;
    std::string text = f.PublishedConfig();
    // Same width, so only the number changes. The ini's center 2 is then missing from the
    // download.
    text.replace(text.find("TCid=\"2\""), 8, "TCid=\"5\"");
    f.Publish({.configText = text});
    try {
        f.engine->LoadOnlineConfig();
        ADD_FAILURE() << "no exception";
    } catch (const ConfigLoadException& e) {
        EXPECT_EQ(e.Message(), "Zelvik::LoadOnlineConfig: zelvik center not set");
    }
    // The download is kept although the load failed.
    EXPECT_EQ(testsupport::ReadFileBytes(f.home.AppDataDir() + "/zelvik.xml"), text);
    ASSERT_EQ(f.config->GetTrustCenters().size(), 3u);
    // The fallback selects the first center, which is TCid 1.
    EXPECT_EQ(f.config->GetTrustCenter(), f.config->GetTrustCenters()[0]);
    EXPECT_TRUE(f.config->GetXsdCache().empty());  // the fallback loads no documents
    EXPECT_EQ(f.engine->GetLastOnlineLoad(), 0);

    // With the first center now selected, the same publication loads without an error.
    f.engine->LoadOnlineConfig();
    EXPECT_TRUE(f.config->Good());
    EXPECT_EQ(f.config->GetTrustCenter()->GetTCid(), 1);
    EXPECT_NE(f.engine->GetLastOnlineLoad(), 0);
}

TEST(OnlineConfig, HinClientProblems) {
    struct Case {
        const char* name;
        std::string hin;
        bool startHin;
        const char* exception;
        const char* message;  // the engine message reported, "" for none
    };
    const std::string noConnection = "3|2|1|16|" + std::string(GetMessageText(16));
    const Case cases[] = {
        {"absent", "{}", false, "[Zelvik::LoadOnlineConfig][Failed to load secure client]", ""},
        {"no connection", R"({"active": "alice", "authenticated": true, "connected": "false"})", true,
         "[Zelvik::LoadOnlineConfig][Failed to start secure client]", "|16|"},
        {"login refused", R"({"active": "bob", "authenticated": false, "connected": "true", "login_after": -1})", true, "[Zelvik::LoadOnlineConfig][Failed to start secure client]",
         "|24|"},
    };
    // The expected texts below are read in German, the engine's language.
    RegisterMessageTable("de", kGermanMessages);
    SelectMessageLanguage("de");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnlineFixture f({.hin = c.hin, .startHin = c.startHin});
        f.Publish();
        try {
            f.engine->LoadOnlineConfig();
            ADD_FAILURE() << "no exception";
        } catch (const ConfigLoadException& e) {
            EXPECT_EQ(e.Message(), c.exception);
        }
        const auto messages = f.sink->Messages();
        // An empty text means no engine event is expected.
        if (*c.message) {
            ASSERT_EQ(messages.size(), 1u);
            // mlError, mcModule, no step running: origin moPChecker.
            const std::string text = GetMessageText(std::string(c.message) == "|16|" ? 16 : 55);
            EXPECT_EQ(messages[0], "3|2|1" + std::string(c.message) + text);
        } else {
            EXPECT_EQ(messages, std::vector<std::string>{});
        }
        EXPECT_EQ(f.LocalModelProblems(), "");
        // No request reached the trust center, because every case fails before the download.
        EXPECT_EQ(f.center->Calls(), "[]");
        EXPECT_FALSE(f.AppDataCopies());
    }
}

// A HIN Client that lets the login succeed while the user cancels: the load stops before the
// download and no step reports the configuration as complete.
class CancellingSecurityClient : public SecurityClient {
public:
    // Forwards every call to the wrapped client. Login sets the global cancel flag only after the
    // real login has returned, so the cancel lands between the login and the download.
    explicit CancellingSecurityClient(std::shared_ptr<SecurityClient> real) : real_(std::move(real)) {}
    bool Load() override { return real_->Load(); }
    std::string GetVersion() override { return real_->GetVersion(); }
    std::vector<std::string> GetLogins() override { return real_->GetLogins(); }
    uint16_t GetProxyPort() override { return real_->GetProxyPort(); }
    std::string GetProxyHost() override { return real_->GetProxyHost(); }
    bool Login(const std::string& login) override {
        const bool done = real_->Login(login);
        CancelRequested = true;
        return done;
    }
    void Cancel() override { real_->Cancel(); }
    bool IsUrlSecure(const std::string& url) override { return real_->IsUrlSecure(url); }
    bool IsRunning(uint16_t port) override { return real_->IsRunning(port); }
    bool HasConnection() override { return real_->HasConnection(); }

private:
    std::shared_ptr<SecurityClient> real_;
};

// A cancel while the login waits for the HIN Client: the login gives up, the load fails and the
// local configuration is in place. A cancel after the login: nothing is downloaded and the
// configuration stays as it was.
TEST(OnlineConfig, Cancel) {
    {
        // An identity that never signs in, so the login keeps waiting until it is cancelled.
        OnlineFixture f({.hin = R"({"active": "bob", "authenticated": false, "connected": "true", "login_after": -1})"});
        f.Publish();
        // The simulator is shared, so the canceller waits for the count to rise above this
        // baseline, which shows the login has begun.
        const int posted = f.hin->Count("POST /clientapi/active_identity");
        std::thread canceller([&] {
            while (f.hin->Count("POST /clientapi/active_identity") == posted)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            f.engine->Cancel();
        });
        try {
            f.engine->LoadOnlineConfig();
            ADD_FAILURE() << "no exception";
        } catch (const ConfigLoadException& e) {
            EXPECT_EQ(e.Message(), "[Zelvik::LoadOnlineConfig][Failed to start secure client]");
        }
        // Joined after the load returns, since the canceller ends as soon as it has called Cancel.
        canceller.join();
        EXPECT_EQ(f.LocalModelProblems(), "");
        EXPECT_EQ(f.engine->GetLastOnlineLoad(), 0);
    }
    {
        OnlineFixture f;
        f.Publish();
        f.engine->SetSecurityClient(std::make_shared<CancellingSecurityClient>(f.security));
        ProgramLog log;
        f.engine->LoadOnlineConfig();
        EXPECT_TRUE(log.Contains("[Zelvik::LoadOnlineConfig][action canceled by user]"));
        EXPECT_EQ(f.LocalModelProblems(), "");
        EXPECT_EQ(f.engine->GetLastOnlineLoad(), 0);
        EXPECT_FALSE(f.AppDataCopies());
        // The center may have been asked something, yet its list of downloads stays empty.
        EXPECT_NE(f.center->Calls(), "");
        EXPECT_EQ(testsupport::RunCommand("python3 -c \"import urllib.request,sys; "
                                          "print(urllib.request.urlopen(sys.argv[1]).read().decode())\" " +
                                          f.center->Url("/_sim/downloads"))
                      .output,
                  "[]\n");
    }
}

TEST(OnlineConfig, ChecksBeforeTheLoad) {
    struct Case {
        const char* name;
        // Breaks exactly one precondition of the load on an otherwise good fixture.
        std::function<void(OnlineFixture&)> spoil;
        const char* exception;
        std::string message;
    };
    RegisterMessageTable("de", kGermanMessages);
    SelectMessageLanguage("de");
    const Case cases[] = {
        {"no trust center", [](OnlineFixture& f) { f.config->Config::SetTrustCenter(std::shared_ptr<CenterInfo>()); },
         "[Zelvik::LoadOnlineConfig][Trust center not set]", "3|2|4|9|" + std::string(GetMessageText(36))},
        {"short url", [](OnlineFixture& f) { f.config->GetTrustCenter()->SetUrl("http://"); },
         "[Zelvik::LoadOnlineConfig][Trust center url not set]", "3|2|1|9|" + std::string(GetMessageText(45))},
        {"short login", [](OnlineFixture& f) { f.config->SetAsasLogin("al"); },
         "[Zelvik::LoadOnlineConfig][Asas Login not set]", "3|2|1|8|" + std::string(GetMessageText(35))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnlineFixture f;
        f.Publish();
        c.spoil(f);
        const size_t rules = f.config->GetRules().size();
        // Must not rise: the checks come before the client is asked about its status.
        const int statusQueries = f.hin->Count("GET /clientapi/status");
        try {
            f.engine->LoadOnlineConfig();
            ADD_FAILURE() << "no exception";
        } catch (const ConfigLoadException&) {
            ADD_FAILURE() << "a check failure is no load failure";
        } catch (const velnor::common::RuntimeException& e) {
            EXPECT_EQ(e.Message(), c.exception);
        }
        EXPECT_EQ(f.sink->Messages(), std::vector<std::string>{c.message});
        EXPECT_EQ(f.config->GetRules().size(), rules);  // unchanged
        EXPECT_EQ(f.hin->Count("GET /clientapi/status"), statusQueries);
    }
}

// With forceLocalConfig the configuration in memory stays; only its documents are fetched.
TEST(OnlineConfig, ForceLocalConfigFetchesOnlyTheDocuments) {
    OnlineFixture f({.extraIni = "forceLocalConfig=1\r\n"});
    f.Publish();
    // The local configuration is the fixture's, whose documents the publication holds.
    f.config->Clear();
    ConfigLoader(std::make_shared<FileDocumentLoader>(configtest::FixturePath("")),
                 std::make_shared<FileDocumentLoader>(configtest::FixturePath("")), nullptr)
        .Load(f.config);
    f.engine->SelectDefaultTrustCenter();
    const auto centersBefore = f.config->GetTrustCenters();
    f.engine->LoadOnlineConfig();
    EXPECT_EQ(f.config->GetTrustCenters(), centersBefore);
    EXPECT_TRUE(f.config->Good());
    EXPECT_TRUE(f.engine->GetDropvaultClient());
    EXPECT_TRUE(f.engine->GetCredentialCache());
    EXPECT_NE(f.engine->GetLastOnlineLoad(), 0);
    EXPECT_FALSE(f.AppDataCopies());
    const std::string downloads = testsupport::RunCommand(
        "python3 -c \"import urllib.request,sys; print(urllib.request.urlopen(sys.argv[1]).read().decode())\" " +
        f.center->Url("/_sim/downloads")).output;
    // Neither the configuration nor the package was downloaded; the single documents below were.
    EXPECT_EQ(downloads.find("/zk/config/"), std::string::npos) << downloads;
    EXPECT_EQ(downloads.find("zk-schemas.zip"), std::string::npos) << downloads;
    EXPECT_NE(downloads.find("/zk/schemas/invoice_v1.xsd"), std::string::npos) << downloads;
    EXPECT_NE(downloads.find("/zk/transformers/submit_v1.xsl"), std::string::npos) << downloads;
}

// A download that never answers ends within the online time-out, and the local configuration is
// in place again.
TEST(OnlineConfig, StalledDownloadEndsWithinTheTimeOut) {
    // Accepts connections but never answers.
    hintest::SilentPeer silent;
    OnlineFixture f({.downUrl = "http://127.0.0.1:" + std::to_string(silent.port()) + "/zk"});
    f.Publish();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(f.engine->LoadOnlineConfig(), ConfigLoadException);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    // The bound the test allows for the online time-out.
    EXPECT_LT(seconds.count(), 120);
    EXPECT_TRUE(silent.WasContacted());
    EXPECT_EQ(f.LocalModelProblems(), "");
}

}  // namespace

namespace {

std::vector<std::string> Texts(const std::vector<std::string>& messages) {
    std::vector<std::string> texts;
    // Keeps the text after the last '|', so a message text that itself holds a '|' keeps only its
    // tail.
    for (const std::string& line : messages) texts.push_back(line.substr(line.rfind('|') + 1));
    return texts;
}

bool Has(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// A step's first online load runs through the engine: the download, then the step itself.
TEST(OnlineConfig, FirstStepLoadsTheOnlineConfiguration) {
    OnlineFixture f;
    f.Publish();
    std::filesystem::create_directories(f.home.WorkDir());
    SelectMessageLanguage("de");
    // A step run, so its own messages reach the sink along with the load's.
    f.engine->Read();
    const auto texts = Texts(f.sink->Messages());
    // Messages 59 and 60 are both expected when the load completes.
    EXPECT_TRUE(Has(texts, GetMessageText(59)));
    EXPECT_TRUE(Has(texts, GetMessageText(60)));
    EXPECT_TRUE(f.config->Good());
    EXPECT_NE(f.engine->GetLastOnlineLoad(), 0);
}

TEST(OnlineConfig, CancelAfterTheLoginIsNotReportedAsComplete) {
    OnlineFixture f;
    f.Publish();
    std::filesystem::create_directories(f.home.WorkDir());
    f.engine->SetSecurityClient(std::make_shared<CancellingSecurityClient>(f.security));
    SelectMessageLanguage("de");
    f.engine->Read();
    const auto texts = Texts(f.sink->Messages());
    EXPECT_TRUE(Has(texts, GetMessageText(59)));
    // Message 60 must be absent once the cancel comes after the login.
    EXPECT_FALSE(Has(texts, GetMessageText(60)));
    EXPECT_EQ(f.engine->GetLastOnlineLoad(), 0);
    EXPECT_EQ(f.LocalModelProblems(), "");
}

}  // namespace

// A HIN Client that accepts and never answers holds a pass's load until Cancel: the engine's
// Cancel ends it although another object's HIN Client client has been handed to the engine
// since, and a Cancel that came just before the load began ends it as well.
TEST(OnlineConfig, CancelEndsTheLoadInFlightWhicheverClientStartedIt) {
    // No simulator. The discovery script below points the client at the silent peer, and the API
    // port is closed.
    OnlineFixture f({.startHin = false});
    hintest::SilentPeer silent;
    const std::string script = f.home.dir / "hin";
    // The script prints the silent peer's port as the client's port.
    testsupport::WriteFileBytes(script, "#!/bin/sh\necho " + std::to_string(silent.port()) + "\n");
    ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
    // Overrides the fixture's discovery variable and gives it back when the test ends, before the
    // fixture does.
    testsupport::ScopedEnv info("HIN_CLIENT_INFO", script);
    HinClientTiming timing;
    timing.apiPort = static_cast<uint16_t>(hintest::ClosedPort());
    // Keeps each client's own load at creation short, so creating the objects here does not wait
    // long.
    timing.creationLoadDeadline = std::chrono::milliseconds(100);  // the objects' own loads
    timing.loadDeadline = std::chrono::seconds(30);                 // instead of two and a half minutes
    struct Case {
        const char* name;
        bool cancelFirst;
    };
    for (const Case& c : {Case{"cancel while the load waits", false}, Case{"cancel just before the load", true}}) {
        SCOPED_TRACE(c.name);
        // The first case's cancel leaves the flag set, so it is cleared for each case.
        CancelRequested = false;
        f.engine->SetSecurityClient(std::make_shared<HinClient>(timing));  // the first client's object
        ProgramLog log;
        auto cancelledAt = std::chrono::steady_clock::now();
        // The cancel comes before the pass's thread starts, so the load must still notice it once
        // it begins.
        if (c.cancelFirst) f.engine->Cancel();
        std::string failure;
        std::thread pass([&] {
            try {
                f.engine->LoadOnlineConfig();
            } catch (const ConfigLoadException& e) {
                failure = e.Message();
            }
        });
        if (!c.cancelFirst) {
            // This log line shows the load is probing the silent peer, which means the cancel
            // below lands while the load waits.
            const std::string probing = "[HinClient::IsRunning][enter port=" + std::to_string(silent.port()) + "]";
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!log.Contains(probing) && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_TRUE(log.Contains(probing));
            // A second client's object: the engine now holds its HIN Client client.
            f.engine->SetSecurityClient(std::make_shared<HinClient>(timing));
            cancelledAt = std::chrono::steady_clock::now();
            f.engine->Cancel();
        }
        pass.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - cancelledAt).count();
        // Five seconds is far below both the load deadline and the probe's own wait.
        EXPECT_LT(seconds, 5.0) << "the load ran on after the cancel";  // the probe alone may wait 20 s
        EXPECT_EQ(failure, "[Zelvik::LoadOnlineConfig][Failed to load secure client]");
        EXPECT_TRUE(log.Contains("[HinClient::Load][cancelled]"));
    }
}
