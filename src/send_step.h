#pragma once
// The fourth step: uploads each prepared invoice of work/output to the trust center, passes on the
// trust center's messages, archives or deletes the file and records the invoice as sent; after the
// last file it fetches the waiting responses, asks for a newer build and closes the session.
#include <memory>
#include <string>

#include "abstract_step.h"

namespace velnor::zelvik {

class DuplicateLog;
class DropvaultClient;
struct VersionInfo;

class SendStep : public AbstractStep {
public:
    explicit SendStep(std::shared_ptr<Zelvik> engine);
    ~SendStep() override;

    bool init() override;
    bool PreHandle() override;
    void Handle(const std::shared_ptr<StepWorkObject>& workObject) override;
    void Cleanup() override;
    void CheckVersion();

private:
    // Invoices an earlier run left parked during their upload: archived when recorded as sent,
    // else moved to the error folder (they may have reached the trust center).
    void RecoverParkedUploads();
    // Gives a parked invoice its name back after an upload that surely did not happen.
    void UnparkOrKeep(StepWorkObject& workObject);
    void DownloadResponses(const std::string& filter);
    // One message of the response download (origin moPDownloader).
    void ReportDownload(int level, int msgClass, int code, const std::string& fileName, const std::string& text) const;
    void InstallUpdate(const VersionInfo& record);
    // Connects the trust-center client when it is not connected; reports a failure.
    bool Connect();
    // The error of a duplicate log whose records are unknown; no file is sent then.
    void ReportUnreadableDuplicateLog();

    std::shared_ptr<DuplicateLog> duplicateLog_;
    bool duplicateLogReadable_ = false;
    std::shared_ptr<DropvaultClient> dropvaultClient_;
};

// True when the trust center announces a build above ours: a record with a url whose
// currentVersion compares numerically above buildId. An announced text that is no version
// offers nothing.
bool IsUpdateOffered(const VersionInfo* record, const std::string& buildId);

}  // namespace velnor::zelvik
