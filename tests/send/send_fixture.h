#pragma once
// An engine ready for the send step: a work tree in a private home, the fixture configuration with
// a selected trust center, the simulated HIN Client with its proxy, the simulated trust center,
// the duplicate log and a sink that records every engine message.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dropvault_client.h"
#include "duplicate_log.h"
#include "client_config.h"
#include "support/test_support.h"
#include "zelvik.h"
#include "hin_client.h"
#include "sim_peer.h"
#include "trust_center_peer.h"
#include "zelvik_logger.h"

namespace sendtest {

// The rcpt of the selected trust center; the fixture's own centers carry hyphens, which the rcpt
// pattern does not take.
inline constexpr const char* kRcpt = "tcwest";

class RecordingSink : public velnor::zelvik::IZelvikSystemLogger {
public:
    void Log(velnor::zelvik::LogMessage message) override;
    std::vector<velnor::zelvik::LogMessage> Messages() const;
    // The messages with this code and class, in order.
    std::vector<velnor::zelvik::LogMessage> With(int msgClass, int code) const;
    // "level/class/origin/code/file/text" lines, for readable failures.
    std::string Dump() const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<velnor::zelvik::LogMessage> messages_;
};

// The fields of a message as one comparable line "level/class/origin/code/file/text".
std::string Line(const velnor::zelvik::LogMessage& message);
std::vector<std::string> Lines(const std::vector<velnor::zelvik::LogMessage>& messages);
// The lines of the messages that name the file, in order.
std::vector<std::string> FileMessages(const RecordingSink& sink, const std::string& file);
// The catalogue text of a number, in German.
std::string Msg(int id);

class SendFixture {
    testsupport::TempDir home_;
    testsupport::ScopedEnv homeEnv_, configEnv_, registryEnv_;

public:
    // The simulators are shared by the tests of the process and reset for each; a test that ends
    // its trust center gets one of its own.
    explicit SendFixture(bool ownTrustCenter = false);
    ~SendFixture();

    // A prepared submission for the trust center rcpt, with the keys the duplicate check reads.
    static std::string Submission(const std::string& id, const std::string& amount, const std::string& rcpt = kRcpt);
    // Writes a file into work/output.
    void PutOutput(const std::string& name, const std::string& text) const;
    // Writes a submission into work/output under each name, the invoices "R-1", "R-2", ... of
    // amount 10.00 in that order; their texts.
    std::vector<std::string> PutSubmissions(const std::vector<std::string>& names) const;
    std::string WorkDir() const { return work_.path(); }
    std::string OutputFile(const std::string& name) const { return work_ / ("output/" + name); }
    std::string ArchiveFile(const std::string& name) const;
    std::string ErrorFile(const std::string& name) const;
    std::string ResponseFile(const std::string& name) const { return work_ / ("responses/" + name); }
    // Files in a folder below the work directory, sorted.
    std::vector<std::string> Files(const std::string& folder) const;
    // Runs one send step as the engine does.
    void RunSendStep();
    // The documents the trust center stored, in order.
    std::vector<std::string> StoredDocuments() const;
    int CountCalls(const std::string& method) const;
    // The URL of the installer the trust center serves, and its bytes.
    std::string InstallerUrl() const { return center->Url("/qmv-setup.exe"); }
    static std::string InstallerBytes();

    // The engine of the test process: one per process, as in the server (its end cleans up the XML
    // library for good). Each fixture gives it a fresh configuration, logger and clients.
    struct Engine {
        std::shared_ptr<velnor::zelvik::Zelvik> engine;
        std::shared_ptr<velnor::zelvik::ClientConfig> config;
        std::shared_ptr<velnor::zelvik::ZelvikLogger> logger;
    } engine;
    testsupport::TempDir work_;
    dvtest::TrustCenterSim* center = nullptr;
    hintest::SimServer* hin = nullptr;
    // Requests through the HIN Client's proxy before the test's run.
    int proxiedAtStart = 0;
    int Proxied() const;
    std::shared_ptr<velnor::zelvik::HinClient> security;
    std::shared_ptr<velnor::zelvik::DropvaultClient> client;
    std::shared_ptr<velnor::zelvik::DuplicateLog> duplicates;
    std::shared_ptr<RecordingSink> sink;

private:
    std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
    std::optional<dvtest::TrustCenterSim> ownCenter_;
};

}  // namespace sendtest
