#pragma once
// The fourth step: uploads each prepared invoice of work/output to the trust center, passes on the
// trust center's messages, archives or deletes the file and records the invoice as sent; after the
// last file it fetches the waiting responses, asks for a newer build and closes the session.
#include <memory>
#include <string>

#include "abstract_step.h"

namespace velnor::zelvik {

class DuplicateLog;
class SimpleInvoice;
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
    // An unreadable file waits in work/output: counted as not sent.
    void KeptUnread(const StepWorkObject& workObject) override;
    // The last step of a pass.
    bool EndsPass() const override { return true; }
    void CheckVersion();

private:
    // Invoices an earlier run left parked: archived once their record is on disk when the trust
    // center accepted them or they are recorded as sent, else moved to the error folder (they may
    // have reached the trust center).
    void RecoverParkedUploads();
    // Makes the invoice's record durable: added, or saved when held from a failed save.
    bool RecordDurably(const std::shared_ptr<SimpleInvoice>& invoice);
    // Archives or deletes a sent invoice, as the configuration says.
    void Archive(StepWorkObject& workObject, const std::string& name);
    // A record that cannot be written: reported with the log's path, the file counted as not
    // copied, and nothing more sent in this run.
    void ReportUnwritableDuplicateLog(const std::string& fileName);
    // Gives a parked invoice its name back after an upload that surely did not happen.
    void UnparkOrKeep(StepWorkObject& workObject);
    // After a Cancel: the file waits for the next run, uncounted and without a message.
    bool WaitsForCancel(const std::string& name) const;
    // Whether an upload, once begun, without a usable answer may have reached the trust center.
    bool MayHaveArrived(bool begun) const;
    // Moves such an upload to the error folder: it is not sent again without the user's decision.
    void HoldBack(StepWorkObject& workObject, const std::string& name);
    // Moves a file that is not sent to the error folder; one the move could not take (reported
    // by the move) is counted as not sent all the same.
    void MoveToErrorFolder(StepWorkObject& workObject);
    // A file that waits in work/output for the next run: reported as not copied and counted.
    void KeepForNextRun(const std::string& name);
    // Every queued file, when the step stops before its first one; none after a Cancel.
    void KeepQueueForNextRun();
    // A session for the next upload: the one held, or a new one when it was dropped. False, once
    // a new one could not be opened (reported), for the rest of the run.
    bool HoldsSession();
    // After a Cancel: drops the session and tells the cleanup to make no further call.
    bool StopsForCancel();
    void DownloadResponses(const std::string& filter);
    // Closes the trust-center session; a refused close is logged, not the step's failure.
    void CloseSession();
    // One message of the response download (origin moPDownloader).
    void ReportDownload(int level, int msgClass, int code, const std::string& fileName, const std::string& text) const;
    void InstallUpdate(const VersionInfo& record);
    // Connects the trust-center client when it is not connected; reports a failure.
    bool Connect();
    // The error of a duplicate log whose records are unknown; no file is sent then.
    void ReportUnreadableDuplicateLog();

    std::shared_ptr<DuplicateLog> duplicateLog_;
    bool duplicateLogReadable_ = false;
    bool recordsFailing_ = false;  // a record of this run could not be written
    bool sessionLost_ = false;     // a dropped session could not be replaced in this run
    std::shared_ptr<DropvaultClient> dropvaultClient_;
};

// True when the trust center announces a build above ours: a record with a url whose
// currentVersion compares numerically above buildId. An announced text that is no version
// offers nothing.
bool IsUpdateOffered(const VersionInfo* record, const std::string& buildId);

}  // namespace velnor::zelvik
