#pragma once
// The client of the HIN Client: the local program that holds the practice's identities, logs one
// of them in and offers the HTTP proxy through which all traffic to the trust center goes. It is
// reached through its local HTTP API and started when it does not run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/path.h"
#include "platform/process.h"

namespace velnor::zelvik {

// How the engine, the steps, the trust-center client and the COM object see the security client.
class SecurityClient {
public:
    virtual bool Load() = 0;
    virtual std::string GetVersion() = 0;
    virtual std::vector<std::string> GetLogins() = 0;
    virtual uint16_t GetProxyPort() = 0;
    virtual std::string GetProxyHost() = 0;
    virtual bool Login(const std::string& login) = 0;
    virtual void Cancel() = 0;
    virtual bool IsUrlSecure(const std::string& url) = 0;
    virtual bool IsRunning(uint16_t port) = 0;
    virtual bool HasConnection() = 0;
    virtual ~SecurityClient() = default;
};

// A text that every thread of the process reads and replaces.
class SharedText {
public:
    explicit SharedText(std::string value) : value_(std::move(value)) {}
    std::string Get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }
    void Set(std::string value) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    std::string value_;
};

// The loopback host of the API addresses, also the proxy host.
inline constexpr char kHinLoopbackHost[] = "127.0.0.1";
inline constexpr uint16_t kHinDefaultApiPort = 5017;
inline constexpr uint16_t kHinDefaultProxyPort = 5016;

// The base address of the API, shared by every HinClient; it follows the port that last answered.
extern SharedText kHinApiBaseUrl;
inline constexpr char kHinStatusPath[] = "/status";
inline constexpr char kHinIdentitiesPath[] = "/identities";
inline constexpr char kHinActiveIdentityPath[] = "/active_identity";

// "http://" + loopback host + ":" + port + "/clientapi"
std::string HinApiUrl(uint16_t port);

// Waits and limits; the defaults are the real ones, tests shorten them.
struct HinClientTiming {
    uint16_t apiPort = kHinDefaultApiPort;                    // the port tried first
    // The waits while the client starts; none: a wait of startWait that Cancel ends at once.
    // Cancel is also looked at behind each wait of a hook set here.
    platform::SleepFunction sleep;
    std::chrono::milliseconds startWait{2000};                // one of those waits
    std::chrono::milliseconds loginPoll{1000};                // between two login polls
    std::chrono::milliseconds portQueryDeadline{10000};       // for the start command's answer
    // Load and Login as a whole, their requests included: a HIN Client that accepts and never
    // answers cannot hold them longer (the waits between polls take about two minutes).
    std::chrono::milliseconds loadDeadline{150000};
    // The Load of the constructor: the COM object is made in the constructor's wait, and a client
    // gives up on a server that takes 30 s to make its object. A HIN Client still starting then
    // is found by the next Load (the configuration load makes one).
    std::chrono::milliseconds creationLoadDeadline{10000};
    std::chrono::milliseconds loginDeadline{150000};
};

class HinClient : public SecurityClient {
public:
    // Finds or starts the HIN Client (Load, within creationLoadDeadline), whatever the result.
    explicit HinClient(HinClientTiming timing = {});
    ~HinClient() override = default;
    HinClient(const HinClient&) = delete;
    HinClient& operator=(const HinClient&) = delete;

    // Ends when the HIN Client answers or cannot be started, at the load deadline, or on Cancel,
    // which also ends a request in flight and a wait for the client to come up; a load that
    // begins after the running request was cancelled ends at once.
    bool Load() override;
    std::string GetVersion() override;
    std::vector<std::string> GetLogins() override;
    uint16_t GetProxyPort() override;
    std::string GetProxyHost() override;
    // Ends when the identity is authenticated, after the polls, at the login deadline, or on
    // Cancel, which also ends a request in flight.
    bool Login(const std::string& login) override;
    void Cancel() override;
    bool IsUrlSecure(const std::string& url) override;
    bool IsRunning(uint16_t port) override;
    bool HasConnection() override;

    // Starts the HIN Client program detached.
    bool startDetached(const std::string& command);
    // The answer of /active_identity shows the identity name as active and authenticated.
    static bool authenticated(const std::string& answer, const std::string& name);

    const common::Path& WhitelistPath() const { return whitelistPath_; }
    uint16_t ApiPort() const { return apiPort_; }

private:
    using Deadline = std::chrono::steady_clock::time_point;

    // IsRunning with the request bounded by a deadline and, when given, ended by a cancel flag.
    bool Probe(uint16_t port, Deadline deadline, const std::atomic<bool>* cancel = nullptr);
    // Load within the given time, its requests and waits included. A load for a request also
    // ends when that request has been cancelled, also before the load began.
    bool LoadWithin(std::chrono::milliseconds limit, bool forRequest);
    // Waits one login poll, at most until the deadline; false when Cancel ended the wait.
    bool WaitForLoginPoll(Deadline deadline);
    // Waits one start wait, at most until the deadline; false when Cancel ended the wait.
    bool WaitForStart(Deadline deadline);
    // Waits until the time given unless Cancel comes first; false when it did.
    bool WaitUnlessCancelled(Deadline until);

    common::Path whitelistPath_;
    std::atomic<bool> cancel_{false};
    std::atomic<uint16_t> apiPort_{kHinDefaultApiPort};
    HinClientTiming timing_;
    std::mutex cancelMutex_;
    std::condition_variable cancelSignal_;
};

// Helpers of the answer texts, read as plain text.
namespace hin {
// The text between the first "<tag>" at or behind from and the next "</tag>"; none when either
// is missing. contentStart receives where the text begins.
std::optional<std::string> FindElement(const std::string& text, const std::string& tag, std::size_t from = 0,
                                       std::size_t* contentStart = nullptr);
// Every <name> element in order; an opening tag without a closing one ends the list.
std::vector<std::string> AllElements(const std::string& text, const std::string& tag);
// An unsigned 16-bit decimal number: leading white space, then digits up to the first other
// character. None without digits or above 65535.
std::optional<uint16_t> ParsePort(const std::string& text);
// The login cut at its first blank, else at its first '('.
std::string BareLoginName(const std::string& login);
// Form-encodes a value (unreserved characters stay, every other byte becomes %XX).
std::string FormEncode(const std::string& value);
// The host part of a URL as the whitelist compares it.
std::string UrlHost(const std::string& url);
}  // namespace hin

}  // namespace velnor::zelvik
