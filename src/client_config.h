#pragma once
// The user's settings ("zelvik.ini"), the work-directory tree and the choice of trust center,
// on top of the configuration model.
#include <memory>
#include <mutex>
#include <string>

#include "common/path.h"
#include "config.h"

namespace velnor::zelvik {

class Zelvik;
class Options;

class ClientConfig : public Config {
public:
    explicit ClientConfig(std::shared_ptr<Zelvik> engine);
    ~ClientConfig() override;

    void SetTrustCenter(std::shared_ptr<CenterInfo> center) override;
    void SetTrustCenter(int TCid) override;
    void SetTrustCenter(std::string labelNEW) override;
    virtual std::string GetDownUrl() const;
    virtual std::string GetCertUrl() const;

    std::string GetConfigUrl() const { return GetDownUrl() + "/config"; }
    std::string GetSchemasUrl() const { return GetDownUrl() + "/schemas/"; }
    std::string GetTransformersUrl() const { return GetDownUrl() + "/transformers/"; }

    std::string GetZsrDownFilter() const;
    bool GetArchive() const;
    bool GetDebug() const;
    bool GetForceLocalConfig() const { return forceLocalConfig_; }
    std::string GetAsasLogin() const;

    common::Path GetWorkDir() const;
    common::Path GetInputDir() const;
    common::Path GetOutputDir() const;
    common::Path GetLogsDir() const;
    common::Path GetWorkInputDir() const;
    common::Path GetWorkValidDir() const;
    common::Path GetWorkOutputDir() const;
    common::Path GetAppDataDir() const;
    common::Path GetArchiveDir() const;
    common::Path GetResponsesArchiveDir() const;
    common::Path GetErrorDir();
    common::Path GetDuplicateLogPath() const;

    void SetArchive(bool on);
    void SetDebug(bool on);
    // The setters of texts refuse (false, nothing changes) a value the settings file cannot
    // hold, so that the next start does not read another value.
    bool SetAsasLogin(const std::string& login);
    bool SetZsrDownFilter(const std::string& filter);
    bool set_path_work(const common::Path& path);
    bool SetInputDir(const common::Path& path);
    bool SetOutputDir(const common::Path& path);

    void SaveTrustCenterId();
    void RestoreTrustCenter();

private:
    std::string GetStringOption(const std::string& key, const std::string& defaultValue);
    int GetIntOption(const std::string& key, int defaultValue);
    bool GetBoolOption(const std::string& key, bool defaultValue);
    common::Path GetPathOption(const std::string& key, const common::Path& defaultValue);
    void SetPathOption(const std::string& key, const common::Path& path);
    // Logs the refusal of a value the settings file cannot hold.
    static bool Storable(const std::string& key, const std::string& value);
    void Save();
    std::string SessionDate() const;

    // Guards the fields below and the option store: property puts and steps run on several threads.
    mutable std::recursive_mutex mutex_;
    std::weak_ptr<Zelvik> engine_;
    bool archive_ = false;
    bool debug_ = false;
    std::string zsrDownFilter_;
    std::string asasLogin_;
    int trustCenterID_ = 0;
    common::Path workDir_, inputDir_, outputDir_, logsDir_, workInputDir_, workValidDir_, workOutputDir_;
    common::Path archiveBaseDir_, responsesArchiveBaseDir_, errorDir_, appDataDir_;
    std::string downUrl_;
    std::string certUrl_;
    bool forceLocalConfig_ = false;
    std::shared_ptr<Options> options_;
};

}  // namespace velnor::zelvik
