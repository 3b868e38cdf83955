#include "read_step.h"

#include "client_config.h"
#include "interrupted_moves.h"
#include "log/log.h"
#include "step_work_object.h"
#include "zelvik_logger.h"

namespace velnor::zelvik {

ReadStep::ReadStep(std::shared_ptr<Zelvik> engine)
    : AbstractStep(std::move(engine), moPReader, CatalogueText(18), CatalogueText(29), CatalogueText(30)) {
    SetFileSizeLimit(kMaxInvoiceFileSize);  // files as they arrive in the input folder
}

bool ReadStep::init() {
    auto config = GetClientConfig();
    SetSourceDir(config->GetInputDir());
    SetTargetDir(config->GetWorkInputDir());
    if (DirectoryTextTooShort(GetSourceDir(), 2) || !DirectoryAccessible(GetSourceDir()))
        throw ClientException(mlError, mcModule, moPReader, 6, "", CatalogueText(33));
    if (DirectoryTextTooShort(GetTargetDir(), 3))
        throw ClientException(mlError, mcModule, moPReader, 7, "", CatalogueText(34));
    if (!DirectoryAccessible(GetTargetDir()) || LinkedInWorkTree(GetTargetDir()))
        throw ClientException(mlError, mcModule, moPReader, 7, "", CatalogueText(46));
    return AbstractStep::init();
}

void ReadStep::Handle(const std::shared_ptr<StepWorkObject>& workObject) {
    const std::string file = workObject->GetInputPath().GetFileName();
    VLOG_DEBUG << "ReadStep::Handle: " << file << " : enter";
    if (!workObject->GetDocument()) return;
    if (!FitsParkedNames(file)) {
        // The send step could not keep it under its hidden names while it is uploaded, so it is
        // refused here. Not moved: the move reported it, and it stays in the invoice directory.
        workObject->RefuseNameTooLong();
        return;
    }
    workObject->MoveToTarget();
    VLOG_DEBUG << "ReadStep::Handle: " << file << " : finished";
}

}  // namespace velnor::zelvik
