#pragma once
// The trust-center simulator (tools/sim) and a tinyproxy that names itself in a Via header, as
// peers of the tests.
#include <optional>
#include <string>
#include <vector>

#include "http_test_support.h"
#include "support/test_support.h"

namespace dvtest {

// tools/sim/trust_center_sim.py on a free port, storing documents in its own folder.
class TrustCenterSim {
public:
    explicit TrustCenterSim(const std::vector<std::string>& args = {});
    int port() const { return port_; }
    std::string Url(const std::string& path) const;
    // Knobs as the simulator's JSON object; throws when the simulator refuses them.
    void Configure(const std::string& json) const;
    // Back to the start, then the knobs.
    void Reset(const std::string& json = "{}") const;
    std::string Calls() const;
    // "ok" when the recorded calls match the expected JSON list, else the simulator's reason.
    std::string Check(const std::string& expectedJson) const;
    std::string StoredDocument(int number) const;
    const testsupport::TempDir& Folder() const { return dir_; }

private:
    testsupport::TempDir dir_;
    std::optional<httptest::ChildProcess> process_;
    int port_ = 0;
};

// The first session id ("S-...") named in the parameters of the recorded calls, "" when none.
std::string SessionOf(const std::string& calls);

// tinyproxy on a free loopback port, adding "Via: 1.0 hinproxy (tinyproxy/...)".
class ViaTinyproxy {
public:
    ViaTinyproxy();
    int port() const { return port_; }

private:
    testsupport::TempDir dir_;
    std::optional<httptest::ChildProcess> process_;
    int port_ = 0;
};

}  // namespace dvtest
