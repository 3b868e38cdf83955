#include "step_work_object.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "abstract_step.h"
#include "client_config.h"
#include "common/exception.h"
#include "common/file.h"
#include "common/utf8_string.h"
#include "interrupted_moves.h"
#include "rcpt_search.h"
#include "invoice_keys.h"
#include "log/log.h"
#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/last_error.h"
#include "platform/text_mode.h"
#include "rule.h"
#include "xml_doc.h"
#include "xml_result_text.h"
#include "zelvik.h"
#include "zelvik_logger.h"
#include "zk-client_config.h"

namespace velnor::zelvik {

using common::Path;
using platform::RenameNoReplace;
using platform::SyncDirectory;

namespace {

std::mutex writeFunctionMutex;
StepWorkObject::WriteFunction writeFunction;

ssize_t WriteThrough(int fd, const void* data, size_t size) {
    StepWorkObject::WriteFunction function;
    {
        std::lock_guard<std::mutex> lock(writeFunctionMutex);
        function = writeFunction;
    }
    return function ? function(fd, data, size) : ::write(fd, data, size);
}

Path DirectoryOf(const Path& path) {
    Path directory = path;
    directory.SetFileName("");
    return directory;
}

FileStamp StampOf(const struct stat& st) {
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, true};
}

constexpr int kPlacingAttempts = 100;  // races with another writer of the same folder

// The control characters XML 1.0 cannot hold (all below 0x20 but tab, line feed and carriage
// return) become '?'; a stylesheet given one could not build its result.
std::string WithoutCharactersXmlLacks(std::string text) {
    for (char& c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') c = '?';
    }
    return text;
}

// An input that is not read: reported for the file, which stays where it is.
[[noreturn]] void RefuseInput(const std::string& pathText, const std::string& why) {
    VLOG_ERROR << "[StepWorkObject::Init][" << pathText << "][" << why << ", refused and left in place]";
    const uint32_t code = platform::SetLastErrorFromErrno(EACCES, platform::IoDirection::Read);
    throw common::FileAccessDeniedException("StepWorkObject::Init: " + why + ", refused", pathText,
                                            static_cast<int>(code));
}

}  // namespace

