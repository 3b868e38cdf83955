#pragma once
// The frame every processing step runs in: the common checks, the optional online configuration
// load, the queue of input files, the per-file loop with cancellation and the summary message.
// Derived steps set their directories in init and decide the fate of each file in Handle.
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <string>

#include "common/path.h"
#include "platform/file_io.h"

namespace velnor::zelvik {

class Zelvik;
class ClientConfig;
class SecurityClient;
class ZelvikLogger;
class StepWorkObject;

// One complete engine message, thrown by a step check and reported by the step run.
class ClientException : public std::exception {
public:
    ClientException(int level, int msgClass, int origin, int code, std::string fileName, std::string message);
    ClientException(const ClientException&) = default;
    ~ClientException() override = default;

    int GetLevel() const { return level_; }
    int GetClass() const { return msgClass_; }
    int GetOrigin() const { return origin_; }
    int GetCode() const { return code_; }
    const std::string& GetFileName() const { return fileName_; }
    const std::string& GetMessage() const { return message_; }

private:
    int level_;
    int msgClass_;
    int origin_;
    int code_;
    std::string fileName_;
    std::string message_;
};

class AbstractStep : public std::enable_shared_from_this<AbstractStep> {
public:
    AbstractStep(std::shared_ptr<Zelvik> engine, int origin, std::string name, std::string okText,
                 std::string failText);
    virtual ~AbstractStep();
    AbstractStep(const AbstractStep&) = delete;
    AbstractStep& operator=(const AbstractStep&) = delete;

    // Prepares a run: error directory, then the queue of the source directory's XML files (or the
    // single file of a single-file run). Overrides set the directories first and call it.
    virtual bool init();
    virtual void ClearQueue();
    // Work before the first file; false skips the file loop.
    virtual bool PreHandle() { return true; }
    virtual void Handle(const std::shared_ptr<StepWorkObject>& workObject) = 0;
    // Work after the file loop, also after a cancel.
    virtual void Cleanup() {}
    virtual void Enqueue(const std::shared_ptr<StepWorkObject>& workObject);
    // A file the loop leaves in the source folder because it cannot be read (reported already).
    // The base counts nothing.
    virtual void KeptUnread(const StepWorkObject& workObject) { (void)workObject; }
    // The last step of a pass reports "Bearbeitung abgebrochen" and its end also when a Cancel
    // kept it from starting, so that every client learns that the pass is over. Other steps
    // a Cancel keeps from starting report nothing.
    virtual bool EndsPass() const { return false; }

    // Runs the step once. Throws RuntimeException "AbstractStep::Run failed" after reporting why.
    void Run();

    std::string GetName() const { return name_; }
    std::string GetOkText() const { return okText_; }
    std::string GetFailText() const { return failText_; }
    int GetOrigin() const { return origin_; }
    // The largest file the step reads; a larger one is refused as too large.
    int64_t GetFileSizeLimit() const { return fileSizeLimit_; }
    void IncrementFaulty() { ++faulty_; }
    void IncrementCopied() { ++copied_; }
    int GetFaultyCount() const { return faulty_; }
    int GetCopiedCount() const { return copied_; }

    void AddFile(const std::string& name);

    common::Path GetSourceDir() const { return sourceDir_; }
    common::Path GetTargetDir() const { return targetDir_; }
    common::Path GetErrorDir() const { return errorDir_; }
    std::shared_ptr<Zelvik> GetEngine() const { return engine_; }
    std::shared_ptr<ClientConfig> GetClientConfig() const { return clientConfig_; }
    std::shared_ptr<ZelvikLogger> GetLogger() const { return logger_; }
    size_t GetQueueSize() const { return queue_.size(); }

    // A folder whose entries a move of this run changed; synced once before the run reports its end.
    void SyncDirectoryAtEnd(const std::string& osDirectory) { directorySyncs_.Add(osDirectory); }

    // One engine message with this step's origin.
    void Report(int level, int msgClass, int code, const std::string& fileName, const std::string& text) const;

protected:
    void SetSourceDir(const common::Path& directory) { sourceDir_ = directory; }
    void SetTargetDir(const common::Path& directory) { targetDir_ = directory; }
    void SetFileSizeLimit(int64_t bytes) { fileSizeLimit_ = bytes; }
    // The files collected by init, before the loop takes them.
    const std::deque<std::shared_ptr<StepWorkObject>>& GetQueue() const { return queue_; }
    std::shared_ptr<SecurityClient> GetSecurityClient() const { return securityClient_; }
    // LinkInWorkTree below this step's work folder.
    bool LinkedInWorkTree(const common::Path& folder) const;
    // Makes a folder of the work tree (CreateDirectoriesBelow the work folder); a link on its way
    // is reported as the step reports a missing folder, with that code and catalogue text.
    void MakeWorkFolder(const common::Path& folder, int code, int textId) const;

private:
    void RunChecked();
    void HandleQueue();
    void Finish();
    void CollectDirectory();
    // Queues a file whose name (osName, as the system spells it) the code page cannot hold, so that
    // it is reported with the invalid-name error instead of being passed over in silence.
    void AddRefusedFile(const std::string& osName);

    common::Path sourceDir_;
    common::Path targetDir_;
    common::Path errorDir_;
    std::shared_ptr<Zelvik> engine_;
    std::shared_ptr<ClientConfig> clientConfig_;
    std::shared_ptr<SecurityClient> securityClient_;
    std::shared_ptr<ZelvikLogger> logger_;
    std::string name_;
    std::string okText_;
    std::string failText_;
    int origin_;
    std::deque<std::shared_ptr<StepWorkObject>> queue_;
    platform::DirectorySyncBatch directorySyncs_;
    int faulty_ = 0;
    int copied_ = 0;
    int64_t fileSizeLimit_;
};

// --- helpers shared by the steps -------------------------------------------------------------

// The catalogue text of a number in the selected language.
std::string CatalogueText(int id);
// A catalogue text formatted printf-style and cut to at most maxLength bytes at a letter boundary.
std::string FormatCatalogueText(size_t maxLength, int id, ...);

// The length test of a step directory: its text is shorter than minLength. The root "/" passes,
// as a drive root does.
bool DirectoryTextTooShort(const common::Path& directory, size_t minLength);
// The run-time library's access test with read and write (mode 6) on the directory's text.
bool DirectoryAccessible(const common::Path& directory);
// True, with one program-log line naming it, when a link stands at the folder's name or at a name
// between the work folder and it: no folder of the work tree is entered through a link.
bool LinkInWorkTree(const common::Path& workDir, const common::Path& folder, const std::string& where);

// The flag of a processing request: inside one, the steps leave the release of the step
// semaphore to the request, which releases it once, when its worker has ended.
bool InsideRequest();
void SetInsideRequest(bool inside);
// Releases the engine's step semaphore, unless a request is running on this thread.
void ReleaseStepSemaphoreOutsideRequest(const std::shared_ptr<Zelvik>& engine);

}  // namespace velnor::zelvik
