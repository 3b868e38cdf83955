/*
 * Builds the environment the send-step tests run in. RecordingSink collects every message the
 * engine logs, under a mutex, and the free helpers turn messages into slash-joined lines for
 * comparison. SendFixture's constructor points the home, config, registry and runtime folders at
 * its own temporary home and clears the process-wide cancel, pipeline and single-file state. It
 * then wires the one engine of the process to a fresh configuration, logger, security client,
 * dropvault client, duplicate log and step semaphore. The simulators and the installer folder are
 * function-local statics made on first use, and the query helpers read the simulators' JSON text
 * by substring search.
 */
#include "send_fixture.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "client_config.h"
#include "common/exception.h"
#include "config_loader.h"
#include "http_client.h"
#include "message_catalogue.h"
#include "send_step.h"
#include "step_semaphore.h"
#include "zelvik.h"

namespace sendtest {

using namespace velnor::zelvik;

void RecordingSink::Log(LogMessage message) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(message));
}

std::vector<LogMessage> RecordingSink::Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

// Filters a snapshot that Messages() copied under the lock, so messages logged meanwhile are not
// seen.
std::vector<LogMessage> RecordingSink::With(int msgClass, int code) const {
    std::vector<LogMessage> found;
    for (const auto& message : Messages()) {
        if (message.msgClass == msgClass && message.code == code) found.push_back(message);
    }
    return found;
}

std::string RecordingSink::Dump() const {
    std::string text;
    for (const auto& m : Messages()) text += Line(m) + "\n";
    return text;
}

// An empty file name leaves two slashes side by side, as in "3/2/4/16//" followed by the text.
std::string Line(const LogMessage& m) {
    return std::to_string(m.level) + "/" + std::to_string(m.msgClass) + "/" + std::to_string(m.origin) + "/" +
           std::to_string(m.code) + "/" + m.fileName + "/" + m.message;
}

std::vector<std::string> Lines(const std::vector<LogMessage>& messages) {
    std::vector<std::string> lines;
    for (const auto& m : messages) lines.push_back(Line(m));
    return lines;
}

std::vector<std::string> FileMessages(const RecordingSink& sink, const std::string& file) {
    std::vector<std::string> lines;
    for (const auto& m : sink.Messages())
        if (m.fileName == file) lines.push_back(Line(m));
    return lines;
}

// The text comes in whatever language is selected. kCatalogueReady selects German during static
// initialisation.
std::string Msg(int id) { return GetMessageText(id); }

void RecordingSink::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
}

namespace {

std::string FixtureBytes(const std::string& relative) {
    return testsupport::ReadFileBytes(testsupport::SourcePath("tests/fixtures/config/" + relative));
}

// The fixture configuration, its second center given an rcpt the pattern accepts.
void LoadConfiguration(const std::shared_ptr<ClientConfig>& config, const testsupport::TempDir& dir) {
    // The package files and the schema are copied into dir, so the loader rooted there reads them
    // by their bare names.
    for (const char* name : {"anonymise.xsl", "common_output.xsl", "common_types.xsd", "invoice_v1.xsd",
                             "invoice_v2.xsd", "invoice_v2_body.xsd", "invoice_v2_strict.xsd", "keys.xsl",
                             "reminder_v1.xsd", "submit_v1.xsl", "submit_v2.xsl"}) {
        testsupport::WriteFileBytes(dir / name, FixtureBytes(std::string("package/") + name));
    }
    testsupport::WriteFileBytes(dir / "zelvik.xsd", FixtureBytes("zelvik.xsd"));
    std::string xml = FixtureBytes("zelvik.xml");
    const std::string west = "rcpt=\"tc.west\"";
    // Only the first occurrence is replaced. If the fixture file lacked this exact attribute, find
    // would give npos and replace would throw std::out_of_range.
    xml.replace(xml.find(west), west.size(), std::string("rcpt=\"") + kRcpt + "\"");
    testsupport::WriteFileBytes(dir / "zelvik.xml", xml);
    auto documents = std::make_shared<FileDocumentLoader>(dir.path());
    ConfigLoader(documents, documents, documents).Load(config, "zelvik.xml", "zelvik.xsd");
    // This selection has to match the center whose rcpt was rewritten, since Submission addresses
    // kRcpt by default.
    config->SetTrustCenter(2);
}

}  // namespace

// The catalogue in German from the start, so that tests can name the texts they expect.
const bool kCatalogueReady = [] {
    RegisterMessageTable("de", kGermanMessages);
    RegisterMessageTable("fr", kFrenchMessages);
    SelectMessageLanguage("de");
    return true;
}();

