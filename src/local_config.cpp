// The local configuration: the copy beside the executable or the newer one that the last online
// load left in application data.
#include <regex.h>

#include <algorithm>

#include "client_config.h"
#include "common/exception.h"
#include "common/file.h"
#include "config_loader.h"
#include "log/log.h"
#include "platform/codepage.h"
#include "platform/file_io.h"
#include "zelvik.h"

namespace velnor::zelvik {

using common::Path;

namespace {
// Timestamps as numbers: leading zeros dropped, then the longer one is greater.
int CompareTimestamps(const std::string& left, const std::string& right) {
    // Example: "000123" against "99" becomes "123" against "99"; the longer string wins, so the
    // result is 1. All zeros and the empty string both reduce to "" and compare equal.
    auto digits = [](const std::string& text) {
        const size_t first = text.find_first_not_of('0');
        return first == std::string::npos ? std::string() : text.substr(first);
    };
    const std::string a = digits(left), b = digits(right);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // Equal-length digit strings order the same as text as they do as numbers.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// Owns one compiled POSIX pattern; regfree runs only after a successful regcomp, and copying is
// deleted so it runs at most once.
class Regex {
public:
    // Case-insensitive, so an upper-case CONFIG or TIMESTAMP also matches.
    explicit Regex(const char* pattern) { ok_ = regcomp(&regex_, pattern, REG_EXTENDED | REG_ICASE) == 0; }
    ~Regex() {
        if (ok_) regfree(&regex_);
    }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    bool Ok() const { return ok_; }
    regex_t* Get() { return &regex_; }

private:
    regex_t regex_{};
    bool ok_ = false;
};

bool ExistsFile(const Path& path) { return common::File(path).Exists(); }
}  // namespace

std::string Zelvik::GetConfigTimestamp(const Path& path) const {
    // Returned when the file cannot be read or nothing matches; CompareTimestamps treats it as
    // zero, so it never counts as newer.
    std::string result = "000000000";
    std::string text;
    if (!platform::ReadWholeFile(platform::ToOsName(path.ToString()), &text)) return result;
    Regex regex("<config.*timestamp=\"([0-9]{9,13})\"");
    if (!regex.Ok()) throw common::RuntimeException("Zelvik::GetConfigTimestamp: error in regular expression", 0);
    // The matcher reads up to the first zero byte, as a C string.
    regmatch_t groups[2];
    // An unmatched group has rm_so of -1, hence the second check before substr.
    if (regexec(regex.Get(), text.c_str(), 2, groups, 0) == 0 && groups[1].rm_so >= 0)
        result = text.substr(static_cast<size_t>(groups[1].rm_so), static_cast<size_t>(groups[1].rm_eo - groups[1].rm_so));
    return result;
}

// Both outputs end as directories. The application-data copy is chosen only when its timestamp is
// strictly greater and a zelvik.xsd lies beside it; otherwise the copy beside the executable is
// used. Throws when that copy's xml is missing or when the chosen directory has no xsd.
void Zelvik::GetLocalConfigPath(Path& configDir, Path& schemaDir) {
    auto config = GetClientConfig();
    if (!config) throw common::ApplicationException("config not initalized", 0);
    Path appData = config->GetAppDataDir();
    appData.SetFileName("zelvik.xml");
    Path executable = GetResourcePath();
    executable.SetFileName("zelvik.xml");

    if (!ExistsFile(executable))
        throw common::RuntimeException("GetLocalConfigPath: fatal: local zelvik xml not found", configDir.ToString(), 0);
    const std::string executableStamp = GetConfigTimestamp(executable);
    // A missing application-data file gives an empty stamp, which the check below rules out.
    const std::string appDataStamp = ExistsFile(appData) ? GetConfigTimestamp(appData) : std::string();
    VLOGF(log::kDebug, "[Zelvik::GetLocalConfigPath][exe_path: %s][app_data_path: %s]", executableStamp.c_str(),
          appDataStamp.c_str());

    bool useAppData = !appDataStamp.empty() && CompareTimestamps(appDataStamp, executableStamp) > 0;
    if (useAppData) {
        Path appDataSchema = appData;
        appDataSchema.SetFileName("zelvik.xsd");
        if (!ExistsFile(appDataSchema)) {
            VLOG_ERROR << "[Zelvik::GetLocalConfigPath][no zelvik.xsd beside " << appData.ToString()
                       << "; using the copy beside the executable]";
            useAppData = false;
        }
    }
    configDir = useAppData ? appData : executable;
    // The schema is taken from the chosen directory, so xml and xsd always come from the same
    // place.
    schemaDir = configDir;
    schemaDir.SetFileName("zelvik.xsd");
    if (!ExistsFile(schemaDir))
        throw common::RuntimeException("GetLocalConfigPath: fatal: local zelvik xsd not found", configDir.ToString(), 0);
    configDir.SetFileName("");
    schemaDir.SetFileName("");
}

namespace {
void LoadConfigFrom(const std::shared_ptr<ClientConfig>& config, const Path& configDir, const Path& schemaDir) {
    auto configLoader = std::make_shared<FileDocumentLoader>(configDir.ToString());
    auto schemaLoader = std::make_shared<FileDocumentLoader>(schemaDir.ToString());
    VLOG_DEBUG << "[Zelvik::LoadUntrustedConfig][load local config]";
    ConfigLoader loader(configLoader, schemaLoader, nullptr);
    loader.Load(config);
}
}  // namespace

void Zelvik::LoadUntrustedConfig() {
    VLOG_DEBUG << "[Zelvik::LoadUntrustedConfig]";
    auto config = GetClientConfig();
    if (!config) throw common::ApplicationException("config not initalized", 0);
    Path configDir, schemaDir;
    GetLocalConfigPath(configDir, schemaDir);
    VLOG_INFO << "[Zelvik::LoadUntrustedConfig][local zelvik path found: " << configDir.ToString() << ", "
              << schemaDir.ToString() << "]";
    Path executableDir = GetResourcePath();
    executableDir.SetFileName("");
    // With the executable's copy already chosen there is nothing to fall back to, so a load
    // failure propagates.
    if (configDir.ToString() == executableDir.ToString()) {
        LoadConfigFrom(config, configDir, schemaDir);
        return;
    }
    // A damaged download must not stop the engine while the installed copy is usable.
    try {
        LoadConfigFrom(config, configDir, schemaDir);
    } catch (const common::Exception& e) {
        VLOG_ERROR << "[Zelvik::LoadUntrustedConfig][copy in " << configDir.ToString()
                   << " does not load: " << e.DisplayText() << "; using " << executableDir.ToString() << "]";
        // Emptied before the retry so nothing half-loaded from application data mixes with the
        // installed copy.
        config->Clear();
        // Only common::Exception triggers this retry; a failure of the retry itself propagates.
        LoadConfigFrom(config, executableDir, executableDir);
    }
}

// Keeps the current center if it is one of the listed objects, else looks it up again by id, then
// restores the saved choice, and as a last resort takes the first listed center. Throws when that
// fallback is needed and the list is empty.
void Zelvik::SelectDefaultTrustCenter() {
    auto config = GetClientConfig();
    if (!config) throw common::ApplicationException("config not initalized", 0);
    const auto centers = config->GetTrustCenters();
    // A selection left over from an earlier configuration no longer counts.
    auto listed = [&](const std::shared_ptr<CenterInfo>& center) {
        // std::find compares shared_ptr by pointer, so a center object from an earlier load never
        // matches even with equal contents.
        return center && std::find(centers.begin(), centers.end(), center) != centers.end();
    };
    // After a reload the center chosen last (every choice is saved as the option) is looked up
    // in the new list; a selection left over from the earlier model never counts as selected.
    const auto previous = config->GetTrustCenter();
    if (!listed(previous)) {
        // The qualified calls use Config's own setter, while the fallback below goes through the
        // setter of config's dynamic type.
        config->Config::SetTrustCenter(std::shared_ptr<CenterInfo>());
        if (previous && previous->GetTCid() >= 1) config->Config::SetTrustCenter(previous->GetTCid());
    }
    if (!config->GetTrustCenter()) config->RestoreTrustCenter();
    auto selected = config->GetTrustCenter();
    // A center with an id below 1 counts as no selection.
    if (!selected || selected->GetTCid() < 1) {
        if (centers.empty()) throw common::RuntimeException("No trust center available", 0);
        config->SetTrustCenter(centers.front());
    }
    selected = config->GetTrustCenter();
    VLOG_INFO << "[Zelvik::Init][default trust center = " << (selected ? selected->GetLabelNEW() : std::string("none"))
              << "]";
}

}  // namespace velnor::zelvik
