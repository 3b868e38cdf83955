/*
 * Moves invoices from work/input to work/valid. PreHandle first fetches the trust center's
 * minimum-version record; when it fails, it returns false and no file is handled. Handle then
 * validates the file, extracts its keys, and checks three things in turn: the version gate, the
 * presence of an id and an amount, and the duplicate log. A file that fails one of these checks
 * goes to the error folder with its own code. The version gate compares dates and versions with
 * CompareNumberParts.
 */
#include "valid_step.h"

#include <vector>

#include "client_config.h"
#include "common/exception.h"
#include "dropvault_client.h"
#include "duplicate_log.h"
#include "invoice_keys.h"
#include "log/log.h"
#include "step_work_object.h"
#include "zelvik.h"
#include "zelvik_logger.h"
#include "zk-client_config.h"

namespace velnor::zelvik {

namespace {

// The runs of digits of a text, each without its leading zeros.
std::vector<std::string> NumberParts(const std::string& text) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        // Leading zeros are skipped, but the run's last digit is kept, so "000" gives "0" and
        // "010" gives "10"; "v2.010-03" gives "2", "10", "3".
        size_t first = i;
        while (first + 1 < end && text[first] == '0') ++first;
        parts.push_back(text.substr(first, end - first));
        i = end;
    }
    return parts;
}

// The parts have no leading zeros, so the longer part is the larger number ("9" < "10"). Parts of
// equal length compare as text, digit by digit, with no conversion that could overflow.
int CompareNumber(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

int CompareNumberParts(const std::string& a, const std::string& b) {
    const auto left = NumberParts(a);
    const auto right = NumberParts(b);
    // A side with fewer parts counts its missing ones as 0, so "1.2" equals "1.2.0" and is below
    // "1.2.1".
    for (size_t i = 0; i < left.size() || i < right.size(); ++i) {
        const int order = CompareNumber(i < left.size() ? left[i] : "0", i < right.size() ? right[i] : "0");
        if (order != 0) return order;
    }
    return 0;
}

ValidationStep::ValidationStep(std::shared_ptr<Zelvik> engine)
    : AbstractStep(std::move(engine), moPChecker, CatalogueText(19), CatalogueText(29), CatalogueText(30)) {
    duplicateLog_ = GetEngine()->GetDuplicateLog();
    dropvaultClient_ = GetEngine()->GetDropvaultClient();
}

ValidationStep::~ValidationStep() = default;

bool ValidationStep::init() {
    auto config = GetClientConfig();
    SetSourceDir(config->GetWorkInputDir());
    SetTargetDir(config->GetWorkValidDir());
    // The online configuration loaded just before makes a new trust-center client.
    dropvaultClient_ = GetEngine()->GetDropvaultClient();
    if (DirectoryTextTooShort(GetTargetDir(), 3) || !DirectoryAccessible(GetSourceDir()) ||
        LinkedInWorkTree(GetSourceDir()) || LinkedInWorkTree(GetTargetDir()))
        throw ClientException(mlError, mcModule, moPChecker, 7, "", CatalogueText(34));
    if (!AbstractStep::init()) return false;
    return GetEngine()->StartSecureClient();
}

bool ValidationStep::PreHandle() {
    VLOG_DEBUG << "ValidationStep::PreHandle";
    try {
        // A missing client is reported the same way as a failed query.
        if (!dropvaultClient_) throw common::RuntimeException("no trust-center client", 0);
        minVersion_ = dropvaultClient_->QueryMinVersion();
    } catch (const common::Exception& e) {
        Report(mlError, mcModule, 16, "", CatalogueText(16));
        VLOG_ERROR << "[ValidationStep::PreHandle][Exception: " << e.DisplayText() << "]";
        return false;
    } catch (...) {
        Report(mlError, mcModule, 16, "", CatalogueText(16));
        VLOG_ERROR << "[ValidationStep::PreHandle][Exception: Unknown]";
        return false;
    }
    if (!minVersion_) {
        // Without the trust center's answer no invoice can be checked; they wait in work/input.
        Report(mlError, mcModule, 16, "", CatalogueText(16));
        VLOG_ERROR << "[ValidationStep::PreHandle][no minimum-version record]";
        return false;
    }
    return true;
}

void ValidationStep::Handle(const std::shared_ptr<StepWorkObject>& workObject) {
    const std::string file = workObject->GetInputPath().GetFileName();
    VLOG_DEBUG << "ValidationStep::Handle: " << file << " : enter";

    if (!workObject->Validate()) {
        workObject->MoveToErrorDir();
        Report(mlError, mcModule, 10, file, CatalogueText(21));
        return;
    }

    auto invoice = workObject->ExtractInvoice();
    // Checked before the invoice itself, so a cancelled extraction neither reports an error nor
    // moves the file.
    if (workObject->ExtractionCancelled()) {
        // Nothing wrong with the file: it waits here for the next run.
        VLOG_INFO << "ValidationStep::Handle: " << file << " : cancelled, stays for the next run";
        return;
    }
    if (invoice) {
        VLOG_INFO << "ValidationStep::Handle: " << file << ": " << invoice->ToString();
        // An invoice without keys skips the gate and is refused below.
        const std::string minDate = minVersion_ ? minVersion_->minDate : std::string();
        const std::string minVer = minVersion_ ? minVersion_->minVer : std::string();
        const std::string dateEnd = invoice->GetDateEnd();
        // Refused (25) only when all three texts are present, the invoice ends after minDate, and
        // minVer is above this program's version. For example, minDate 2024.01.01, dateEnd
        // 2024.03.31 and minVer 3.2 against 3.1.9: the second parts compare 2 > 1, so the file is
        // refused.
        if (!minDate.empty() && !minVer.empty() && !dateEnd.empty() && CompareNumberParts(minDate, dateEnd) < 0 &&
            CompareNumberParts(minVer, GetVersion()) > 0) {
            Report(mlError, mcModule, 25, file, CatalogueText(56));
            workObject->MoveToErrorDir();
            return;
        }
    }

    if (!invoice || invoice->GetId().empty() || invoice->GetAmount().empty()) {
        Report(mlError, mcModule, 11, file, CatalogueText(22));
        workObject->MoveToErrorDir();
        return;
    }

    // Without a duplicate log from the engine, no duplicate check is made.
    if (duplicateLog_ && duplicateLog_->IsDuplicate(invoice)) {
        Report(mlError, mcModule, 12, file, CatalogueText(23));
        workObject->MoveToErrorDir();
        return;
    }

    workObject->MoveToTarget();
    VLOG_DEBUG << "ValidationStep::Handle: " << file << " : finished";
}

}  // namespace velnor::zelvik
