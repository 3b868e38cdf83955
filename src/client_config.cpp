/*
 * Builds the user's settings at construction: the app-data and work folders come from the system's
 * known folders, then "zelvik.ini" is loaded and each stored value is applied over its default
 * through the setters, which write it back and save. Every setter takes the recursive mutex,
 * changes the field and the option store together, and saves at once, so the file follows each
 * change. Setting the work folder derives its whole subfolder tree. The archive and error paths
 * append the engine's session text on every call. The trust-center overloads delegate the choice
 * to Config and then store the selected id.
 */
#include "client_config.h"

#include "common/exception.h"
#include "common/file.h"
#include "common/known_folders.h"
#include "common/string_util.h"
#include "log/log.h"
#include "options_impl.h"
#include "zelvik.h"
#include "zelvik_logger.h"

namespace velnor::zelvik {

using common::Path;

namespace {
// Treats the whole text as a directory, so names pushed later go below it.
Path DirectoryOf(const std::string& text) {
    Path path(text);
    path.MakeDirectory();
    return path;
}

// Takes base by value and returns a copy one level deeper, leaving the caller's path unchanged,
// e.g. Below(workDir_, "logs") gives the work folder with "logs/" added.
Path Below(Path base, const std::string& name) {
    base.PushDirectory(name);
    return base;
}
}  // namespace

ClientConfig::ClientConfig(std::shared_ptr<Zelvik> engine) : engine_(engine) {
    appDataDir_ = DirectoryOf(common::GetAppDataFolder());
    appDataDir_.PushDirectory("Velnor");
    appDataDir_.PushDirectory("zelvik-dorvan");
    workDir_ = DirectoryOf(common::GetPersonalFolder());
    workDir_.PushDirectory("Zelvik-Dorvan");
    // The ini file lives in the app-data folder, so it must exist before loading. On failure the
    // fatal line goes to the engine's logger if there is one, and the exception is thrown again,
    // keeping the nested cause when present, so construction fails.
    try {
        common::File(appDataDir_).CreateDirectories();
    } catch (const common::Exception& e) {
        const std::string text = "can't write to app dir : " + appDataDir_.ToString() + " : " + e.DisplayText();
        if (engine) {
            if (auto logger = engine->GetLogger()) logger->Log(mlFatal, mcSystem, 0, 19, "", text);
        }
        if (e.Nested()) throw common::Exception(e.Message(), *e.Nested(), e.Code());
        throw common::Exception(e.Message(), e.Code());
    }
    // Defaults below the personal folder's work folder, computed before the ini file is read; a
    // configured workDir does not move them.
    inputDir_ = Below(workDir_, "Rechnungen");
    outputDir_ = Below(workDir_, "Antworten");

    Path iniFile = appDataDir_;
    iniFile.SetFileName("zelvik.ini");
    auto options = std::make_shared<IniOptions>(iniFile);
    options_ = options;
    options_->Load();

    // Each value goes through its setter, which writes it into the store, so a key missing from
    // the file gets its default written. A value a setter refuses leaves its field at the initial
    // value.
    SetDebug(GetBoolOption("debug", false));
    SetArchive(GetBoolOption("archive", true));
    SetAsasLogin(GetStringOption("asasLogin", ""));
    set_path_work(GetPathOption("workDir", workDir_));
    SetInputDir(GetPathOption("inputDir", inputDir_));
    SetOutputDir(GetPathOption("outputDir", outputDir_));
    SetZsrDownFilter(GetStringOption("zsrDownFilter", ""));
    // These four are only read here; trustCenterID_ takes effect later, through
    // RestoreTrustCenter.
    downUrl_ = GetStringOption("downUrl", "");
    certUrl_ = GetStringOption("certUrl", "");
    forceLocalConfig_ = GetBoolOption("forceLocalConfig", false);
    trustCenterID_ = GetIntOption("trustCenterID", 0);
    Save();
}

ClientConfig::~ClientConfig() = default;

// --- options ----------------------------------------------------------------------------------

std::string ClientConfig::GetStringOption(const std::string& key, const std::string& defaultValue) {
    // Recursive because the setters hold this lock while calling SetPathOption and Save, which
    // lock again.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    try {
        // Only a missing key falls back to the default; any other exception reaches the caller.
        return options_->Get(key);
    } catch (const OptionNotFoundException&) {
        return defaultValue;
    }
}