std::shared_ptr<Zelvik> ProcessEngine() {
    // A function-local static is made once, on the first call, so every fixture in the process
    // shares this engine.
    static const std::shared_ptr<Zelvik> engine = std::make_shared<Zelvik>();
    return engine;
}

// The installer the trust center serves.
const std::string& DownloadRoot() {
    static testsupport::TempDir root;  // removed when the process ends, after the simulators
    static const bool written = [] {
        testsupport::WriteFileBytes(root / "qmv-setup.exe", SendFixture::InstallerBytes());
        return true;
    }();
    (void)written;
    return root.path();
}

dvtest::TrustCenterSim& SharedCenter() {
    // DownloadRoot() is called while this static is built, so the root exists first. Statics are
    // destroyed in reverse order, so the root outlives the simulator.
    static dvtest::TrustCenterSim center({"--download-root", DownloadRoot(), "--lifetime", "900"});
    return center;
}

hintest::SimServer& SharedHin() {
    static hintest::SimServer hin({"--active", "alice", "--authenticated", "--lifetime", "900"});
    return hin;
}

// home_ is declared before the three ScopedEnv members, so it already exists when their
// initialisers read its path.
SendFixture::SendFixture(bool ownTrustCenter)
    : homeEnv_("HOME", home_.path()), configEnv_("XDG_CONFIG_HOME", home_ / "config"),
      registryEnv_("VELNOR_REGISTRY_DIR", home_ / "registry") {
    for (const char* name : {"no_proxy", "http_proxy", "HTTP_PROXY"}) {
        env_.push_back(std::make_unique<testsupport::ScopedEnv>(name, std::nullopt));
    }
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("HIN_CLIENT_INFO", "/bin/false"));
    // A private runtime folder: the busy mark of parallel test processes stays apart.
    env_.push_back(std::make_unique<testsupport::ScopedEnv>("XDG_RUNTIME_DIR", home_ / "run"));
    std::filesystem::create_directories(home_ / "run");
    // permissions replaces the mode with owner read, write and execute only.
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    // These globals outlive each fixture. A test that set cancel or single-file mode must not leak
    // it into the next.
    CancelRequested = false;
    PipelineMode = false;
    SetSingleFile(false, "");

    // Only the engine is shared. The configuration, logger and clients below are new for each
    // fixture and replace those of the previous test.
    engine.engine = ProcessEngine();
    engine.config = std::make_shared<ClientConfig>(engine.engine);
    engine.engine->SetClientConfig(engine.config);
    engine.logger = std::make_shared<ZelvikLogger>(engine.engine, 1);
    engine.engine->SetLogger(engine.logger);
    engine.engine->SetLanguage("de");
    engine.engine->SetUpdateAvailable(false);
    engine.engine->SetUpdateMsg("");
    engine.engine->SetAutoUpdate(true);
    auto config = engine.config;
    config->set_path_work(velnor::common::Path(work_.path(), true));
    config->SetArchive(true);
    config->SetAsasLogin("alice");
    config->SetZsrDownFilter("*");
    std::filesystem::create_directories(work_ / "output");
    std::filesystem::create_directories(work_ / "responses");
    // The configuration documents only need to exist while Load reads them. This folder is removed
    // when the constructor returns.
    testsupport::TempDir documents;
    LoadConfiguration(config, documents);

    if (ownTrustCenter) {
        // The optional keeps the simulator alive as long as the fixture, and center points into
        // it.
        ownCenter_.emplace(std::vector<std::string>{"--download-root", DownloadRoot()});
        center = &*ownCenter_;
    } else {
        center = &SharedCenter();
        // The shared simulator keeps state from earlier tests, so it is reset before use.
        center->Reset();
    }
    hin = &SharedHin();
    hin->Configure(R"({"active": "alice", "authenticated": true, "connected": "true"})");
    HinClientTiming timing;
    // The security client reaches the simulator on the port the simulator chose.
    timing.apiPort = static_cast<uint16_t>(hin->port());
    security = std::make_shared<HinClient>(timing);
    engine.engine->SetSecurityClient(security);
    client = std::make_shared<DropvaultClient>(security, center->Url("/zelvik/rpc"));
    engine.engine->SetDropvaultClient(client);
    duplicates = std::make_shared<DuplicateLog>(config->GetDuplicateLogPath());
    // The result of Load is not checked. A test that needs a failing log builds and installs its
    // own.
    duplicates->Load();
    engine.engine->SetDuplicateLog(duplicates);
    engine.engine->SetStepSemaphore(std::make_shared<StepSemaphore>("zkStSem"));
    engine.engine->SetLastOnlineLoad(static_cast<int64_t>(std::time(nullptr)));
    engine.engine->SetResponseMessagesEnabled(true);
    sink = std::make_shared<RecordingSink>();
    // The sink is attached last, so messages logged while the engine is being wired are not
    // recorded.
    engine.logger->SetEventSink(sink);
    // Tests compare Proxied() against this baseline, because the shared simulator also counts
    // requests of earlier tests.
    proxiedAtStart = Proxied();
}

