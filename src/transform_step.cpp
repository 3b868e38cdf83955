#include "transform_step.h"

#include "client_config.h"
#include "common/exception.h"
#include "log/log.h"
#include "smime_crypto.h"
#include "step_work_object.h"
#include "zelvik.h"
#include "zelvik_logger.h"

namespace velnor::zelvik {

TransformStep::TransformStep(std::shared_ptr<Zelvik> engine)
    : AbstractStep(std::move(engine), moPAnonymizer, CatalogueText(10), CatalogueText(11), CatalogueText(30)) {}

bool TransformStep::init() {
    auto config = GetClientConfig();
    SetSourceDir(config->GetWorkValidDir());
    SetTargetDir(config->GetWorkOutputDir());
    if (DirectoryTextTooShort(GetTargetDir(), 3) || !DirectoryAccessible(GetTargetDir()) ||
        LinkedInWorkTree(GetSourceDir()) || LinkedInWorkTree(GetTargetDir()))
        throw ClientException(mlError, mcModule, moPAnonymizer, 7, "", CatalogueText(34));
    if (!AbstractStep::init()) return false;
    if (!GetEngine()->StartSecureClient()) return false;
    std::vector<std::string> certificates;
    WithCertificates([&] {
        auto cache = config->GetCredentialCache();
        if (!cache) throw common::RuntimeException("TransformStep::init: no credential cache", 0);
        cache->Load(true);
        for (const auto& credential : cache->GetCredentials()) certificates.push_back(credential.first);
    });
    RefuseUnusableCertificates(certificates);
    WithCertificates([&] {
        std::string block;
        SMIMECrypto().Encrypt(certificates, "certificate check", block);  // all of them together
    });
    return true;
}

// Runs work on the trust center's certificates; any failure of it ends the step before a file
// is touched, as a certificate that could not be had.
void TransformStep::WithCertificates(const std::function<void()>& work) {
    try {
        work();
        return;
    } catch (const common::Exception& e) {
        VLOG_ERROR << "[TransformStep::init][" << e.DisplayText() << "]";
    } catch (...) {
    }
    Report(mlDebug, mcModule, 15, "", "can't download certificate for current trust center");
    throw ClientException(mlError, mcModule, moPAnonymizer, 15, "", CatalogueText(12));
}

// Every recipient's certificate must be usable for encryption before any file is touched; a
// refused one is named (its recipient item) with the reason.
void TransformStep::RefuseUnusableCertificates(const std::vector<std::string>& certificates) {
    auto center = GetClientConfig()->GetTrustCenter();
    const std::vector<std::string> items = center ? center->GetRcptItems() : std::vector<std::string>();
    for (size_t i = 0; i < certificates.size(); ++i) {
        const std::string problem = SMIMECrypto::RecipientCertificateProblem(certificates[i]);
        if (problem.empty()) continue;
        // A strict load gives one credential per recipient item, in their order.
        const std::string name = i < items.size() ? items[i] + ".crt" : "";
        VLOG_ERROR << "[TransformStep::init][recipient certificate " << name << " refused: " << problem << "]";
        Report(mlError, mcModule, 15, name, "certificate refused: " + problem);
        throw ClientException(mlError, mcModule, moPAnonymizer, 15, name, CatalogueText(12));
    }
}

void TransformStep::Handle(const std::shared_ptr<StepWorkObject>& workObject) {
    const std::string file = workObject->GetInputPath().GetFileName();
    VLOG_DEBUG << "TransformStep::Handle: " << file << " : enter";
    if (!workObject->Validate()) {
        workObject->MoveToErrorDir();
        Report(mlError, mcModule, 10, file, CatalogueText(21));
        return;
    }
    if (workObject->Transform()) {
        workObject->MoveToTarget();
        VLOG_DEBUG << "TransformStep::Handle: " << file << " : finished";
        return;
    }
    if (workObject->TransformCancelled()) {
        // Nothing wrong with the file: it waits here for the next run.
        VLOG_INFO << "TransformStep::Handle: " << file << " : cancelled, stays for the next run";
        return;
    }
    Report(mlError, mcModule, 15, file, CatalogueText(12));
    workObject->MoveToErrorDir();
}

}  // namespace velnor::zelvik