int ClientConfig::GetIntOption(const std::string& key, int defaultValue) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    try {
        return options_->GetInt(key);
    } catch (const OptionNotFoundException&) {
        return defaultValue;
    }
}

bool ClientConfig::GetBoolOption(const std::string& key, bool defaultValue) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    try {
        return options_->GetBool(key);
    } catch (const OptionNotFoundException&) {
        return defaultValue;
    }
}

Path ClientConfig::GetPathOption(const std::string& key, const Path& defaultValue) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    try {
        Path path;
        // The second argument is true when the default has no file name. An empty result, such as
        // an empty value in the file, also yields the default.
        path.Assign(options_->Get(key), defaultValue.GetFileName().empty());
        if (path.ToString().empty()) return defaultValue;
        return path;
    } catch (const OptionNotFoundException&) {
        return defaultValue;
    }
}

void ClientConfig::SetPathOption(const std::string& key, const Path& path) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    options_->Set(key, path.ToString());
}

// Static and unlocked: it only asks IniOptions whether the text can be stored and logs a refusal.
bool ClientConfig::Storable(const std::string& key, const std::string& value) {
    if (IniOptions::CanHold(value)) return true;
    VLOG_WARN << "[ClientConfig][" << key << "][refused: the settings file cannot hold '#' or a line break]";
    return false;
}

void ClientConfig::Save() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    options_->save();
}

// --- persisted setters ------------------------------------------------------------------------

void ClientConfig::SetArchive(bool on) {
    // Field, store and file change under one lock, so another thread never reads a half-applied
    // change.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    archive_ = on;
    options_->Set("archive", on);
    Save();
}

void ClientConfig::SetDebug(bool on) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    debug_ = on;
    options_->Set("debug", on);
    Save();
}

bool ClientConfig::SetAsasLogin(const std::string& login) {
    // Checked before locking; on refusal nothing changes and false is returned.
    if (!Storable("asasLogin", login)) return false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    asasLogin_ = login;
    options_->Set("asasLogin", login);
    Save();
    return true;
}

bool ClientConfig::SetZsrDownFilter(const std::string& filter) {
    // Trimmed on both sides before the check, so " 123 " is checked and stored as "123".
    std::string trimmed = filter;
    common::TrimRight(trimmed);
    common::TrimLeft(trimmed);
    if (!Storable("zsrDownFilter", trimmed)) return false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    zsrDownFilter_ = trimmed;
    options_->Set("zsrDownFilter", zsrDownFilter_);
    Save();
    return true;
}

// Derives every work subfolder from the new path, e.g. a work folder ending in "Zelvik-Dorvan/"
// gives logs at "Zelvik-Dorvan/logs/". The error folder is derived later, in GetErrorDir.
bool ClientConfig::set_path_work(const Path& path) {
    VLOG_DEBUG << "[ClientConfig::set_path_work][path=" << path.ToString() << "]";
    if (!Storable("workDir", path.ToString())) return false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    workDir_ = path;
    logsDir_ = Below(workDir_, "logs");
    workInputDir_ = Below(workDir_, "input");
    workValidDir_ = Below(workDir_, "valid");
    workOutputDir_ = Below(workDir_, "output");
    archiveBaseDir_ = Below(workDir_, "archive");
    responsesArchiveBaseDir_ = Below(workDir_, "responses-archive");
    SetPathOption("workDir", workDir_);
    Save();
    return true;
}

bool ClientConfig::SetInputDir(const Path& path) {
    if (!Storable("inputDir", path.ToString())) return false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    inputDir_ = path;
    SetPathOption("inputDir", inputDir_);
    Save();
    return true;
}

