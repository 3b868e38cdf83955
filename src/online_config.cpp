// The online configuration: the trust center's own configuration, its schema and package,
// downloaded through the HIN Client's proxy, with the certificate cache and the trust-center
// client that go with it.
#include <algorithm>
#include <ctime>
#include <sstream>

#include "abstract_step.h"
#include "client_config.h"
#include "common/exception.h"
#include "config_loader.h"
#include "dropvault_client.h"
#include "hin_client.h"
#include "http_client.h"
#include "http_document_loader.h"
#include "log/log.h"
#include "message_catalogue.h"
#include "platform/codepage.h"
#include "platform/file_io.h"
#include "smime_crypto.h"
#include "step_semaphore.h"
#include "zelvik.h"
#include "zelvik_logger.h"
#include "zip_config_loader.h"

namespace velnor::zelvik {

namespace {
// 36000 seconds, ten hours.
constexpr double kConfigMaxAgeSeconds = 36000.0;
constexpr int kOnlineTimeoutSeconds = 20;

// Does nothing when the engine has no logger.
void Report(Zelvik& engine, int level, int msgClass, int origin, int code, const std::string& text) {
    if (auto logger = engine.GetLogger()) logger->Log(level, msgClass, origin, code, "", text);
}

// The copies for the next start: the schema first, so that the configuration file, whose
// timestamp decides which copy is used, is never newer than its schema.
void SaveForNextStart(const common::Path& appDataDir, const std::string& configXml, const std::string& schemaXml) {
    // A failed write returns at once, so the configuration is never written without its schema;
    // failures are only logged and do not fail the load.
    for (const auto& [name, text] : {std::pair{"zelvik.xsd", &schemaXml}, std::pair{"zelvik.xml", &configXml}}) {
        common::Path file = appDataDir;
        file.SetFileName(name);
        const auto written = platform::ReplaceFileAtomically(platform::ToOsName(file.ToString()), *text, platform::kPrivateFileMode, true);
        if (!written) {
            VLOG_ERROR << "[Zelvik::LoadOnlineConfig][cannot save " << file.ToString() << " (errno " << written.err
                       << ")]";
            return;
        }
    }
}

// Membership by pointer identity, as in SelectDefaultTrustCenter.
bool Listed(const Config& config, const std::shared_ptr<CenterInfo>& center) {
    const auto centers = config.GetTrustCenters();
    return center && std::find(centers.begin(), centers.end(), center) != centers.end();
}
}  // namespace

// A download is needed when none has happened yet, when the configuration is missing or
// incomplete, or when the last one is too old. Example: a last load 40000 s ago exceeds 36000, so
// true; 1000 s ago gives false.
bool Zelvik::IsConfigDownloadRequired() {
    const int64_t last = GetLastOnlineLoad();
    if (last == 0) {
        VLOG_DEBUG << "[Zelvik::LoadOnlineConfig][so far no config download -> download required]";
        return true;
    }
    auto config = GetClientConfig();
    if (!config || !config->Good()) {
        VLOG_DEBUG << "[Zelvik::LoadOnlineConfig][config incomplete-> download required]";
        return true;
    }
    const double age = std::difftime(std::time(nullptr), static_cast<std::time_t>(last));
    std::ostringstream text;
    text << age;
    if (age > kConfigMaxAgeSeconds) {
        VLOG_INFO << "[Zelvik::LoadOnlineConfig][config is " << text.str() << " s old -> download required]";
        return true;
    }
    VLOG_INFO << "[Zelvik::LoadOnlineConfig][config is " << text.str() << " s old -> download not required]";
    return false;
}

bool Zelvik::StartSecureClient() {
    VLOG_DEBUG << "[Zelvik::StartSecureClient][enter]";
    auto security = GetSecurityClient();
    auto config = GetClientConfig();
    // Without a security client or a connection, code 16 and message 16 are reported; a connection
    // with a failed login reports code 24 and message 55.
    int code = 16;
    int text = 16;
    if (security && security->HasConnection()) {
        if (security->Login(config ? config->GetAsasLogin() : std::string())) return true;
        code = 24;
        text = 55;
    }
    auto step = GetCurrentStep();
    Report(*this, mlError, mcModule, step ? step->GetOrigin() : moPChecker, code, GetMessageText(text));
    return false;
}

// Needs a trust center, a URL of at least 8 characters and a login of at least 3. These checks
// throw RuntimeException outside the try, so they do not reach the local fallback. Inside the try,
// a ConfigLoadException restores the local configuration before rethrowing.
void Zelvik::LoadOnlineConfig() {
    VLOG_DEBUG << "[Zelvik::DownloadConfig]";
    auto config = GetClientConfig();
    if (!config) throw common::ApplicationException("config not initalized", 0);

    const auto remembered = config->GetTrustCenter();
    if (!remembered) {
        Report(*this, mlError, mcModule, moPSender, 9, GetMessageText(36));
        throw common::RuntimeException("[Zelvik::LoadOnlineConfig][Trust center not set]", 0);
    }
    if (remembered->GetUrl().size() < 8) {
        Report(*this, mlError, mcModule, moPChecker, 9, GetMessageText(45));
        throw common::RuntimeException("[Zelvik::LoadOnlineConfig][Trust center url not set]", 0);
    }
    if (config->GetAsasLogin().size() < 3) {
        Report(*this, mlError, mcModule, moPChecker, 8, GetMessageText(35));
        throw common::RuntimeException("[Zelvik::LoadOnlineConfig][Asas Login not set]", 0);
    }
    // The id is kept because Clear drops the center object; the new list holds new objects, which
    // are matched by this id below.
    const int rememberedId = remembered->GetTCid();

    try {
        VLOG_WARN << "[Zelvik::LoadOnlineConfig][Don't check URLs if INI_DEBUG_FLAGS is activated]";
        const bool forceLocal = config->GetForceLocalConfig();
        auto security = GetSecurityClient();
        if (!security || !security->Load())
            throw ConfigLoadException("[Zelvik::LoadOnlineConfig][Failed to load secure client]", 0);
        if (!StartSecureClient())
            throw ConfigLoadException("[Zelvik::LoadOnlineConfig][Failed to start secure client]", 0);
        if (CancelRequested) {
            // Nothing was loaded: the configuration stays as it was.
            VLOG_WARN << "[Zelvik::LoadOnlineConfig][action canceled by user]";
            return;
        }
        // Emptied only now, when the download begins: a cancel or a HIN Client that is not ready
        // leaves the working configuration in place.
        if (!forceLocal) config->Clear();

        auto http = std::make_shared<HttpClient>(security->GetProxyHost(), security->GetProxyPort());
        HttpClient::SetTimeout(kOnlineTimeoutSeconds);
        auto configLoader = std::make_shared<HttpDocumentLoader>(http, config->GetConfigUrl());
        auto schemasLoader = std::make_shared<HttpDocumentLoader>(http, config->GetSchemasUrl());
        auto transformersLoader = std::make_shared<HttpDocumentLoader>(http, config->GetTransformersUrl());

        // Forced local mode keeps the loaded model and only refreshes the document cache: no
        // package download, no save and no reselection.
        if (forceLocal) {
            RefDocumentLoader::Init(config);
            config->ReloadDocumentCache(schemasLoader, transformersLoader);
        } else {
            auto packageLoader = std::make_shared<HttpDocumentLoader>(http, config->GetDownUrl());
            ZipConfigLoader loader(configLoader, schemasLoader, packageLoader);
            loader.Load(config);
            // Checked before saving, so an incomplete download never replaces the copies for the
            // next start.
            if (!config->Good()) throw ConfigLoadException("Zelvik::LoadOnlineConfig: config is not complete", 0);
            // Only a complete configuration is kept for the next start.
            SaveForNextStart(config->GetAppDataDir(), loader.GetConfigXml(), loader.GetSchemaXml());
            config->SetTrustCenter(rememberedId);
            // A reselected center must belong to the new list.
            if (!Listed(*config, config->GetTrustCenter()))
                throw ConfigLoadException("Zelvik::LoadOnlineConfig: zelvik center not set", 0);
        }

        // Built in both branches; the same cache is handed to the engine and to the configuration.
        auto certificateLoader = std::make_shared<CredentialHttpLoader>(http, config->GetCertUrl(), "crt");
        auto credentials = std::make_shared<CredentialCache>(config, certificateLoader, nullptr);
        SetCredentialCache(credentials);
        config->SetCredentialCache(credentials);

        auto selected = config->GetTrustCenter();
        SetDropvaultClient(std::make_shared<DropvaultClient>(security, selected ? selected->GetUrl() : std::string()));
        // Recorded last, so any earlier failure leaves the old time and IsConfigDownloadRequired
        // keeps asking.
        SetLastOnlineLoad(static_cast<int64_t>(std::time(nullptr)));
    } catch (const ConfigLoadException& e) {
        VLOGF(log::kError, "[Zelvik::LoadOnlineConfig][failed to load config][%s]", e.DisplayText().c_str());
        // Back to the local configuration alone: nothing of the failed load stays in the model.
        config->Clear();
        // An exception here is thrown inside a handler, so the sibling handlers below do not catch
        // it and it propagates as it is.
        LoadUntrustedConfig();
        SelectDefaultTrustCenter();
        // The copy is rethrown only after the local configuration and a trust center are in place
        // again.
        throw ConfigLoadException(e);
    } catch (const common::Exception& e) {
        VLOG_ERROR << "[Zelvik::LoadOnlineConfig][exception: " << e.DisplayText() << "]";
        // Wrapped without reloading the local configuration, so a model emptied by Clear stays
        // empty on this path.
        throw ConfigLoadException("Zelvik::LoadOnlineConfig: Error while loading config and all dependent files", e, 0);
    } catch (...) {
        VLOG_ERROR << "[Zelvik::LoadOnlineConfig][exception: -]";
        throw ConfigLoadException("Zelvik::LoadOnlineConfig: Error while loading config and all dependent files", 0);
    }
}

}  // namespace velnor::zelvik