Path MakeUniquePath(const Path& path, uint32_t* error) {
    if (error) *error = 0;
    const std::string base = path.GetBaseName();
    const std::string extension = path.GetExtension();
    Path candidate = path;
    for (int n = 0;; ) {
        // A link that points nowhere still takes the name.
        if (::faccessat(AT_FDCWD, platform::ToOsName(candidate.ToString()).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return candidate;
            const uint32_t code = platform::SetLastErrorFromErrno(errno);
            if (error) *error = code;
            return candidate;
        }
        ++n;
        char name[1024];
        std::snprintf(name, sizeof name, "%s.%d.%s", base.c_str(), n, extension.c_str());
        candidate.SetFileName(name);
    }
}

StepWorkObject::StepWorkObject(std::shared_ptr<Zelvik> engine, std::shared_ptr<AbstractStep> step,
                               const Path& inputPath, const Path& targetPath)
    : engine_(std::move(engine)),
      step_(std::move(step)),
      inputPath_(inputPath),
      targetPath_(targetPath),
      fileName_(inputPath.GetFileName()) {}

StepWorkObject::~StepWorkObject() = default;

void StepWorkObject::SetWriteFunctionForTesting(WriteFunction function) {
    std::lock_guard<std::mutex> lock(writeFunctionMutex);
    writeFunction = std::move(function);
}

void StepWorkObject::Report(int level, int msgClass, int code, const std::string& fileName,
                            const std::string& text) const {
    if (step_) step_->Report(level, msgClass, code, fileName, text);
}

// --- reading and rules ------------------------------------------------------------------------

bool StepWorkObject::Init() {
    const std::string pathText = inputPath_.ToString();
    if (nameRefused_) {
        platform::SetLastError(platform::winerr::kInvalidName);
        throw common::FileNotFoundException("StepWorkObject::Init: name outside the code page", pathText,
                                            static_cast<int>(platform::winerr::kInvalidName));
    }
    const std::string osName = platform::ToOsName(pathText);
    // An input that is a link moves on as a copy of what it names: in a folder others can write,
    // only a link of our own user may say what that is.
    struct stat entry {};
    const bool entryKnown = ::lstat(osName.c_str(), &entry) == 0;
    if (entryKnown && S_ISLNK(entry.st_mode) && entry.st_uid != ::geteuid())
        RefuseInput(pathText, "a link of another user (uid " + std::to_string(entry.st_uid) + ")");
    // Non-blocking, so that a pipe or device placed under an invoice name cannot hold the run.
    const int fd = ::open(osName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0 && entryKnown) {
        // The entry opened is the one looked at, not one put in its place meanwhile.
        struct stat now {};
        if (::lstat(osName.c_str(), &now) != 0 || now.st_dev != entry.st_dev || now.st_ino != entry.st_ino) {
            ::close(fd);
            RefuseInput(pathText, "replaced while it was opened");
        }
    }
    std::string bytes;
    int err = fd < 0 ? errno : 0;
    bool tooLarge = false;
    const int64_t sizeLimit = step_ ? step_->GetFileSizeLimit() : kMaxInvoiceFileSize;
    struct stat st {};
    if (fd >= 0) {
        if (::fstat(fd, &st) != 0) {
            err = errno;
        } else if (S_ISDIR(st.st_mode)) {
            err = EISDIR;
        } else if (!S_ISREG(st.st_mode)) {
            err = EINVAL;
        } else if (st.st_size > sizeLimit) {
            tooLarge = true;
        } else {
            // Read up to one byte past the limit, so that a file growing meanwhile is refused too.
            bytes.reserve(static_cast<size_t>(st.st_size) + 1);
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    err = errno;
                    break;
                }
                if (n == 0) break;
                bytes.append(buffer, static_cast<size_t>(n));
                if (static_cast<int64_t>(bytes.size()) > sizeLimit) {
                    tooLarge = true;
                    break;
                }
            }
        }
        ::close(fd);
    }
    if (tooLarge) {
        // Not read: the file can still be renamed into the error folder, never rewritten.
        readStamp_ = StampOf(st);
        bytesRead_.clear();
        bytesHeld_ = false;
        VLOG_ERROR << "[StepWorkObject::Init][" << pathText << "][larger than the limit of " << sizeLimit
                   << " bytes for a file of this step]";
        platform::SetLastError(platform::winerr::kFileTooLarge);
        throw common::ReadFileException("StepWorkObject::Init: file too large", pathText,
                                        static_cast<int>(platform::winerr::kFileTooLarge));
    }
    if (err != 0) {
        const uint32_t code = platform::SetLastErrorFromErrno(err, platform::IoDirection::Read);
        throw common::ReadFileException("StepWorkObject::Init: unable to read", pathText, static_cast<int>(code));
    }
    readStamp_ = StampOf(st);
    // The bytes as read and the text are the only two copies of the file held.
    bytesRead_ = std::move(bytes);
    bytesHeld_ = true;
    SetText(platform::FromTextMode(bytesRead_));
    modified_ = false;
    if (!SelectRule()) return false;
    VLOG_INFO << "[AbstractStep::init][" << (step_ ? step_->GetName() : std::string()) << " : " << FileName()
              << " : Rule: " << rule_->GetVersion() << "]";
    return true;
}

bool StepWorkObject::SelectRule() {
    auto config = engine_ ? engine_->GetClientConfig() : nullptr;
    rule_ = config ? config->FindRule(text_) : nullptr;
    return rule_ != nullptr;
}

std::string StepWorkObject::GetRuleName() const { return rule_ ? rule_->GetVersion() : std::string(); }

void StepWorkObject::SetText(std::string text) {
    text_ = std::move(text);
    document_ = std::make_shared<XmlDoc>(text_, true);  // text nodes of any size: the file size is bounded
    modified_ = true;
}

void StepWorkObject::SetDocument(const std::shared_ptr<XmlDoc>& document) {
    document_ = document;
    text_ = document_ ? document_->ToString(nullptr) : std::string();
    modified_ = true;
}

// --- validation and transformation ------------------------------------------------------------

bool StepWorkObject::Validate() {
    valid_ = false;
    try {
        if (document_ && document_->GetDoc()) {
            if (rule_) {
                for (const auto& validator : rule_->GetValidators()) {
                    if (!validator) continue;
                    if (validator->Apply(document_, &StepWorkObject::OnValidationError, this)) {
                        valid_ = true;
                        Report(mlDebug, mcModule, 0, FileName(), "valid XML");
                    } else {
                        valid_ = false;
                        Report(mlDebug, mcModule, 0, FileName(), "no valid XML");
                        break;
                    }
                }
            }
        } else {
            Report(mlDebug, mcModule, 0, FileName(), "unparsable XML");
        }
    } catch (...) {
        valid_ = false;
        VLOGF(log::kError, "[StepWorkObject::Validate][%s][exception while validating]", FileName().c_str());
    }
    return valid_;
}