bool ClientConfig::SetOutputDir(const Path& path) {
    if (!Storable("outputDir", path.ToString())) return false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    outputDir_ = path;
    SetPathOption("outputDir", outputDir_);
    Save();
    return true;
}

// --- trust center -----------------------------------------------------------------------------

void ClientConfig::SetTrustCenter(std::shared_ptr<CenterInfo> center) {
    // Config's own mutex is taken inside while this one is held; the selected id is saved right
    // after.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Config::SetTrustCenter(std::move(center));
    SaveTrustCenterId();
}

void ClientConfig::SetTrustCenter(int TCid) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Config::SetTrustCenter(TCid);
    SaveTrustCenterId();
}

void ClientConfig::SetTrustCenter(std::string labelNEW) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Config::SetTrustCenter(std::move(labelNEW));
    SaveTrustCenterId();
}

void ClientConfig::SaveTrustCenterId() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto center = GetTrustCenter();
    // Stores 0 when no center is selected.
    options_->Set("trustCenterID", center ? center->GetTCid() : 0);
    Save();
}

// Uses the id read at construction. When no listed center has it, Config keeps the current
// selection, and SaveTrustCenterId then writes that selection's id, or 0, over the stored one.
void ClientConfig::RestoreTrustCenter() { SetTrustCenter(trustCenterID_); }

// --- getters ----------------------------------------------------------------------------------

std::string ClientConfig::GetDownUrl() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A downUrl from the settings file overrides the configuration model's URL; empty falls back
    // to it, and the config, schema and transformer URLs all build on this result.
    return downUrl_.empty() ? GetUrlDown() : downUrl_;
}

std::string ClientConfig::GetCertUrl() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return certUrl_.empty() ? GetUrlCert() : certUrl_;
}

// Each generated getter returns a copy taken under the lock.
#define CLIENT_CONFIG_GETTER(Type, Name, member)        \
    Type ClientConfig::Name() const {                   \
        std::lock_guard<std::recursive_mutex> lock(mutex_); \
        return member;                                  \
    }
CLIENT_CONFIG_GETTER(std::string, GetZsrDownFilter, zsrDownFilter_)
CLIENT_CONFIG_GETTER(bool, GetArchive, archive_)
CLIENT_CONFIG_GETTER(bool, GetDebug, debug_)
CLIENT_CONFIG_GETTER(std::string, GetAsasLogin, asasLogin_)
CLIENT_CONFIG_GETTER(Path, GetWorkDir, workDir_)
CLIENT_CONFIG_GETTER(Path, GetInputDir, inputDir_)
CLIENT_CONFIG_GETTER(Path, GetOutputDir, outputDir_)
CLIENT_CONFIG_GETTER(Path, GetLogsDir, logsDir_)
CLIENT_CONFIG_GETTER(Path, GetWorkInputDir, workInputDir_)
CLIENT_CONFIG_GETTER(Path, GetWorkValidDir, workValidDir_)
CLIENT_CONFIG_GETTER(Path, GetWorkOutputDir, workOutputDir_)
CLIENT_CONFIG_GETTER(Path, GetAppDataDir, appDataDir_)
#undef CLIENT_CONFIG_GETTER

std::string ClientConfig::SessionDate() const {
    // engine_ is weak, so the session text is empty once the engine no longer exists.
    auto engine = engine_.lock();
    return engine ? engine->GetSession() : std::string();
}

Path ClientConfig::GetArchiveDir() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Recomputed on each call, so a new session text gives a new folder below "archive/".
    return Below(archiveBaseDir_, SessionDate());
}

Path ClientConfig::GetResponsesArchiveDir() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return Below(responsesArchiveBaseDir_, SessionDate());
}

// Not const because it stores the computed folder in errorDir_ before returning it.
Path ClientConfig::GetErrorDir() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    errorDir_ = Below(Below(workDir_, "err"), SessionDate());
    return errorDir_;
}

Path ClientConfig::GetDuplicateLogPath() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Path path = workDir_;
    // A file named "zelvik.log" directly in the work folder.
    path.SetFileName("zelvik.log");
    return path;
}

}  // namespace velnor::zelvik
