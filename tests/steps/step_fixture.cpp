/*
 * Builds the world the step tests run in: a sink that records every log message behind a mutex, a
 * fixture that confines environment variables and folders to a temporary root, and a served
 * configuration that lays out a download site for a trust-center simulator. The fixture loads the
 * fixture configuration from local files and wires an engine, its client configuration, its logger
 * and the sink to each other. StartPeers comes after construction when a test needs the simulated
 * peers, because it attaches the security client, the trust-center client and the credential cache
 * to the engine already built. The process-wide cancel, single-file and pipeline flags are reset
 * both when a fixture is made and when it ends.
 */
#include "step_fixture.h"

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "config_loader.h"
#include "config_test_support.h"
#include "crypto_test_support.h"
#include "dropvault_client.h"
#include "hin_client.h"
#include "http_client.h"
#include "http_document_loader.h"
#include "message_catalogue.h"
#include "smime_crypto.h"
#include "step_semaphore.h"

namespace steptest {

using namespace velnor::zelvik;
using velnor::common::Path;

void RecordingSink::Log(LogMessage message) {
    // The callback runs before the lock is taken, so it may call Messages() or Clear() itself
    // without blocking on the non-recursive mutex; it sees each message before it is stored.
    if (onMessage) onMessage(message);
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(message));
}

std::vector<LogMessage> RecordingSink::Messages() const {
    // Returns a copy made under the lock, so a test can walk the list while engine threads keep
    // logging.
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

void RecordingSink::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}

std::string Line(const LogMessage& m) {
    // The numeric fields are joined by '|' in the order the header gives; a level 1, class 2,
    // origin 1, code 2 message about a.xml with text "ok" becomes "1|2|1|2|a.xml|ok".
    return std::to_string(m.level) + "|" + std::to_string(m.msgClass) + "|" + std::to_string(m.origin) + "|" +
           std::to_string(m.code) + "|" + m.fileName + "|" + m.message;
}

std::string Invoice(const std::string& name) { return configtest::Fixture("invoices/" + name); }

ServedConfiguration::ServedConfiguration(const std::function<void(std::string&)>& edit)
    : site({"--download-root", served.path()}) {
    std::filesystem::create_directories(served / "zk/config");
    std::filesystem::create_directories(served / "zk/schemas");
    std::filesystem::create_directories(served / "zk/certs");
    std::string text = configtest::Fixture("zelvik.xml");
    const std::string fixed = "http://127.0.0.1:8080/zk/dropvault";
    // The search restarts from the front after each replacement; the loop ends because the
    // inserted "/zelvik/rpc" URL never contains the searched endpoint text.
    for (size_t at; (at = text.find(fixed)) != std::string::npos;) text.replace(at, fixed.size(), site.Url("/zelvik/rpc"));
    // edit sees the text after the endpoint rewrite, so it can also change the rewritten URL.
    if (edit) edit(text);
    testsupport::WriteFileBytes(served / "zk/config/zelvik.xml", text);
    testsupport::WriteFileBytes(served / "zk/schemas/zelvik.xsd", configtest::Fixture("zelvik.xsd"));
    std::vector<std::string> entries;
    for (const std::string& name : configtest::kPackageNames)
        entries.push_back(name + "=" + configtest::FixturePath("package/" + name));
    configtest::MakePackage(served / "zk/zk-schemas.zip", entries);
    // The two recipient certificates of center 1 are served under the names tc.nord.1.crt and
    // tc.nord.2.crt, in the certs folder that certUrl below names.
    const auto& credentials = cryptotest::Credentials();
    testsupport::WriteFileBytes(served / "zk/certs/tc.nord.1.crt", credentials.a.certificate);
    testsupport::WriteFileBytes(served / "zk/certs/tc.nord.2.crt", credentials.b.certificate);
}

std::string ServedConfiguration::Settings() const {
    // INI text with CRLF line ends: downUrl is the /zk folder that holds config, schemas and the
    // package, and certUrl is its certs subfolder.
    return "[globals]\r\ndownUrl=" + site.Url("/zk") + "\r\ncertUrl=" + site.Url("/zk/certs") + "\r\n";
}

