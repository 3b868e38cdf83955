// Engine start-up and the choice of trust center.
#include <libxml/parser.h>
#include <sys/stat.h>

#include <cerrno>

#include <sstream>
#include <vector>

#include "client_config.h"
#include "common/exception.h"
#include "common/file.h"
#include "dropvault_client.h"
#include "duplicate_log.h"
#include "log/log.h"
#include "message_catalogue.h"
#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/user_session.h"
#include "secret_mask.h"
#include "step_semaphore.h"
#include "xslt_function.h"
#include "zelvik.h"
#include "zelvik_logger.h"

namespace velnor::zelvik {

using common::Path;

namespace {
// Each directory is created with CreateDirectoriesBelow, bounded by the work directory. The first
// common::Exception ends the loop, so the directories after the failing one are not attempted. The
// error is only logged, and Init goes on.
void CreateWorkingDirectories(ClientConfig& config) {
    Path responses = config.GetWorkDir();
    responses.PushDirectory("responses");
    const std::vector<Path> directories = {config.GetInputDir(),     config.GetOutputDir(),
                                           config.GetWorkInputDir(), config.GetWorkValidDir(),
                                           config.GetWorkOutputDir(), config.GetErrorDir(),
                                           responses};
    // Holds the directory being created, so the catch block can name the one that failed.
    std::string current;
    try {
        for (const Path& directory : directories) {
            current = directory.ToString();
            common::File(directory).CreateDirectoriesBelow(config.GetWorkDir());
            VLOG_INFO << "created: " << current;
        }
    } catch (const common::Exception& e) {
        VLOG_ERROR << "can't write to dir: " << current << " : " << e.DisplayText();
    }
}

// Masks each environment entry and joins them with single newlines, with no newline at the end. An
// empty environment gives "".
std::string EnvironmentText() {
    std::string text;
    bool first = true;
    for (const std::string& entry : platform::EnvironmentEntries()) {
        if (!first) text += "\n";
        first = false;
        text += MaskEnvironmentEntry(entry);
    }
    return text;
}

// The DuplicateLog object is handed to the engine even when Load fails. A failed load only decides
// whether an empty file is written first.
void OpenDuplicateLog(Zelvik& engine, ClientConfig& config) {
    const Path file = config.GetDuplicateLogPath();
    auto duplicateLog = std::make_shared<DuplicateLog>(file);
    if (!duplicateLog->Load()) {
        // A missing or foreign file (the latter is moved aside by Load) starts as an empty log.
        // A file that is still there (it could not be moved aside) is never emptied.
        const std::string osName = platform::ToOsName(file.ToString());
        struct stat existing {};
        // lstat does not follow links, so a dangling link counts as existing and is left alone.
        // Any error other than ENOENT also skips creation.
        if (::lstat(osName.c_str(), &existing) != 0 && errno == ENOENT) {
            const auto created = platform::ReplaceFileAtomically(osName, "", platform::kPrivateFileMode, true);
            if (!created)
                VLOG_ERROR << "[Zelvik::Init][cannot create the duplicate log " << file.ToString() << " (errno "
                           << created.err << ")]";
        }
    }
    engine.SetDuplicateLog(duplicateLog);
}
}  // namespace

// The logger is installed before anything else logs, so the debug setting governs every VLOG line
// below. Any exception is rethrown as "Zelvik init failed"; a common::Exception is kept as the
// cause.
void Zelvik::Init() {
    try {
        auto config = GetClientConfig();
        if (!config) throw common::ApplicationException("config not initalized", 0);
        const bool debug = config->GetDebug();
        // The config's debug flag picks the threshold: kDebug when set, kInfo otherwise.
        SetLogger(std::make_shared<ZelvikLogger>(shared_from_this(), debug ? log::kDebug : log::kInfo));
        VLOG_INFO << "[starting zelvik][version 4.2.25-]";
        VLOGF(log::kInfo, "[Zelvik::Init][starting zelvik][Debug mode = %d]", debug ? 1 : 0);
        VLOG_DEBUG << "[Zelvik::Init][client config initialized]";

        CreateWorkingDirectories(*config);

        const std::string user = platform::UserName();
        // An empty user name is logged as "?".
        VLOGF(log::kInfo, "[Zelvik::Init][running us user=%s]", user.empty() ? "?" : user.c_str());
        VLOG_INFO << "[Zelvik::Init]" << EnvironmentText();
        // Both URLs pass through MaskUrlPasswords before they reach the log.
        VLOGF(log::kInfo, "[ClientConfig::ClientConfig][forceLocalConfig=%d][certUrl=%s][downUrl=%s]",
              config->GetForceLocalConfig() ? 1 : 0, MaskUrlPasswords(config->GetCertUrl()).c_str(),
              MaskUrlPasswords(config->GetDownUrl()).c_str());

        SetStepSemaphore(std::make_shared<StepSemaphore>("zkStSem"));

        // libxml2 is initialised before the configuration is loaded and before the XSLT module is
        // registered.
        xmlInitParser();
        xmlCheckVersion(20708);
        VLOG_DEBUG << "[Zelvik::Init][lib xml initalized]";

        LoadUntrustedConfig();
        VLOG_INFO << "[Zelvik::Init][config loaded and validated]";

        XsltFunction::RegisterModule();
        XsltFunction::SetCredentialSource(config);

        RegisterMessageTable("de", kGermanMessages);
        RegisterMessageTable("fr", kFrenchMessages);
        // French only when the UI's primary language is exactly "fr"; every other language falls
        // back to German.
        SetLanguage(platform::UiPrimaryLanguage() == "fr" ? "fr" : "de");

        SelectDefaultTrustCenter();

        // Comes last, after the trust center is chosen. A duplicate log it cannot create is logged
        // and does not fail Init.
        OpenDuplicateLog(*this, *config);
        VLOG_DEBUG << "[Zelvik::Init]: successfully done";
    } catch (const common::Exception& e) {
        throw common::ApplicationException("Zelvik init failed", e, 0);
    } catch (...) {
        throw common::ApplicationException("Zelvik init failed", 0);
    }
}

// Without a config the call does nothing. When the config yields no selected center, or there is
// no client, the client keeps its previous URI.
void Zelvik::SetTrustCenter(int TCid) {
    auto config = GetClientConfig();
    if (!config) return;
    config->SetTrustCenter(TCid);
    auto client = GetDropvaultClient();
    auto selected = config->GetTrustCenter();
    if (client && selected) client->SetConnectionUri(selected->GetUrl());
}

}  // namespace velnor::zelvik
