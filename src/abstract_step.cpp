/*
 * Runs one processing step over a queue of work objects. Run returns early on cancel and turns
 * every failure into one RuntimeException. RunChecked checks the work directory and loads the
 * online configuration when required. It then fills the queue through init, either with the single
 * named file or with every .xml file of the source folder, after moves an earlier run left
 * unfinished are recovered. HandleQueue works through the files, and Finish makes moves durable,
 * releases the step semaphore and reports the counts. A thread-local flag marks a thread inside a
 * request, where the semaphore is not released.
 */
#include "abstract_step.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "client_config.h"
#include "common/exception.h"
#include "common/file.h"
#include "config_loader.h"
#include "interrupted_moves.h"
#include "log/log.h"
#include "message_catalogue.h"
#include "platform/codepage.h"
#include "platform/last_error.h"
#include "step_semaphore.h"
#include "step_work_object.h"
#include "zelvik.h"
#include "zelvik_logger.h"

namespace velnor::zelvik {

using common::Path;

// --- helpers ----------------------------------------------------------------------------------

namespace {
// Per thread, so one thread's request state never changes another's release of the semaphore.
thread_local bool insideRequest = false;

// Cuts text to at most maxLength bytes without splitting a UTF-8 letter.
std::string CutAtLetter(std::string text, size_t maxLength) {
    if (text.size() <= maxLength) return text;
    size_t end = maxLength;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

Path ParentOf(Path folder) {
    folder.MakeDirectory();
    folder.MakeParent();
    return folder;
}

bool NameIsPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The three-character std::string holds the NUL itself; a plain literal would stop before it.
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}
}  // namespace

std::string CatalogueText(int id) { return GetMessageText(id); }

std::string FormatCatalogueText(size_t maxLength, int id, ...) {
    va_list arguments;
    va_start(arguments, id);
    char buffer[1024];
    // Text beyond 1023 bytes is cut by vsnprintf; only a negative n, an encoding failure, gives an
    // empty result.
    const int n = std::vsnprintf(buffer, sizeof buffer, GetMessageText(id), arguments);
    va_end(arguments);
    if (n < 0) return std::string();
    return CutAtLetter(buffer, maxLength);
}

bool DirectoryTextTooShort(const Path& directory, size_t minLength) {
    const std::string text = directory.ToDirectoryString();
    // The root "/" passes though shorter than any sensible minimum.
    if (text == "/") return false;
    return text.size() < minLength;
}

bool DirectoryAccessible(const Path& directory) {
    const std::string text = directory.ToDirectoryString();
    if (text.empty()) return false;
    // access checks read and write rights for the real user and group IDs.
    return ::access(platform::ToOsName(text).c_str(), R_OK | W_OK) == 0;
}

bool LinkInWorkTree(const Path& workDir, const Path& folder, const std::string& where) {
    const std::string link = common::File(folder).FirstLinkBelow(workDir);
    if (link.empty()) return false;
    VLOG_ERROR << "[" << where << "][" << link << " is a link; refused, nothing is written or read through it]";
    return true;
}

bool InsideRequest() { return insideRequest; }
void SetInsideRequest(bool inside) { insideRequest = inside; }

void ReleaseStepSemaphoreOutsideRequest(const std::shared_ptr<Zelvik>& engine) {
    // Inside a request the semaphore is left alone; a null engine does nothing.
    if (insideRequest || !engine) return;
    if (auto semaphore = engine->GetStepSemaphore()) semaphore->SetGreen();
}

// --- ClientException --------------------------------------------------------------------------

ClientException::ClientException(int level, int msgClass, int origin, int code, std::string fileName,
                                 std::string message)
    : level_(level), msgClass_(msgClass), origin_(origin), code_(code), fileName_(std::move(fileName)),
      message_(std::move(message)) {}

// --- AbstractStep -----------------------------------------------------------------------------

AbstractStep::AbstractStep(std::shared_ptr<Zelvik> engine, int origin, std::string name, std::string okText,
                           std::string failText)
    : engine_(std::move(engine)), name_(std::move(name)), okText_(std::move(okText)),
      failText_(std::move(failText)), origin_(origin),
      // What the steps made of an accepted invoice is carried on; the read step takes its files
      // from the input folder under the invoice limit.
      fileSizeLimit_(kMaxTransformResultSize) {
    // Without an engine these stay null, and Report then logs nothing.
    if (engine_) {
        clientConfig_ = engine_->GetClientConfig();
        securityClient_ = engine_->GetSecurityClient();
        logger_ = engine_->GetLogger();
    }
}

AbstractStep::~AbstractStep() = default;

bool AbstractStep::LinkedInWorkTree(const Path& folder) const {
    // Without a configuration no link is looked for.
    return clientConfig_ && LinkInWorkTree(clientConfig_->GetWorkDir(), folder, "AbstractStep::init][" + name_);
}

void AbstractStep::MakeWorkFolder(const Path& folder, int code, int textId) const {
    if (LinkedInWorkTree(folder)) throw ClientException(mlError, mcModule, origin_, code, "", CatalogueText(textId));
    // The folders are created only after the link check, so none is made through a link.
    common::File(folder).CreateDirectoriesBelow(clientConfig_->GetWorkDir());
}

void AbstractStep::Report(int level, int msgClass, int code, const std::string& fileName,
                          const std::string& text) const {
    if (logger_) logger_->Log(level, msgClass, origin_, code, fileName, text);
}

void AbstractStep::Enqueue(const std::shared_ptr<StepWorkObject>& workObject) { queue_.push_back(workObject); }

void AbstractStep::ClearQueue() { queue_.clear(); }

void AbstractStep::AddFile(const std::string& name) {
    Path input = sourceDir_;
    input.SetFileName(name);
    Path target = targetDir_;
    target.SetFileName(name);
    Enqueue(std::make_shared<StepWorkObject>(engine_, shared_from_this(), input, target));
}

void AbstractStep::Run() {
    // A cancel is seen before any check; only a step that ends the pass reports it and finishes
    // with zero counts.
    if (CancelRequested) {
        ReleaseStepSemaphoreOutsideRequest(engine_);
        if (EndsPass()) {
            Report(mlWarning, mcModule, 5, "", CatalogueText(32));
            Finish();  // both counts 0
        }
        return;
    }
    // The work objects hold the step; the queue is emptied and the moves made durable however
    // the run ends.
    struct QueueGuard {
        AbstractStep* step;
        // Runs on a normal return and on an exception alike. It drops the work objects, which hold
        // the step through shared_from_this, and syncs every recorded directory.
        ~QueueGuard() {
            step->queue_.clear();
            step->directorySyncs_.SyncAll();
        }
    } guard{this};
    try {
        RunChecked();
    } catch (const ClientException& e) {
        if (logger_)
            logger_->Log(e.GetLevel(), e.GetClass(), e.GetOrigin(), e.GetCode(), e.GetFileName(), e.GetMessage());
        throw common::RuntimeException("AbstractStep::Run failed", 0);
    } catch (const ConfigLoadException& e) {
        Report(mlDebug, mcModule, 27, "", e.DisplayText());
        Report(mlError, mcModule, 27, "", CatalogueText(58));
        // Only this handler passes the caught exception on as the cause.
        throw common::RuntimeException("AbstractStep::Run failed", e, 0);
    } catch (const common::Exception& e) {
        VLOG_ERROR << "[AbstractStep::Run][" << name_ << "][" << e.DisplayText() << "]";
        throw common::RuntimeException("AbstractStep::Run failed", 0);
    } catch (const std::exception& e) {
        VLOG_ERROR << "[AbstractStep::Run][" << name_ << "][" << e.what() << "]";
        throw common::RuntimeException("AbstractStep::Run failed", 0);
    } catch (...) {
        throw common::RuntimeException("AbstractStep::Run failed", 0);
    }
}

void AbstractStep::RunChecked() {
    const Path workDir = clientConfig_ ? clientConfig_->GetWorkDir() : Path();
    // A too-short path is fatal, an inaccessible one an error; both give code 7 with the same
    // text.
    if (DirectoryTextTooShort(workDir, 2)) throw ClientException(mlFatal, mcModule, origin_, 7, "", CatalogueText(46));
    if (!DirectoryAccessible(workDir)) throw ClientException(mlError, mcModule, origin_, 7, "", CatalogueText(46));
    if (!clientConfig_->GetTrustCenter()) throw ClientException(mlError, mcModule, origin_, 9, "", CatalogueText(36));

    if (engine_->IsConfigDownloadRequired()) {
        Report(mlInfo, mcModule, 0, "", CatalogueText(59));
        engine_->LoadOnlineConfig();
        // A load given up for a cancel is no complete configuration.
        if (!CancelRequested) Report(mlInfo, mcModule, 0, "", CatalogueText(60));
    }
    Report(mlInfo, mcModule, 0, "", FormatCatalogueText(127, 27, name_.c_str()));
    // Reset before init, so Finish reports only this run's counts.
    copied_ = 0;
    faulty_ = 0;

    if (init()) {
        // An empty queue or a failed PreHandle ends in Cleanup without handling. Finish runs in
        // every case, also when init returns false.
        const int n = static_cast<int>(queue_.size());
        Report(mlInfo, mcCount, n, "", FormatCatalogueText(127, 9, n));
        if (n == 0) {
            Report(mlWarning, mcModule, 4, "", CatalogueText(31));
            Cleanup();
        } else if (!PreHandle()) {
            VLOG_DEBUG << "[AbstractStep::Run][PreHandle failed]";
            Cleanup();
        } else {
            HandleQueue();
        }
    }
    Finish();
}

void AbstractStep::HandleQueue() {
    // Taken over whole, so the queue cannot change under the loop; each file's text and document
    // go as soon as it was handled, so a run's memory does not grow with its number of files.
    std::deque<std::shared_ptr<StepWorkObject>> workObjects;
    // The swap leaves queue_ empty; anything enqueued during handling is not handled here and is
    // dropped by the guard.
    workObjects.swap(queue_);
    while (!workObjects.empty()) {
        // Moved out and popped, so the deque no longer holds the object and it is freed at the end
        // of the iteration.
        const std::shared_ptr<StepWorkObject> workObject = std::move(workObjects.front());
        workObjects.pop_front();
        // Checked before each file; on a cancel the rest of the files are dropped unhandled.
        if (CancelRequested) {
            ReleaseStepSemaphoreOutsideRequest(engine_);
            Report(mlWarning, mcModule, 5, "", CatalogueText(32));
            Cleanup();
            return;
        }
        bool matched = false;
        try {
            matched = workObject->Init();
        } catch (const common::FileException& e) {
            // An unreadable file is reported and stays; the run goes on with the next one.
            VLOG_ERROR << "[AbstractStep::Run][" << name_ << "][" << e.DisplayText() << "]";
            platform::SetLastError(static_cast<uint32_t>(e.Code()));
            workObject->ReportSystemError(workObject->GetInputPath().ToString());
            // Too large to be an invoice: it goes to the error folder unread.
            const bool tooLarge = static_cast<uint32_t>(e.Code()) == platform::winerr::kFileTooLarge;
            const bool moved = tooLarge && workObject->MoveToErrorDir();
            // One the move could not take was reported by the move.
            if (!tooLarge || moved) Report(mlWarning, mcModule, 3, workObject->GetInputPath().GetFileName(), failText_);
            if (!moved) KeptUnread(*workObject);
            continue;
        }
        if (matched) {
            Handle(workObject);
        } else {
            // A file that does not match goes to the error folder with warning 26.
            workObject->MoveToErrorDir();
            Report(mlWarning, mcModule, 26, workObject->GetInputPath().GetFileName(), CatalogueText(57));
        }
    }
    Cleanup();
}

void AbstractStep::Finish() {
    // Every move of the run is durable before its end is reported.
    directorySyncs_.SyncAll();
    const std::string text = FormatCatalogueText(127, 28, name_.c_str(), copied_, faulty_);
    // In pipeline mode the semaphore is not released here.
    if (!PipelineMode) ReleaseStepSemaphoreOutsideRequest(engine_);
    ClearQueue();
    Report(mlInfo, mcModule, 1, "", text);
}

bool AbstractStep::init() {
    VLOG_DEBUG << "AbstractStep::init: " << name_ << ": enter";
    const Path workDir = clientConfig_->GetWorkDir();
    if (!DirectoryAccessible(workDir)) throw ClientException(mlError, mcModule, origin_, 7, "", CatalogueText(46));
    errorDir_ = clientConfig_->GetErrorDir();
    MakeWorkFolder(errorDir_, 7, 46);
    // The recovery below enters the archive's dated folders too.
    if (LinkedInWorkTree(ParentOf(clientConfig_->GetArchiveDir())))
        throw ClientException(mlError, mcModule, origin_, 7, "", CatalogueText(46));
    // Moves out of the source folder that an earlier run did not finish, also those into the
    // dated folders of an earlier day.
    RecoverInterruptedMoves(sourceDir_, {targetDir_, errorDir_}, {targetDir_},
                            {ParentOf(errorDir_), ParentOf(clientConfig_->GetArchiveDir())});

    // The name must be held, plain (no separator, not "." or ".."), not reserved, and an existing
    // regular file. Any exception while checking counts as not found. Then error 28 is reported
    // and init returns false, so RunChecked goes straight to Finish.
    if (SingleFileMode) {
        const std::string name = GetSingleFileName();
        bool found = false;
        if (SingleFileNameHeld() && NameIsPlainFileName(name) && !IsReservedFileName(name)) {
            Path path = sourceDir_;
            path.SetFileName(name);
            try {
                common::File file(path);
                found = file.Exists() && file.IsFile();
            } catch (const std::exception&) {
                found = false;
            }
        }
        if (!found) {
            Report(mlError, mcModule, 28, name, "");
            return false;
        }
        AddFile(name);
    } else {
        CollectDirectory();
    }
    VLOG_DEBUG << "[AbstractStep::Init][step]";
    return true;
}

void AbstractStep::CollectDirectory() {
    common::DirectoryIterator entries{common::File(sourceDir_)};
    // An empty first entry means nothing to walk, but refused names are still taken.
    if (entries.Current().empty()) {
        for (const std::string& osName : entries.TakeRefusedNames()) AddRefusedFile(osName);
        return;
    }
    do {
        try {
            const Path& path = entries.GetPath();
            const common::File& file = entries.GetFile();
            std::string extension = path.GetExtension();
            // Lower-cased so "A.XML" is collected too; other extensions, reserved names and
            // non-files are skipped.
            for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (extension == "xml" && !IsReservedFileName(path.GetFileName()) && file.ExistsAsFile())
                AddFile(path.GetFileName());
        } catch (...) {
            // One entry that cannot be examined does not stop the walk.
        }
    } while (entries.Next());
    // Names the iterator refused are handled after the walk, under the same rules.
    for (const std::string& osName : entries.TakeRefusedNames()) AddRefusedFile(osName);
}

void AbstractStep::AddRefusedFile(const std::string& osName) {
    // Only what would have been collected under a name the code page holds.
    const size_t dot = osName.rfind('.');
    // The extension follows the last dot: "a.tar.XML" gives "xml", while a name without a dot
    // gives none and is skipped.
    std::string extension = dot == std::string::npos ? std::string() : osName.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension != "xml" || IsReservedFileName(osName)) return;
    struct stat st {};
    // The raw OS name is appended to the OS form of the folder. stat follows links, and a failure
    // or a directory skips the entry.
    if (::stat((platform::ToOsName(sourceDir_.ToDirectoryString()) + osName).c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return;
    // Shown with '?' for what the code page lacks; the work object never opens that name.
    Path input = sourceDir_;
    input.SetFileName(platform::FromOsName(osName));
    // The target is left empty, and RefuseName marks the object, so it is only reported.
    auto workObject = std::make_shared<StepWorkObject>(engine_, shared_from_this(), input, Path());
    workObject->RefuseName();
    Enqueue(workObject);
}

}  // namespace velnor::zelvik
