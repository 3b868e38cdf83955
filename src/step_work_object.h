#pragma once
// One invoice file during one step run: its text and parsed document, the rule that applies to
// it, and the operations that validate, transform and finally place it (passed on, copied,
// deleted or moved to the error directory), each reported as an engine message.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <libxml/xmlerror.h>
#include <sys/types.h>

#include "common/path.h"

namespace velnor::zelvik {

class Zelvik;
class AbstractStep;
class XmlDoc;
class Rule;
class SimpleInvoice;
class CenterInfo;

// What identifies the contents of a file on disk: device, inode, size and change time.
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modified = 0;
    bool known = false;
    bool operator==(const FileStamp&) const = default;
};

// The largest invoice file taken from the input folder; a larger one is refused (the file-too-large
// error) and goes to the error folder unread.
inline constexpr int64_t kMaxInvoiceFileSize = 64 * 1024 * 1024;
// The largest text a transformation may make of a file, and so the largest file the steps after
// the first read from the work tree: room for the encrypted form of an invoice at
// kMaxInvoiceFileSize (base64 of the enveloped data, about 1.37 times the invoice). A result
// growing beyond it fails its file at the transform step as soon as its text passes it.
inline constexpr int64_t kMaxTransformResultSize = 128 * 1024 * 1024;

class StepWorkObject {
public:
    StepWorkObject(std::shared_ptr<Zelvik> engine, std::shared_ptr<AbstractStep> step, const common::Path& inputPath,
                   const common::Path& targetPath);
    virtual ~StepWorkObject();
    StepWorkObject(const StepWorkObject&) = delete;
    StepWorkObject& operator=(const StepWorkObject&) = delete;

    // Reads and parses the file and selects its rule; false when no rule matches. A file that
    // cannot be read throws a FileException whose code is the system error (the file-too-large
    // error for one above the step's file size limit, kMaxInvoiceFileSize without a step).
    bool Init();
    // True when every validator of the rule accepts the parsed document.
    bool Validate();
    static void OnValidationError(void* context, xmlErrorPtr error);
    // Applies the rule's transformers in order; true only when every one gave a document whose
    // text stays within kMaxTransformResultSize. On a failure the document and text stay as they
    // were before the chain.
    bool Transform();
    // Whether the last Transform gave up because the request was cancelled (the file itself may
    // be sound).
    bool TransformCancelled() const { return transformCancelled_; }
    // The keys of the duplicate check; empty without them.
    std::shared_ptr<SimpleInvoice> ExtractInvoice();
    // Whether the last ExtractInvoice gave no keys because the request was cancelled: the file
    // may be sound, and stays where it is for the next run.
    bool ExtractionCancelled() const { return extractionCancelled_; }
    bool isTransformedForTrustCenter(const std::shared_ptr<CenterInfo>& center, std::string& rcpt);

    // Placing operations; each reports its outcome.
    void MoveToTarget();
    void WriteTo(const common::Path& directory);
    // True when the file is in the error folder (counted faulty); else the failure is reported.
    bool MoveToErrorDir();
    // A name too long for the send step's hidden names: reported as a name too long (206) with
    // its path, and into the error folder as MoveToErrorDir, with the fail text once there.
    bool RefuseNameTooLong();
    void DeleteInput();

    // Renames the input to hiddenName in its folder (never over another file); the reported name
    // stays. False, with the last error set, when it could not, and for a name too long for the
    // hidden names of an upload (FitsParkedNames).
    // UnparkInput gives it back its own name (or the first free one derived from it).
    bool ParkInput(const std::string& hiddenName);
    bool UnparkInput();
    // The input's name as the system spells it cannot be held in the code page: Init refuses the
    // file with the invalid-name error, and nothing touches whatever the shown name may name.
    void RefuseName() { nameRefused_ = true; }
    // The name reports and the error folder use; the input's own file name unless set.
    void SetReportedName(const std::string& name) { fileName_ = name; }