void StepWorkObject::OnValidationError(void* context, xmlErrorPtr error) {
    auto* self = static_cast<StepWorkObject*>(context);
    if (!self || !error || error->level < 1) return;
    try {
        std::string text = "VALIDATION ERROR: line " + std::to_string(error->line) + ", column " +
                           std::to_string(error->int2) + ", " + (error->message ? error->message : "");
        self->Report(mlDebug, mcModule, 0, self->FileName(), text);
    } catch (...) {
        // Nothing may leave a libxml2 callback.
    }
}

bool StepWorkObject::Transform() {
    transformCancelled_ = false;
    if (!rule_) return false;
    auto config = engine_->GetClientConfig();
    auto center = config ? config->GetTrustCenter() : nullptr;
    std::map<std::string, std::string> parameters;
    parameters["libVersion"] = QuoteParam(engine_->GetLibVersion());
    parameters["machineID"] = QuoteParam(engine_->GetMachineId());
    parameters["rcpt"] = QuoteParam(center ? center->GetRcpt() : std::string());
    parameters["filename"] = QuoteParam(WithoutCharactersXmlLacks(common::Utf8String(FileName(), common::Utf8String::kAuto).ToUtf8()));
    parameters["ruleName"] = QuoteParam(rule_->GetVersion());

    // Every transformer of the chain must give a document; otherwise nothing of the chain stays.
    // The text as read is not kept aside: it can be made again from the bytes as read.
    const auto savedDocument = document_;
    const bool savedModified = modified_;
    std::string savedText;
    if (savedModified) savedText = std::move(text_);
    bool transformed = false;
    for (const auto& transformer : rule_->GetTransformers()) {
        if (!transformer) continue;
        transformer->SetParams(parameters);
        TransformOutcome outcome = TransformOutcome::kFailed;
        auto out = transformer->Apply(document_, &outcome);
        std::string text;
        const bool made = out && out->GetDoc();
        const bool fits = made && SerializeWithinLimit(*out, static_cast<size_t>(kMaxTransformResultSize), &text);
        if (!fits) {
            transformCancelled_ = !made && outcome == TransformOutcome::kCancelled;
            VLOG_ERROR << "[StepWorkObject::Transform][" << FileName() << "][transformer " << transformer->GetName()
                       << (transformCancelled_ ? " stopped, the request was cancelled]"
                           : made ? " made a result larger than the limit of " +
                                        std::to_string(kMaxTransformResultSize) + " bytes for a transformation's result]"
                                  : std::string(" gave no document]"));
            out.reset();
            document_ = savedDocument;
            text_ = savedModified ? std::move(savedText) : platform::FromTextMode(bytesRead_);
            modified_ = savedModified;
            return false;
        }
        document_ = std::move(out);
        text_ = std::move(text);
        modified_ = true;
        transformed = true;
    }
    return transformed;
}

std::shared_ptr<SimpleInvoice> StepWorkObject::ExtractInvoice() {
    extractionCancelled_ = false;
    if (!rule_) return invoice_;
    auto transformer = rule_->get_duplicate_check_transformer();
    if (!transformer) return invoice_;
    TransformOutcome outcome = TransformOutcome::kFailed;
    auto out = transformer->Apply(document_, &outcome);
    if (!out || !out->GetDoc()) {
        extractionCancelled_ = outcome == TransformOutcome::kCancelled;
        if (extractionCancelled_)
            VLOG_INFO << "[StepWorkObject::ExtractInvoice][" << FileName() << "][stopped, the request was cancelled]";
        return invoice_;
    }
    SimpleInvoiceXmlParser parser;
    invoice_ = parser.Parse(out->ToString(nullptr));
    return invoice_;
}

bool StepWorkObject::isTransformedForTrustCenter(const std::shared_ptr<CenterInfo>& center, std::string& rcpt) {
    std::string errorText;
    if (SearchRcptAttribute(text_, rcpt, errorText) != 0) {
        VLOG_DEBUG << "[StepWorkObject::isTransformedForTrustCenter][regex error: " << errorText << "]";
        return false;
    }
    return center && center->GetRcpt() == rcpt;
}

// --- writing and placing ----------------------------------------------------------------------

