#include "send_step.h"

#include "client_config.h"
#include "code_signing.h"
#include "common/exception.h"
#include "common/file.h"
#include "common/utf8_string.h"
#include "dropvault_client.h"
#include "duplicate_log.h"
#include "hin_client.h"
#include "http_client.h"
#include "interrupted_moves.h"
#include "invoice_keys.h"
#include "log/log.h"
#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/last_error.h"
#include "response_store.h"
#include "secret_mask.h"
#include "step_semaphore.h"
#include "step_work_object.h"
#include "update_prompt.h"
#include "version_compare.h"
#include "zelvik.h"
#include "zelvik_logger.h"
#include "zk-client_config.h"

namespace velnor::zelvik {

namespace {

constexpr const char* kProduct = "zelvik";
constexpr const char* kEdition = "dorvan";
constexpr const char* kInstallerName = "qmv-setup.exe";

// Only an invoice with its keys can be told apart from others; without them the guard would take
// every keyless invoice for the first one sent.
bool HasKeys(const SimpleInvoice& invoice) { return !invoice.GetId().empty() && !invoice.GetAmount().empty(); }

}  // namespace

bool IsUpdateOffered(const VersionInfo* record, const std::string& buildId) {
    if (!record || record->url.empty()) return false;
    const auto order = CompareVersions(buildId, record->currentVersion);
    return order && *order < 0;
}

SendStep::SendStep(std::shared_ptr<Zelvik> engine)
    : AbstractStep(engine, moPSender, CatalogueText(14), CatalogueText(29), CatalogueText(30)),
      duplicateLog_(engine->GetDuplicateLog()), dropvaultClient_(engine->GetDropvaultClient()) {}

SendStep::~SendStep() = default;

bool SendStep::init() {
    auto config = GetClientConfig();
    SetSourceDir(config->GetWorkOutputDir());
    const common::Path target = config->GetArchiveDir();
    SetTargetDir(target);
    if (LinkedInWorkTree(GetSourceDir())) throw ClientException(mlError, mcModule, moPSender, 7, "", CatalogueText(34));
    MakeWorkFolder(target, 7, 34);
    // The online configuration may have been loaded just before, with a new client.
    dropvaultClient_ = GetEngine()->GetDropvaultClient();

    if (DirectoryTextTooShort(target, 3) || !DirectoryAccessible(target)) {
        throw ClientException(mlError, mcModule, moPSender, 7, "", CatalogueText(34));
    }
    if (!AbstractStep::init()) return false;
    // A log that could not be read at start-up is read again: its records decide what is sent.
    recordsFailing_ = false;
    sessionLost_ = false;
    duplicateLogReadable_ = duplicateLog_ && duplicateLog_->LoadIfUnread() && duplicateLog_->Refresh();
    if (duplicateLogReadable_) RecoverParkedUploads();
    if (GetEngine()->StartSecureClient()) return true;
    KeepQueueForNextRun();
    return false;
}

void SendStep::KeepQueueForNextRun() {
    // After a Cancel the files not reached stay uncounted.
    if (CancelRequested) return;
    for (const auto& workObject : GetQueue()) KeepForNextRun(workObject->GetInputPath().GetFileName());
}

void SendStep::ReportUnreadableDuplicateLog() {
    const std::string path = GetClientConfig()->GetDuplicateLogPath().ToString();
    VLOG_ERROR << "SendStep::PreHandle: the duplicate log " << path << " cannot be read; nothing is sent";
    if (duplicateLog_) {
        const uint32_t error = platform::WinErrorFromErrno(duplicateLog_->GetReadError(), platform::IoDirection::Read);
        Report(mlError, mcSystem, static_cast<int>(error), path, platform::SystemErrorText(error));
    }
    Report(mlError, mcModule, 17, "", CatalogueText(17));
}

void SendStep::ReportUnwritableDuplicateLog(const std::string& fileName) {
    const std::string path = GetClientConfig()->GetDuplicateLogPath().ToString();
    const int err = duplicateLog_ ? duplicateLog_->GetWriteError() : 0;
    VLOG_ERROR << "SendStep::Handle: " << fileName << " : its record cannot be written to the duplicate log " << path
               << " (errno " << err << "); nothing more is sent";
    if (err != 0) {
        const uint32_t error = platform::WinErrorFromErrno(err, platform::IoDirection::Write);
        Report(mlError, mcSystem, static_cast<int>(error), path, platform::SystemErrorText(error));
    }
    Report(mlError, mcModule, 17, fileName, CatalogueText(17));
    Report(mlWarning, mcModule, 3, fileName, CatalogueText(30));
    IncrementFaulty();
    recordsFailing_ = true;
}

bool SendStep::RecordDurably(const std::shared_ptr<SimpleInvoice>& invoice) {
    if (!duplicateLog_) return false;
    // Held in memory after a failed save: only the save is still to be made.
    return duplicateLog_->IsDuplicate(invoice) ? duplicateLog_->Save() : duplicateLog_->Add(invoice);
}

void SendStep::Archive(StepWorkObject& workObject, const std::string& name) {
    if (GetClientConfig()->GetArchive()) {
        workObject.MoveToTarget();
        VLOG_DEBUG << "SendStep::Handle: " << name << " : archive";
    } else {
        workObject.DeleteInput();
        VLOG_DEBUG << "SendStep::Handle: " << name << " : delete";
    }
}

void SendStep::RecoverParkedUploads() {
    const common::Path source = GetSourceDir();
    for (const std::string& hiddenName : ListParkedUploads(source)) {
        if (recordsFailing_) return;  // the rest waits for a log that can be written
        const std::string unrecordedName = NameOfUnrecordedFile(hiddenName);
        const bool accepted = !unrecordedName.empty();
        const std::string name = accepted ? unrecordedName : NameOfSendingFile(hiddenName);
        common::Path input = source;
        input.SetFileName(hiddenName);
        common::Path target = GetTargetDir();
        target.SetFileName(name);
        auto workObject = std::make_shared<StepWorkObject>(GetEngine(), shared_from_this(), input, target);
        workObject->SetReportedName(name);
        try {
            std::shared_ptr<SimpleInvoice> invoice;
            if (workObject->Init()) invoice = workObject->ExtractInvoice();
            if (workObject->ExtractionCancelled()) {
                // Its keys are unknown for now: it stays parked for the next run, as the rest.
                VLOG_INFO << "SendStep::RecoverParkedUploads: " << name << " : cancelled, stays parked";
                return;
            }
            const bool keyed = invoice && HasKeys(*invoice);
            if (keyed && (accepted || (duplicateLog_ && duplicateLog_->IsDuplicate(invoice)))) {
                // Accepted by the trust center: it moves on once its record is on disk.
                if (!RecordDurably(invoice)) {
                    ReportUnwritableDuplicateLog(name);
                    continue;  // stays parked
                }
                VLOG_WARN << "SendStep::RecoverParkedUploads: " << name << " : sent by an earlier run, now archived";
                Archive(*workObject, name);
                continue;
            }
            // Cut off during its upload (or its keys unknown): the trust center may hold it
            // already, so it is not sent again without the user's decision.
            VLOG_WARN << "SendStep::RecoverParkedUploads: " << name
                      << " : an earlier run ended during its upload; it may have reached the trust center";
            Report(mlError, mcModule, 17, name, CatalogueText(17));
            MoveToErrorFolder(*workObject);
        } catch (const common::FileException& error) {
            VLOG_ERROR << "SendStep::RecoverParkedUploads: " << name << " : " << error.DisplayText();
        } catch (const common::RuntimeException& error) {
            VLOG_ERROR << "SendStep::RecoverParkedUploads: " << name << " : " << error.DisplayText();
        }
    }
}

bool SendStep::PreHandle() {
    // Cancelled meanwhile: the loop stops at its first file, and no call is made.
    if (CancelRequested) return true;
    // Without the records of the invoices sent, any file could be one sent already: all of them
    // stay for the next run.
    if (!duplicateLogReadable_) {
        ReportUnreadableDuplicateLog();
        KeepQueueForNextRun();
        return false;
    }
    // A record that could not be written (reported): nothing is sent before the log can take it.
    if (!recordsFailing_ && Connect()) return true;
    // A Cancel during the connect: the loop reports it at its first file.
    if (CancelRequested) return true;
    KeepQueueForNextRun();
    return false;
}

bool SendStep::HoldsSession() {
    if (sessionLost_) return false;
    if (dropvaultClient_ && dropvaultClient_->IsConnected()) return true;
    // Dropped after a refused upload: a new one first. One that cannot be opened ends the uploads
    // of this run.
    if (Connect()) return true;
    sessionLost_ = true;
    return false;
}

bool SendStep::Connect() {
    try {
        if (!dropvaultClient_ || !dropvaultClient_->IsConnected()) {
            if (!dropvaultClient_ || !dropvaultClient_->Connect(kProduct, kEdition)) {
                throw common::RuntimeException("connection failed", 0);
            }
        }
        return true;
    } catch (const common::RuntimeException& error) {
        VLOG_ERROR << "SendStep::PreHandle: " << error.DisplayText();
    } catch (...) {
        VLOG_ERROR << "SendStep::PreHandle: create connection failed";
    }
    Report(mlError, mcModule, 16, "", CatalogueText(16));
    return false;
}

void SendStep::Handle(const std::shared_ptr<StepWorkObject>& workObject) {
    const std::string f = workObject->GetInputPath().GetFileName();
    VLOG_DEBUG << "SendStep::Handle: " << f << " : enter";

    std::string rcpt;
    auto center = GetClientConfig()->GetTrustCenter();
    if (!center || !workObject->isTransformedForTrustCenter(center, rcpt)) {
        Report(mlError, mcModule, 22, f, CatalogueText(25));
        MoveToErrorFolder(*workObject);
        return;
    }

    if (recordsFailing_) {
        // The record of an earlier file could not be written: this one waits for the next run.
        KeepForNextRun(f);
        return;
    }
    bool parked = false;
    bool writing = false;
    bool uploaded = false;
    try {
        // What another server on this work folder sent meanwhile counts too.
        if (!duplicateLog_ || !duplicateLog_->Refresh()) {
            ReportUnreadableDuplicateLog();
            KeepForNextRun(f);
            return;
        }
        // An invoice recorded as sent is never uploaded again, also when an earlier run ended
        // between its upload and its archive.
        auto invoice = workObject->ExtractInvoice();
        if (workObject->ExtractionCancelled()) {
            // Without its keys it is neither sent nor archived: it waits for the next run.
            VLOG_INFO << "SendStep::Handle: " << f << " : cancelled, stays for the next run";
            return;
        }
        if (invoice && HasKeys(*invoice) && duplicateLog_ && duplicateLog_->IsDuplicate(invoice)) {
            VLOG_DEBUG << "SendStep::Handle: " << f << " : already sent: " << invoice->ToString();
            Report(mlError, mcModule, 12, f, CatalogueText(23));
            MoveToErrorFolder(*workObject);
            return;
        }
        if (!FitsParkedNames(f)) {
            // Never uploaded; one the error folder cannot take stays, counted as not sent.
            if (!workObject->RefuseNameTooLong()) IncrementFaulty();
            return;
        }
        // No call to the trust center after a Cancel, and no upload after one that came during
        // the connect.
        if (WaitsForCancel(f)) return;
        const bool held = HoldsSession();
        if (WaitsForCancel(f)) return;
        if (!held) {
            KeepForNextRun(f);
            return;
        }

        // Parked under a name no run collects while it is uploaded: a run cut off before it is
        // recorded as sent leaves it there, and the next run does not send it blindly again.
        if (!workObject->ParkInput(SendingFileName(f))) {
            workObject->ReportSystemError(workObject->GetInputPath().ToString());
            KeepForNextRun(f);
            return;
        }
        parked = true;
        std::vector<std::shared_ptr<LogMessage>> messages;
        const std::string text = workObject->GetText();
        writing = true;
        if (dropvaultClient_) messages = dropvaultClient_->Write(text);
        if (messages.empty()) {
            Report(mlError, mcModule, 17, f, CatalogueText(17));
            if (MayHaveArrived(writing)) {
                HoldBack(*workObject, f);
                return;
            }
            UnparkOrKeep(*workObject);
            KeepForNextRun(f);
            return;
        }
        uploaded = true;
        for (const auto& message : messages) GetLogger()->Log(message);
        if (dropvaultClient_->HasWriteError()) {
            Report(mlError, mcModule, 17, f, CatalogueText(17));
            MoveToErrorFolder(*workObject);
            return;
        }

        // Recorded on disk before the file moves: a run cut off now does not send it a second
        // time. Without its record it stays parked as accepted, for a later run to record.
        if (invoice) {
            VLOG_DEBUG << "SendStep::Handle: " << f << " : SimpleInvoice: " << invoice->ToString();
            if (!duplicateLog_ || !duplicateLog_->Add(invoice)) {
                if (!workObject->ParkInput(UnrecordedFileName(f)))
                    VLOG_ERROR << "SendStep::Handle: " << f << " : stays parked as an upload of unknown outcome";
                ReportUnwritableDuplicateLog(f);
                return;
            }
        }
        Archive(*workObject, f);
        VLOG_DEBUG << "SendStep::Handle: " << f << " : finished";
    } catch (const common::RuntimeException& error) {
        VLOG_ERROR << "SendStep::Handle: " << f << " : " << error.DisplayText();
        Report(mlError, mcModule, 17, f, CatalogueText(17));
        // Not sent (a refused upload, a broken answer, a failure before the upload): held back
        // when it may have arrived, else it waits; counted either way.
        if (!uploaded) {
            if (parked && MayHaveArrived(writing)) {
                HoldBack(*workObject, f);
            } else {
                if (parked) UnparkOrKeep(*workObject);
                KeepForNextRun(f);
            }
        }
    } catch (...) {
        // Ends the run; an upload that cannot have arrived waits under its own name.
        if (parked && !uploaded) {
            if (MayHaveArrived(writing)) {
                Report(mlError, mcModule, 17, f, CatalogueText(17));
                HoldBack(*workObject, f);
            } else {
                UnparkOrKeep(*workObject);
                KeepForNextRun(f);
            }
        }
        throw;
    }
}

bool SendStep::WaitsForCancel(const std::string& name) const {
    if (!CancelRequested) return false;
    VLOG_INFO << "SendStep::Handle: " << name << " : cancelled before its upload, stays for the next run";
    return true;
}

bool SendStep::MayHaveArrived(bool begun) const {
    return begun && dropvaultClient_ && dropvaultClient_->UploadMayHaveArrived();
}

void SendStep::HoldBack(StepWorkObject& workObject, const std::string& name) {
    VLOG_WARN << "SendStep::Handle: " << name
              << " : no whole answer to its upload; it may have reached the trust center and is not sent again";
    MoveToErrorFolder(workObject);
}

void SendStep::MoveToErrorFolder(StepWorkObject& workObject) {
    if (!workObject.MoveToErrorDir()) IncrementFaulty();
}

void SendStep::KeptUnread(const StepWorkObject&) { IncrementFaulty(); }

void SendStep::KeepForNextRun(const std::string& name) {
    Report(mlWarning, mcModule, 3, name, CatalogueText(30));
    IncrementFaulty();
}

void SendStep::UnparkOrKeep(StepWorkObject& workObject) {
    if (workObject.UnparkInput()) return;
    // Still parked: the next run holds it back as possibly sent, which loses nothing.
    VLOG_ERROR << "SendStep::Handle: " << workObject.GetInputPath().ToString() << " : cannot take its name back";
}

void SendStep::ReportDownload(int level, int msgClass, int code, const std::string& fileName,
                              const std::string& text) const {
    GetLogger()->Log(level, msgClass, moPDownloader, code, fileName, text);
}

bool SendStep::StopsForCancel() {
    if (!CancelRequested) return false;
    // No further call to a trust center that may hang: the session is dropped here, so that the
    // next pass opens a new one.
    if (dropvaultClient_) dropvaultClient_->DropSession();
    VLOG_INFO << "SendStep::Cleanup: cancelled; no response download, version check or session close";
    return true;
}

void SendStep::Cleanup() {
    if (StopsForCancel() || SingleFileMode) return;
    const std::string filter = GetClientConfig()->GetZsrDownFilter();
    if (!filter.empty()) DownloadResponses(filter);
    if (StopsForCancel()) return;
    CheckVersion();
    if (StopsForCancel()) return;
    CloseSession();
}

void SendStep::CloseSession() {
    if (!dropvaultClient_) return;
    // A close the trust center refuses (a session it forgot, an answer that is no XML-RPC) is no
    // failure of the step: what it sent stays counted. The client has let the session go, so the
    // next run opens a new one.
    try {
        dropvaultClient_->Close();
    } catch (const common::Exception& error) {
        VLOG_ERROR << "SendStep::Cleanup: closing the session failed: " << error.DisplayText();
    } catch (const std::exception& error) {
        VLOG_ERROR << "SendStep::Cleanup: closing the session failed: " << error.what();
    } catch (...) {
        VLOG_ERROR << "SendStep::Cleanup: closing the session failed";
    }
}

void SendStep::DownloadResponses(const std::string& filter) {
    try {
        Connect();
        if (CancelRequested) return;
        if (!dropvaultClient_) throw common::RuntimeException("no trust-center client", 0);
        auto names = dropvaultClient_->EnumResponses(kProduct, kEdition, filter);
        if (!names || names->empty()) return;
        ReportDownload(mlInfo, mcModule, 0, "", CatalogueText(51));
        const int count = static_cast<int>(names->size());
        ReportDownload(mlInfo, mcCount, count, "", FormatCatalogueText(127, 9, count));

        common::Path directory = GetClientConfig()->GetWorkDir();
        directory.PushDirectory("responses");
        for (const std::string& name : *names) {
            if (CancelRequested) {
                ReportDownload(mlWarning, mcModule, 5, "", CatalogueText(32));
                break;
            }
            VLOG_DEBUG << "SendStep::Cleanup: store responses in " << directory.ToString() << "\n";
            const std::string fileName = ResponseFileName(name);
            if (fileName.empty()) {
                VLOG_ERROR << "SendStep::Cleanup: refused response name '" << name << "'";
                ReportDownload(mlWarning, mcModule, 3, name, CatalogueText(53));
                continue;
            }
            ReportDownload(mlDebug, mcModule, 0, fileName, "Download for file started");
            const std::string text = dropvaultClient_->ReadResponse(kProduct, kEdition, name, false);
            // Cancelled during the read: neither stored nor acknowledged, the trust center offers
            // it again. Past this point a response is stored and acknowledged whole, also when a
            // Cancel comes meanwhile (the acknowledgement is the one call after it): a response
            // stored and not acknowledged would be stored a second time by the next run.
            if (CancelRequested) {
                VLOG_INFO << "SendStep::Cleanup: " << fileName << " : cancelled after its read; not stored";
                ReportDownload(mlWarning, mcModule, 5, "", CatalogueText(32));
                break;
            }
            std::string written;
            // Acknowledged only once the text is stored whole: else it waits for the next run.
            if (!text.empty() && StoreResponse(directory, fileName, text, &written, GetClientConfig()->GetWorkDir())) {
                dropvaultClient_->ReadResponse(kProduct, kEdition, name, true);
                ReportDownload(mlInfo, mcModule, 2, written, CatalogueText(52));
            } else {
                ReportDownload(mlWarning, mcModule, 3, fileName, CatalogueText(53));
            }
        }
        ReportDownload(mlInfo, mcModule, 1, "", CatalogueText(54));
    } catch (const common::RuntimeException& error) {
        VLOG_ERROR << "SendStep::Cleanup: call replyvault failed: " << error.DisplayText();
        ReportDownload(mlError, mcModule, 0, "", CatalogueText(53));
    } catch (...) {
        VLOG_ERROR << "SendStep::Cleanup: call replyvault failed";
        ReportDownload(mlError, mcModule, 0, "", CatalogueText(53));
    }
}

void SendStep::CheckVersion() {
    if (!dropvaultClient_) return;
    auto engine = GetEngine();
    try {
        auto record = dropvaultClient_->QueryNewVersion(GetBuildId(), engine->GetLanguage());
        if (!IsUpdateOffered(record.get(), GetBuildId())) return;
        engine->SetUpdateAvailable(true);
        engine->SetUpdateMsg(record->info);
        if (!engine->GetAutoUpdate()) return;

        const std::string text = common::Utf8String::Utf8ToLatin1(CatalogueText(2) + "\r\n\r\n" + record->info);
        const std::string caption = common::Utf8String::Utf8ToLatin1(CatalogueText(1));
        if (!GetUpdatePrompt()->AskYesNo(text, caption)) return;
        InstallUpdate(*record);
    } catch (const common::RuntimeException& error) {
        VLOG_ERROR << "[SendStep::Cleanup][CheckVersion failed][" << error.DisplayText() << "]";
    } catch (...) {
        VLOG_ERROR << "[SendStep::Cleanup][CheckVersion failed][unknow exception]";
    }
}

void SendStep::InstallUpdate(const VersionInfo& record) {
    auto security = GetSecurityClient();
    HttpClient client(security ? security->GetProxyHost() : std::string(),
                      security ? security->GetProxyPort() : uint16_t{0});
    VLOGF(log::kDebug, "[SendStep::CheckVersion][download update=%s]", MaskUrlPasswords(record.url).c_str());
    const int status = client.Get(record.url);
    if (status < 200 || status > 299) return;

    common::Path path = GetClientConfig()->GetWorkDir();
    path.SetFileName(kInstallerName);
    const std::string name = path.ToString();
    if (!platform::ReplaceFileAtomically(platform::ToOsName(name), client.GetBody(), platform::kPrivateFileMode, false)) {
        VLOG_ERROR << "[SendStep::CheckVersion][could not save " << name << "]";
        return;
    }
    std::string reason;
    if (!GetCodeSigningCheck()->Verify(name, &reason)) {
        VLOG_ERROR << "[SendStep::CheckVersion][signature check failed, not started][" << reason << "]";
        return;
    }
    if (!GetInstallerStarter()->Start(name)) {
        VLOG_ERROR << "[SendStep::CheckVersion][installer not started][" << name << "]";
    }
}

}  // namespace velnor::zelvik
