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
    if (DirectoryTextTooShort(GetTargetDir(), 3) || !DirectoryAccessible(GetTargetDir()))
        throw ClientException(mlError, mcModule, moPAnonymizer, 7, "", CatalogueText(34));
    if (!AbstractStep::init()) return false;
    if (!GetEngine()->StartSecureClient()) return false;
    try {
        auto cache = config->GetCredentialCache();
        if (!cache) throw common::RuntimeException("TransformStep::init: no credential cache", 0);
        cache->Load(true);
        // Every recipient's certificate must be usable for encryption before any file is touched.
        std::vector<std::string> certificates;
        for (const auto& credential : cache->GetCredentials()) certificates.push_back(credential.first);
        std::string block;
        SMIMECrypto().Encrypt(certificates, "certificate check", block);
    } catch (const common::Exception& e) {
        VLOG_ERROR << "[TransformStep::init][" << e.DisplayText() << "]";
        Report(mlDebug, mcModule, 15, "", "can't download certificate for current trust center");
        throw ClientException(mlError, mcModule, moPAnonymizer, 15, "", CatalogueText(12));
    } catch (...) {
        Report(mlDebug, mcModule, 15, "", "can't download certificate for current trust center");
        throw ClientException(mlError, mcModule, moPAnonymizer, 15, "", CatalogueText(12));
    }
    return true;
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