// Reads the number after "\"proxied\": ", skipping its 11 characters. For stats holding
// "\"proxied\": 4" it returns 4, and it returns -1 when the key is absent.
int SendFixture::Proxied() const {
    const std::string stats = hin->Stats();
    const std::size_t at = stats.find("\"proxied\": ");
    return at == std::string::npos ? -1 : std::atoi(stats.c_str() + at + 11);
}

SendFixture::~SendFixture() {
    // The shared engine keeps this logger until the next fixture replaces it, so the sink is
    // detached to stop later logging into it.
    engine.logger->SetEventSink(nullptr);
    CancelRequested = false;
    SetSingleFile(false, "");
}

// The fixed timestamp, ean and zsr are the values the tests give SimpleInvoice when they check or
// add duplicate records.
std::string SendFixture::Submission(const std::string& id, const std::string& amount, const std::string& rcpt) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<zelvik:datatransfer xmlns:zelvik=\"urn:zelvik:fixture:datatransfer\" rcpt=\"" +
           rcpt +
           "\" xmlns:v1=\"urn:zelvik:fixture:invoice:v1\">\n"
           "  <v1:invoice id=\"" +
           id + "\" timestamp=\"1718000100\" amount=\"" + amount +
           "\" date_end=\"2024-06-10\"/>\n"
           "  <v1:biller ean=\"7601000000103\" zsr=\"Z123456\" esr=\"01-98765-4\"/>\n"
           "  <payload>MIIB...encrypted...</payload>\n"
           "</zelvik:datatransfer>\n";
}

// The explicit length keeps the embedded NUL and the bytes after it.
std::string SendFixture::InstallerBytes() { return std::string("MZ\x90\0\x03installer\xff", 15); }

void SendFixture::PutOutput(const std::string& name, const std::string& text) const {
    testsupport::WriteFileBytes(OutputFile(name), text);
}

// For names {a.xml, b.xml} this writes invoices R-1 and R-2, both of amount 10.00.
std::vector<std::string> SendFixture::PutSubmissions(const std::vector<std::string>& names) const {
    std::vector<std::string> texts;
    for (size_t i = 0; i < names.size(); ++i) {
        texts.push_back(Submission("R-" + std::to_string(i + 1), "10.00"));
        PutOutput(names[i], texts.back());
    }
    return texts;
}

std::string SendFixture::ArchiveFile(const std::string& name) const {
    // The name is appended directly, so the folder text has to end with its separator. A test that
    // needs the folder itself drops that last character.
    return engine.config->GetArchiveDir().ToString() + name;
}

std::string SendFixture::ErrorFile(const std::string& name) const {
    return engine.config->GetErrorDir().ToString() + name;
}

std::vector<std::string> SendFixture::Files(const std::string& folder) const {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overload makes a missing folder give an empty list instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(work_ / folder, error)) {
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

void SendFixture::RunSendStep() {
    engine.engine->Send();  // the request entry: never throws
}

std::vector<std::string> SendFixture::StoredDocuments() const {
    // The simulator lists the documents of this test; its folder may hold older ones.
    HttpClient control;
    // The list comes from the simulator's control URL, not through the engine's client.
    control.Get(center->Url("/_sim/documents"));
    const std::string list = control.GetBody();
    std::vector<std::string> documents;
    // Probes document-1.xml, document-2.xml and so on, and stops at the first number not listed,
    // so a gap ends the list.
    for (int n = 1; list.find("\"document-" + std::to_string(n) + ".xml\"") != std::string::npos; ++n) {
        documents.push_back(center->StoredDocument(n));
    }
    return documents;
}

int SendFixture::CountCalls(const std::string& method) const {
    const std::string calls = center->Calls();
    // The closing quote in the needle keeps a method from matching a longer name. Counting
    // zelvik.replyvault.enum therefore leaves enum2 calls out.
    const std::string needle = "\"method\": \"" + method + "\"";
    int count = 0;
    for (std::size_t at = calls.find(needle); at != std::string::npos; at = calls.find(needle, at + 1)) ++count;
    return count;
}

}  // namespace sendtest
