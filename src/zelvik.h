#pragma once
// The engine: one object per process that owns the settings, the configuration, the loggers,
// the clients and the busy mark, and through which every request runs.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/path.h"

namespace velnor::zelvik {

class ClientConfig;
class ZelvikLogger;
class DuplicateLog;
class SecurityClient;
class DropvaultClient;
class CredentialCache;
class StepSemaphore;
class AbstractStep;

class Zelvik : public std::enable_shared_from_this<Zelvik> {
public:
    Zelvik();
    virtual ~Zelvik();
    Zelvik(const Zelvik&) = delete;
    Zelvik& operator=(const Zelvik&) = delete;

    void SetClientConfig(std::shared_ptr<ClientConfig> config);
    std::shared_ptr<ClientConfig> GetClientConfig() const;
    void SetSecurityClient(std::shared_ptr<SecurityClient> client);
    std::shared_ptr<SecurityClient> GetSecurityClient() const;
    void SetLogger(std::shared_ptr<ZelvikLogger> logger);
    std::shared_ptr<ZelvikLogger> GetLogger() const;
    void SetDuplicateLog(std::shared_ptr<DuplicateLog> log);
    std::shared_ptr<DuplicateLog> GetDuplicateLog() const;
    void SetDropvaultClient(std::shared_ptr<DropvaultClient> client);
    std::shared_ptr<DropvaultClient> GetDropvaultClient() const;
    void SetCredentialCache(std::shared_ptr<CredentialCache> cache);
    std::shared_ptr<CredentialCache> GetCredentialCache() const;
    void SetStepSemaphore(std::shared_ptr<StepSemaphore> semaphore);
    std::shared_ptr<StepSemaphore> GetStepSemaphore() const;
    void SetCurrentStep(std::shared_ptr<AbstractStep> step);
    std::shared_ptr<AbstractStep> GetCurrentStep() const;

    void SetSession(const std::string& date);
    std::string GetSession() const;
    void SetUpdateAvailable(bool available) { updateAvailable_ = available; }
    bool GetUpdateAvailable() const { return updateAvailable_; }
    void SetUpdateMsg(const std::string& text);
    std::string GetUpdateMsg() const;
    void SetAutoUpdate(bool ask) { autoUpdate_ = ask; }
    bool GetAutoUpdate() const { return autoUpdate_; }
    void SetResponseMessagesEnabled(bool enabled) { responseMessagesEnabled_ = enabled; }
    bool GetResponseMessagesEnabled() const { return responseMessagesEnabled_; }
    // Stores the code and selects that message table.
    void SetLanguage(const std::string& code);
    std::string GetLanguage() const;
    void SetLastOnlineLoad(int64_t seconds) { lastOnlineLoad_ = seconds; }
    int64_t GetLastOnlineLoad() const { return lastOnlineLoad_; }

    // Start-up: working directories, program log, local configuration, language, default trust
    // center and duplicate log. Throws ApplicationException "Zelvik init failed" on failure.
    void Init();
    // Selects the first center with that id (saved as the user's choice) and points the
    // trust-center client at it.
    void SetTrustCenter(int TCid);

    // Local configuration: the copy beside the executable or the newer one in application data.
    std::string GetConfigTimestamp(const common::Path& path) const;
    void GetLocalConfigPath(common::Path& configDir, common::Path& schemaDir);
    void LoadUntrustedConfig();
    void SelectDefaultTrustCenter();

    // Online configuration, run by the steps before they work.
    bool IsConfigDownloadRequired();
    void LoadOnlineConfig();
    bool StartSecureClient();

    common::Path GetResourcePath() const;
    void SetResourcePath(const common::Path& executable);
    // Tests: the executable path that engines made from now on start with (empty: the real one).
    static void OverrideResourcePath(const common::Path& executable);
    std::string GetLibVersion() const;
    std::string GetMachineId() const;

    // Processing requests, run on the request's worker thread; none of them throws. Each entry
    // makes its step and runs it with RunStep. A request releases the step semaphore once, when
    // its work has ended: a single-step entry (PipelineMode off) when it returns, a pipeline
    // (Read, Validate, Transform, Send with PipelineMode on) by its worker after Send. Inside an
    // entry the steps' own releases do nothing.
    void Read();
    void Validate();
    void Transform();
    void Send();
    void Write();
    // Runs one step and absorbs its failure: logged, and reported as the step's end with zero counts.
    void RunStep(std::shared_ptr<AbstractStep> step);
    // Asks the running step to stop before its next file and a waiting load or login to give up,
    // in whichever security client handed to the engine it waits.
    void Cancel();

private:
    // The security clients handed to the engine that something still holds, the current one included.
    std::vector<std::shared_ptr<SecurityClient>> LiveSecurityClients() const;

    mutable std::mutex mutex_;  // guards the shared members and strings below
    std::shared_ptr<ClientConfig> clientConfig_;
    std::shared_ptr<ZelvikLogger> logger_;
    std::shared_ptr<DuplicateLog> duplicateLog_;
    std::shared_ptr<SecurityClient> securityClient_;
    std::vector<std::weak_ptr<SecurityClient>> securityClients_;
    std::shared_ptr<DropvaultClient> dropvaultClient_;
    std::shared_ptr<CredentialCache> credentialCache_;
    std::shared_ptr<StepSemaphore> stepSemaphore_;
    std::string session_;
    std::atomic<bool> updateAvailable_{false};
    std::string updateMsg_;
    std::atomic<bool> autoUpdate_{true};
    std::atomic<bool> responseMessagesEnabled_{false};
    std::string language_;
    std::shared_ptr<AbstractStep> currentStep_;
    std::atomic<int64_t> lastOnlineLoad_{0};
    common::Path resourcePath_;
};

}  // namespace velnor::zelvik