const std::string& StepWorkObject::ContentBytes(std::string& scratch) {
    if (!modified_) return bytesRead_;
    // Once the text changed the bytes as read are never written again.
    std::string().swap(bytesRead_);
    bytesHeld_ = false;
    scratch = platform::ToTextMode(text_);
    return scratch;
}

bool StepWorkObject::WriteFile(Path& path, const std::string& text) {
    return WriteBytes(path, platform::ToTextMode(text));
}

bool StepWorkObject::WriteBytes(Path& path, const std::string& bytes) {
    Path directory = DirectoryOf(path);
    std::string osPart;
    if (!WritePart(directory, bytes, NewMoveTag(), osPart)) return false;
    if (PublishPart(osPart, path)) return true;
    const uint32_t error = platform::GetLastError();
    ::unlink(osPart.c_str());
    platform::SetLastError(error);
    return false;
}

common::Path StepWorkObject::WorkDir() const {
    auto config = engine_ ? engine_->GetClientConfig() : nullptr;
    return config ? config->GetWorkDir() : Path();
}

bool StepWorkObject::FolderRefused(const Path& directory) const {
    if (!LinkInWorkTree(WorkDir(), directory, "StepWorkObject::WriteFile")) return false;
    platform::SetLastErrorFromErrno(ELOOP);
    return true;
}

void StepWorkObject::MakeFolder(const Path& directory) const { common::File(directory).CreateDirectoriesBelow(WorkDir()); }

bool StepWorkObject::WritePart(const Path& directory, const std::string& bytes, const std::string& tag,
                               std::string& osPart) {
    // Written whole and synced under a name no step collects; its folder made when missing.
    Path part = directory;
    part.SetFileName(PartFileName(tag));
    osPart = platform::ToOsName(part.ToString());
    if (FolderRefused(directory)) return false;
    platform::FileIoResult written = platform::WriteNewFile(osPart, bytes, &WriteThrough);
    if (!written && written.err == ENOENT) {
        MakeFolder(directory);
        written = platform::WriteNewFile(osPart, bytes, &WriteThrough);
    }
    if (written) return true;
    platform::SetLastErrorFromErrno(written.err, platform::IoDirection::Write);
    return false;
}

bool StepWorkObject::PublishPart(const std::string& osPart, Path& path) {
    // The name itself first: the rename tells whether it is taken.
    Path candidate = path;
    for (int attempt = 0; attempt < kPlacingAttempts; ++attempt) {
        if (attempt > 0) {
            uint32_t error = 0;
            candidate = MakeUniquePath(path, &error);
            if (error != 0) return false;
        }
        const int err = platform::PublishNewFile(osPart, platform::ToOsName(candidate.ToString()));
        if (err == 0) {
            path = candidate;
            return true;
        }
        platform::SetLastErrorFromErrno(err, platform::IoDirection::Write);
        if (err != EEXIST) return false;
    }
    return false;
}

bool StepWorkObject::ReplaceInputWith(Path& path, const std::string& bytes) {
    const std::string tag = NewMoveTag();
    std::string osPart;
    if (!WritePart(DirectoryOf(path), bytes, tag, osPart)) return false;

    // The input steps aside under a name that ties it to the part, so that a run cut off before
    // the input is gone can tell a finished move from one to undo. It keeps the name it has now:
    // an undone move out of a parked name parks the file again.
    const Path sourceDirectory = DirectoryOf(inputPath_);
    Path hidden = sourceDirectory;
    hidden.SetFileName(MovingFileName(tag, inputPath_.GetFileName()));
    const std::string osInput = platform::ToOsName(inputPath_.ToString());
    const std::string osHidden = platform::ToOsName(hidden.ToString());
    int err = RenameNoReplace(osInput, osHidden);
    if (err == ENAMETOOLONG) {
        // A name too long for the hidden form: written first, then the input goes, unguarded.
        VLOG_WARN << "[StepWorkObject::ReplaceInputWith][" << inputPath_.ToString() << "][name too long to guard the move]";
        Path written = path;
        if (!PublishPart(osPart, written)) {
            const uint32_t error = platform::GetLastError();
            ::unlink(osPart.c_str());
            platform::SetLastError(error);
            return false;
        }
        if (!DeleteInputFile()) {
            const uint32_t error = platform::GetLastError();
            ::unlink(platform::ToOsName(written.ToString()).c_str());
            platform::SetLastError(error);
            return false;
        }
        path = written;
        return true;
    }
    if (err != 0) {
        ::unlink(osPart.c_str());
        platform::SetLastErrorFromErrno(err);
        return false;
    }
    // The hiding needs no sync of its own: the new file's folder is synced before the input goes.
    SyncDirectoryAtEnd(sourceDirectory);

    Path written = path;
    if (!PublishPart(osPart, written)) {
        const uint32_t error = platform::GetLastError();
        if (RenameNoReplace(osHidden, osInput) == 0) {
            ::unlink(osPart.c_str());
        } else {
            // Both stay: the next run gives the input back.
            VLOG_ERROR << "[StepWorkObject::ReplaceInputWith][" << inputPath_.ToString() << "][kept as " << hidden.ToString() << "]";
        }
        platform::SetLastError(error);
        return false;
    }
    if (::unlink(osHidden.c_str()) != 0) {
        // The new file is in place; the next run removes the old one.
        VLOG_ERROR << "[StepWorkObject::ReplaceInputWith][cannot remove " << hidden.ToString() << ", errno " << errno << "]";
    }
    path = written;
    return true;
}