StepFixture::StepFixture(const std::string& settings) {
    // The proxy variables are unset for the fixture's lifetime, so HTTP calls to the local
    // simulators go out directly. HOME, the XDG folders and the registry folder all point into
    // root, which keeps the user's real files out of reach.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy", "https_proxy"})
        env_.push_back(std::make_unique<testsupport::ScopedEnv>(name, std::nullopt));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("HOME", root.path()));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_CONFIG_HOME", root / "config"));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_RUNTIME_DIR", root / "run"));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("VELNOR_REGISTRY_DIR", root / "registry"));
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("HIN_CLIENT_INFO", "/bin/false"));
    std::filesystem::create_directories(root / "run");
    // Owner-only permissions, as the XDG base directory rules require of a runtime directory.
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);

    // These globals are shared by the whole process, and an earlier test may have left them set.
    CancelRequested = false;
    SetSingleFile(false, "");
    PipelineMode = false;

    RegisterMessageTable("de", kGermanMessages);
    RegisterMessageTable("fr", kFrenchMessages);

    work = root / "work";
    invoices = root / "invoices";
    responses = root / "responses";
    // The steps move files from the invoice directory into work/input, then to valid and output;
    // responses go to the response directory.
    for (const std::string& folder : {work + "/input", work + "/valid", work + "/output", work + "/responses",
                                      invoices, responses})
        std::filesystem::create_directories(folder);

    // With empty settings no zelvik.ini is written at all; otherwise it goes below XDG_CONFIG_HOME
    // as set above, before the engine exists.
    if (!settings.empty()) {
        std::filesystem::create_directories(root / "config/Velnor/zelvik-dorvan");
        testsupport::WriteFileBytes(root / "config/Velnor/zelvik-dorvan/zelvik.ini", settings);
    }
    engine = std::make_shared<Zelvik>();
    // Engine and configuration refer to each other, and so do engine and logger. The sink is
    // attached last, so every message the engine reports from then on is recorded.
    config = std::make_shared<ClientConfig>(engine);
    engine->SetClientConfig(config);
    logger = std::make_shared<ZelvikLogger>(engine, 1);
    engine->SetLogger(logger);
    sink = std::make_shared<RecordingSink>();
    logger->SetEventSink(sink);
    // German matches the tables registered above; the expected lines in the tests are German
    // texts.
    engine->SetLanguage("de");
    engine->SetResponseMessagesEnabled(true);  // as the desktop program sets it
    engine->SetStepSemaphore(std::make_shared<StepSemaphore>("zkStSem"));

    config->set_path_work(Path(work, true));
    config->SetInputDir(Path(invoices, true));
    config->SetOutputDir(Path(responses, true));
    config->SetAsasLogin("alice");

    // The fixture configuration with its package, loaded from files.
    testsupport::TempDir documents;
    // documents lives only until the constructor returns, so the load below is its only use.
    for (const std::string& name : configtest::kPackageNames)
        testsupport::WriteFileBytes(documents / name, configtest::Fixture("package/" + name));
    testsupport::WriteFileBytes(documents / "zelvik.xsd", configtest::Fixture("zelvik.xsd"));
    auto files = std::make_shared<FileDocumentLoader>(documents.path());
    // The configuration file is read from the fixture folder, while the package documents and the
    // schema come from the copies in documents, which serves as both loaders.
    ConfigLoader loader(std::make_shared<FileDocumentLoader>(configtest::FixturePath("")), files, files);
    loader.Load(config, "zelvik.xml", "zelvik.xsd");
    config->SetTrustCenter(1);
    // A load stamped "now" counts as recent; the pipeline test resets it to 0 when it wants the
    // online download.
    engine->SetLastOnlineLoad(static_cast<int64_t>(std::time(nullptr)));
}

StepFixture::~StepFixture() {
    // The engine's destructor ends libxml2 and with it the document callbacks of the process, so
    // every engine of the test binary lives to its end.
    static std::vector<std::shared_ptr<Zelvik>> keptEngines;
    keptEngines.push_back(engine);
    // The kept engine keeps the logger alive, so the sink is detached before this fixture and its
    // sink are gone.
    logger->SetEventSink(nullptr);
    // The process-wide flags are reset again, so a test that set them leaves them clear for the
    // next one.
    CancelRequested = false;
    SetSingleFile(false, "");
    PipelineMode = false;
}

void StepFixture::StartPeers(std::optional<std::vector<std::pair<std::string, std::string>>> certificates) {
    if (!certificates) {
        const auto& credentials = cryptotest::Credentials();
        certificates = std::vector<std::pair<std::string, std::string>>{{"tc.nord.1", credentials.a.certificate},
                                                                        {"tc.nord.2", credentials.b.certificate}};
    }
    std::filesystem::create_directories(downloads / "certs");
    // Each pair becomes downloads/certs/<item>.crt, which the trust-center simulator serves from
    // its download root.
    for (const auto& [item, pem] : *certificates) testsupport::WriteFileBytes(downloads / ("certs/" + item + ".crt"), pem);

    center = std::make_unique<dvtest::TrustCenterSim>(std::vector<std::string>{"--download-root", downloads.path()});
    hin = std::make_unique<hintest::SimServer>(std::vector<std::string>{"--active", "alice", "--authenticated"});
    // The timeout is set on the class, so it applies to every HTTP client in the process.
    HttpClient::SetTimeout(20);

    HinClientTiming timing;
    // The engine's security client talks to the simulator's port, and its 50 ms waits keep the
    // tests from stalling on start and login polls.
    timing.apiPort = static_cast<uint16_t>(hin->port());
    timing.startWait = std::chrono::milliseconds(50);
    timing.loginPoll = std::chrono::milliseconds(50);
    auto security = std::make_shared<HinClient>(timing);
    security->Load();
    engine->SetSecurityClient(security);
    engine->SetDropvaultClient(std::make_shared<DropvaultClient>(security, center->Url("/zelvik/rpc")));
    // HTTP goes through the proxy the security client reports. The credential cache fetches
    // "<item>.crt" from the center's /certs and is set on both engine and configuration, so both
    // use the same cache.
    auto http = std::make_shared<HttpClient>(security->GetProxyHost(), security->GetProxyPort());
    auto cache = std::make_shared<CredentialCache>(
        config, std::make_shared<CredentialHttpLoader>(http, center->Url("/certs"), "crt"), nullptr);
    engine->SetCredentialCache(cache);
    config->SetCredentialCache(cache);
}

std::vector<std::string> StepFixture::Files(const std::string& folder, bool hidden) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code form, a missing or unreadable folder gives an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!hidden && name[0] == '.') continue;
        names.push_back(name);
    }
    // Sorted so that ElementsAre comparisons do not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string StepFixture::ErrorDir() const { return work + "/err/" + engine->GetSession(); }

std::vector<std::string> StepFixture::Lines() const {
    std::vector<std::string> lines;
    for (const auto& message : sink->Messages()) lines.push_back(Line(message));
    return lines;
}

// WithCode(1), for instance, collects the end-of-step summaries in the pipeline tests.
std::vector<LogMessage> StepFixture::WithCode(int code, int msgClass) const {
    std::vector<LogMessage> found;
    for (const auto& message : sink->Messages())
        if (message.code == code && message.msgClass == msgClass) found.push_back(message);
    return found;
}

}  // namespace steptest
