/*
 * Moves each fetched response file from the responses folder under the work directory into the
 * configured output directory. When archiving is on, it first writes a copy into the responses
 * archive directory. init checks these directories before any file is handled. Handle then treats
 * one work object at a time.
 */
#include "write_step.h"

#include "client_config.h"
#include "common/file.h"
#include "log/log.h"
#include "step_work_object.h"
#include "zelvik_logger.h"

namespace velnor::zelvik {

WriteStep::WriteStep(std::shared_ptr<Zelvik> engine)
    : AbstractStep(std::move(engine), moPWriter, CatalogueText(26), CatalogueText(29), CatalogueText(30)) {}

// The source and target are set before the checks because the checks read them back through
// GetSourceDir and GetTargetDir. A failed check throws a ClientException with code 23 for the
// source directory, or code 7 for the target or archive directory.
bool WriteStep::init() {
    auto config = GetClientConfig();
    common::Path responses = config->GetWorkDir();
    responses.PushDirectory("responses");
    SetSourceDir(responses);
    SetTargetDir(config->GetOutputDir());
    if (DirectoryTextTooShort(GetSourceDir(), 2))
        throw ClientException(mlError, mcModule, moPWriter, 23, "", CatalogueText(49));
    if (!DirectoryAccessible(GetSourceDir()) || LinkedInWorkTree(GetSourceDir()))
        throw ClientException(mlError, mcModule, moPWriter, 23, "", CatalogueText(50));
    if (DirectoryTextTooShort(GetTargetDir(), 3) || !DirectoryAccessible(GetTargetDir()))
        throw ClientException(mlError, mcModule, moPWriter, 7, "", CatalogueText(34));
    // The archive directory is checked only when archiving is enabled, and it fails with the same
    // error as the target.
    if (config->GetArchive() && LinkedInWorkTree(config->GetResponsesArchiveDir()))
        throw ClientException(mlError, mcModule, moPWriter, 7, "", CatalogueText(34));
    // The base init runs only after every check has passed, so a rejected directory stops the step
    // before it starts.
    return AbstractStep::init();
}

void WriteStep::Handle(const std::shared_ptr<StepWorkObject>& workObject) {
    const std::string file = workObject->GetInputPath().GetFileName();
    VLOG_DEBUG << "WriteStep::Handle: " << file << " : enter";
    auto config = GetClientConfig();
    // The archive directories are created below the work directory before WriteTo puts the copy
    // there. The copy is written before MoveToTarget, from the same work object.
    if (config->GetArchive()) {
        const common::Path archive = config->GetResponsesArchiveDir();
        common::File(archive).CreateDirectoriesBelow(config->GetWorkDir());
        workObject->WriteTo(archive);
        VLOG_DEBUG << "WriteStep::Handle: " << file << " : archive";
    }
    workObject->MoveToTarget();
    VLOG_DEBUG << "WriteStep::Handle: " << file << " : finished";
}

}  // namespace velnor::zelvik