bool StepWorkObject::ParkInput(const std::string& hiddenName) {
    // A name that could not take each hidden name of an upload is not parked at all: left under its
    // own name after an upload, a later run could not tell it from a file never sent.
    if (!FitsParkedNames(fileName_)) {
        VLOG_ERROR << "[StepWorkObject::ParkInput][" << inputPath_.ToString() << "][name too long to park]";
        platform::SetLastError(platform::winerr::kFilenameExceedRange);
        return false;
    }
    Path hidden = DirectoryOf(inputPath_);
    hidden.SetFileName(hiddenName);
    const int err = RenameNoReplace(platform::ToOsName(inputPath_.ToString()), platform::ToOsName(hidden.ToString()));
    if (err != 0) {
        platform::SetLastErrorFromErrno(err);
        return false;
    }
    SyncDirectory(platform::ToOsName(DirectoryOf(hidden).ToDirectoryString()));
    inputPath_ = hidden;
    return true;
}

bool StepWorkObject::UnparkInput() {
    if (inputPath_.GetFileName() == fileName_) return true;  // never parked
    Path wanted = DirectoryOf(inputPath_);
    wanted.SetFileName(fileName_);
    Path candidate = wanted;
    for (int attempt = 0; attempt < kPlacingAttempts; ++attempt) {
        if (attempt > 0) {
            uint32_t error = 0;
            candidate = MakeUniquePath(wanted, &error);
            if (error != 0) return false;
        }
        const int err = RenameNoReplace(platform::ToOsName(inputPath_.ToString()), platform::ToOsName(candidate.ToString()));
        if (err == 0) {
            SyncDirectory(platform::ToOsName(DirectoryOf(candidate).ToDirectoryString()));
            inputPath_ = candidate;
            return true;
        }
        platform::SetLastErrorFromErrno(err);
        if (err != EEXIST) return false;
    }
    return false;
}

void StepWorkObject::SyncDirectoryAtEnd(const Path& directory) {
    const std::string osDirectory = platform::ToOsName(directory.ToDirectoryString());
    if (step_)
        step_->SyncDirectoryAtEnd(osDirectory);
    else
        SyncDirectory(osDirectory);
}

bool StepWorkObject::RefuseUnheldCopy() {
    VLOG_ERROR << "[StepWorkObject][" << inputPath_.ToString() << "][not read, so it can only be renamed]";
    platform::SetLastError(platform::winerr::kFileTooLarge);
    return false;
}

bool StepWorkObject::DeleteInputFile() {
    if (::unlink(platform::ToOsName(inputPath_.ToString()).c_str()) == 0) return true;
    platform::SetLastErrorFromErrno(errno);
    return false;
}

