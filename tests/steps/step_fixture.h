#pragma once
// An engine on a locally loaded configuration in private folders, with a recording event sink,
// the work tree of a practice, and on request the simulated HIN Client and trust center with
// certificates made at test time.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client_config.h"
#include "sim_peer.h"
#include "support/test_support.h"
#include "trust_center_peer.h"
#include "zelvik.h"
#include "zelvik_logger.h"

namespace steptest {

// Every message the engine hands to its event sink, in order.
class RecordingSink : public velnor::zelvik::IZelvikSystemLogger {
public:
    void Log(velnor::zelvik::LogMessage message) override;
    std::vector<velnor::zelvik::LogMessage> Messages() const;
    void Clear();
    // Called on the reporting thread for every message, before it is recorded.
    std::function<void(const velnor::zelvik::LogMessage&)> onMessage;

private:
    mutable std::mutex mutex_;
    std::vector<velnor::zelvik::LogMessage> messages_;
};

// One message as a line "level|class|origin|code|file|text" for readable comparisons.
std::string Line(const velnor::zelvik::LogMessage& message);

class StepFixture {
public:
    // settings: the text of "zelvik.ini", written before the engine is made, when not empty.
    explicit StepFixture(const std::string& settings = "");
    ~StepFixture();

    // The simulated HIN Client (with its proxy) and trust center; the engine's security client,
    // trust-center client and credential cache use them. certificates: recipient item -> PEM
    // served as "<item>.crt"; by default center 1's two recipients with fresh certificates.
    void StartPeers(std::optional<std::vector<std::pair<std::string, std::string>>> certificates = std::nullopt);

    // Files of a folder, sorted; hidden names left out unless asked for.
    static std::vector<std::string> Files(const std::string& folder, bool hidden = false);
    std::string ErrorDir() const;  // work/err/<session date>
    std::vector<std::string> Lines() const;  // the sink's messages as Line()
    // The messages of one code in class mcModule (or the given class).
    std::vector<velnor::zelvik::LogMessage> WithCode(int code, int msgClass = 2) const;

    testsupport::TempDir root;
    std::string work, invoices, responses;  // work tree, invoice directory, response directory
    std::shared_ptr<velnor::zelvik::Zelvik> engine;
    std::shared_ptr<velnor::zelvik::ClientConfig> config;
    std::shared_ptr<velnor::zelvik::ZelvikLogger> logger;
    std::shared_ptr<RecordingSink> sink;
    std::unique_ptr<dvtest::TrustCenterSim> center;
    std::unique_ptr<hintest::SimServer> hin;
    testsupport::TempDir downloads;

private:
    std::vector<std::unique_ptr<testsupport::ScopedEnv>> env_;
};

// The trust center's download site serving the fixture configuration (its center endpoints at the
// site), its schema, its package and center 1's certificates. edit changes the configuration's
// text before it is served.
class ServedConfiguration {
public:
    explicit ServedConfiguration(const std::function<void(std::string&)>& edit = {});
    // The text of "zelvik.ini" that makes an engine download from the site.
    std::string Settings() const;

    testsupport::TempDir served;
    dvtest::TrustCenterSim site;
};

// The fixture invoice of that name (tests/fixtures/config/invoices).
std::string Invoice(const std::string& name);

}  // namespace steptest