    // Writes text (LF as CR LF) to a new file at a free name derived from path, which is updated to
    // the name used. The file is complete and synced under a temporary name before it appears.
    bool WriteFile(common::Path& path, const std::string& text);
    void ReportSystemError(const std::string& pathText);

    std::string GetText() const { return text_; }
    std::shared_ptr<XmlDoc> GetDocument() const { return document_; }
    std::shared_ptr<SimpleInvoice> GetInvoice() const { return invoice_; }
    common::Path GetInputPath() const { return inputPath_; }
    common::Path GetTargetPath() const { return targetPath_; }
    std::string GetRuleName() const;
    std::shared_ptr<Rule> GetRule() const { return rule_; }
    bool IsValid() const { return valid_; }
    void SetText(std::string text);
    void SetDocument(const std::shared_ptr<XmlDoc>& document);
    bool SelectRule();

    // The writes of file contents go through this function (tests inject a full disk).
    using WriteFunction = std::function<ssize_t(int fd, const void* data, size_t size)>;
    static void SetWriteFunctionForTesting(WriteFunction function);

private:
    const std::string& FileName() const { return fileName_; }
    void Report(int level, int msgClass, int code, const std::string& fileName, const std::string& text) const;
    // The bytes a placing operation stores: the file as read while the text is unchanged, else
    // the current text in text mode (made in scratch; the bytes as read are let go then).
    const std::string& ContentBytes(std::string& scratch);
    // Moves the input file to a free name derived from path: a rename where both lie on one file
    // system, else a complete, synced copy followed by the deletion of the input.
    bool MoveInputTo(common::Path& path);
    bool WriteBytes(common::Path& path, const std::string& bytes);
    // The bytes written and synced as the hidden part of tag in directory; osPart its OS name.
    bool WritePart(const common::Path& directory, const std::string& bytes, const std::string& tag,
                   std::string& osPart);
    common::Path WorkDir() const;
    // True (the last error set) when the folder lies in the work tree behind a link: nothing is
    // written there.
    bool FolderRefused(const common::Path& directory) const;
    // A missing target folder with its parents; in the work tree every name refuses a link.
    void MakeFolder(const common::Path& directory) const;
    // Gives the part the first free name derived from path, which is updated to it.
    bool PublishPart(const std::string& osPart, common::Path& path);
    // Replaces the input by a new file of bytes at the first free name derived from path, in a way
    // a later run can finish or undo when this process ends half-way (see interrupted_moves.h).
    bool ReplaceInputWith(common::Path& path, const std::string& bytes);
    bool DeleteInputFile();
    // The folder's sync left to the end of the step's run (at once without a step).
    void SyncDirectoryAtEnd(const common::Path& directory);
    // A file that was not read (too large) cannot be copied: fails with the file-too-large error.
    bool RefuseUnheldCopy();

    std::shared_ptr<XmlDoc> document_;
    std::string text_;
    std::shared_ptr<Zelvik> engine_;
    std::shared_ptr<AbstractStep> step_;
    common::Path inputPath_;
    common::Path targetPath_;
    std::string fileName_;
    bool valid_ = false;
    std::shared_ptr<Rule> rule_;
    std::shared_ptr<SimpleInvoice> invoice_;
    std::string bytesRead_;
    bool bytesHeld_ = false;  // bytesRead_ holds the whole file (it was not refused as too large)
    bool nameRefused_ = false;
    FileStamp readStamp_;
    bool modified_ = false;
    bool transformCancelled_ = false;
    bool extractionCancelled_ = false;
};

// The path itself when nothing exists there, else the first free base.N.extension, N counted
// from 1. Any failure of the test other than a missing file stops the search: error then holds
// the system error and the path returned is not free.
common::Path MakeUniquePath(const common::Path& path, uint32_t* error = nullptr);

}  // namespace velnor::zelvik