bool StepWorkObject::MoveInputTo(Path& path) {
    const std::string osInput = platform::ToOsName(inputPath_.ToString());
    struct stat st {};
    int statError = ::lstat(osInput.c_str(), &st) == 0 ? 0 : errno;
    if (modified_ || (statError == 0 && S_ISLNK(st.st_mode))) {
        // The text changed (or the name is a link): the text is written, then the input goes.
        if (!modified_ && !bytesHeld_) return RefuseUnheldCopy();
        std::string scratch;
        return ReplaceInputWith(path, ContentBytes(scratch));
    }
    // The name itself first (the rename tells whether it is taken, or its folder is missing).
    Path candidate = path;
    bool nextFreeName = false;
    bool folderMade = false;
    for (int attempt = 0; attempt < kPlacingAttempts; ++attempt) {
        if (attempt > 0) statError = ::lstat(osInput.c_str(), &st) == 0 ? 0 : errno;
        // Only the very file that was read moves on; one replaced meanwhile waits for the next run.
        if (statError != 0) {
            platform::SetLastErrorFromErrno(statError);
            return false;
        }
        if (!readStamp_.known || !(StampOf(st) == readStamp_)) {
            VLOG_ERROR << "[StepWorkObject::MoveInputTo][" << inputPath_.ToString() << "][changed since it was read]";
            platform::SetLastError(platform::winerr::kSharingViolation);
            return false;
        }
        if (nextFreeName) {
            uint32_t error = 0;
            candidate = MakeUniquePath(path, &error);
            if (error != 0) return false;
        }
        if (FolderRefused(DirectoryOf(candidate))) return false;
        const int err = RenameNoReplace(osInput, platform::ToOsName(candidate.ToString()));
        if (err == 0) {
            // A rename is atomic: its folders are synced once at the end of the step's run.
            SyncDirectoryAtEnd(DirectoryOf(candidate));
            SyncDirectoryAtEnd(DirectoryOf(inputPath_));
            path = candidate;
            return true;
        }
        if (err == ENOENT && !folderMade) {
            folderMade = true;
            MakeFolder(DirectoryOf(candidate));
            continue;
        }
        if (err == EXDEV) {
            // Another file system: a complete, synced copy first, then the input goes.
            if (!bytesHeld_) return RefuseUnheldCopy();
            Path written = candidate;
            if (!ReplaceInputWith(written, bytesRead_)) return false;
            path = written;
            return true;
        }
        platform::SetLastErrorFromErrno(err, platform::IoDirection::Write);
        if (err != EEXIST) return false;
        nextFreeName = true;
    }
    return false;
}

void StepWorkObject::MoveToTarget() {
    platform::SetLastError(0);
    if (MoveInputTo(targetPath_)) {
        Report(mlInfo, mcModule, 2, FileName(), step_ ? step_->GetOkText() : std::string());
        if (step_) step_->IncrementCopied();
        return;
    }
    ReportSystemError(inputPath_.ToString());
    Report(mlWarning, mcModule, 3, FileName(), step_ ? step_->GetFailText() : std::string());
}

void StepWorkObject::WriteTo(const Path& directory) {
    Path path = directory;
    path.SetFileName(FileName());
    platform::SetLastError(0);
    std::string scratch;
    if (!modified_ && !bytesHeld_) {
        RefuseUnheldCopy();
    } else if (WriteBytes(path, ContentBytes(scratch))) {
        Report(mlInfo, mcModule, 2, FileName(), step_ ? step_->GetOkText() : std::string());
        return;
    }
    ReportSystemError(inputPath_.ToString());
    Report(mlWarning, mcModule, 3, FileName(), step_ ? step_->GetFailText() : std::string());
}

bool StepWorkObject::MoveToErrorDir() {
    auto config = engine_->GetClientConfig();
    Path path = config->GetErrorDir();
    path.SetFileName(FileName());
    if (MoveInputTo(path)) {
        if (step_) step_->IncrementFaulty();
        return true;
    }
    Report(mlWarning, mcModule, 3, inputPath_.ToString(), step_ ? step_->GetFailText() : std::string());
    return false;
}

bool StepWorkObject::RefuseNameTooLong() {
    VLOG_ERROR << "[StepWorkObject][" << inputPath_.ToString() << "][name too long for the work tree's hidden names]";
    platform::SetLastError(platform::winerr::kFilenameExceedRange);
    ReportSystemError(inputPath_.ToString());
    if (!MoveToErrorDir()) return false;
    Report(mlWarning, mcModule, 3, FileName(), step_ ? step_->GetFailText() : std::string());
    return true;
}

void StepWorkObject::DeleteInput() {
    if (!DeleteInputFile()) ReportSystemError(inputPath_.ToString());
    Report(mlInfo, mcModule, 2, FileName(), step_ ? step_->GetOkText() : std::string());
    if (step_) step_->IncrementCopied();
}

void StepWorkObject::ReportSystemError(const std::string& pathText) {
    const uint32_t error = platform::GetLastError();
    if (error == 0) return;
    Report(mlError, mcSystem, static_cast<int>(error), pathText, FormatSystemError(static_cast<int>(error)));
}

}  // namespace velnor::zelvik
