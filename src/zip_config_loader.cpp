/*
 * Loads the online configuration in one pass. The configuration XML is parsed into the Config and
 * checked against the schema. Then the package named by the parsed Config is fetched, unzipped
 * into an in-memory name-to-content map, and that map becomes the Config's document source. Every
 * failure, of whatever type, leaves as a ConfigLoadException.
 */
#include "zip_config_loader.h"

#include <map>

#include "foundation/common/exception.h"
#include "foundation/compress/unzip.h"
#include "foundation/log/log.h"

namespace velnor::zelvik {

using velnor::common::RuntimeException;

// The base class gets no third loader; the package loader lives only in this subclass.
ZipConfigLoader::ZipConfigLoader(std::shared_ptr<AbstractDocumentLoader> configLoader,
                                 std::shared_ptr<AbstractDocumentLoader> schemaLoader,
                                 std::shared_ptr<AbstractDocumentLoader> packageLoader)
    : ConfigLoader(std::move(configLoader), std::move(schemaLoader), nullptr), packageLoader_(std::move(packageLoader)) {}

void ZipConfigLoader::Load(const std::shared_ptr<Config>& configuration, const std::string& xmlName,
                           const std::string& xsdName) {
    VLOG_DEBUG << "[ZipConfigLoader::Load]";
    try {
        // All three loaders and the target are checked before anything is fetched.
        if (!configuration || !configLoader_ || !schemaLoader_ || !packageLoader_)
            throw RuntimeException("ConfigLoader::Load: configuration or loader missing", 0);
        VLOG_DEBUG << "[ZipConfigLoader::Load][load config]";
        configXml_ = configLoader_->LoadDocument(xmlName);
        VLOG_DEBUG << "[ZipConfigLoader::Load][parse config]";
        ConfigXmlParser parser;
        // Parsing fills the configuration before validation. A schema failure can therefore leave
        // it partly filled when the exception is thrown.
        parser.Parse(configXml_, configuration);
        auto document = std::make_shared<XmlDoc>(configXml_);
        VLOG_DEBUG << "[ZipConfigLoader::Load][load config schema]";
        schemaXml_ = schemaLoader_->LoadDocument(xsdName);
        XsdDoc schema(schemaXml_);
        VLOG_DEBUG << "[ZipConfigLoader::Load][validate config]";
        if (!schema.Validate(document)) throw RuntimeException("ConfigLoader::Load: config.xml ist not valid", 0);
        VLOG_DEBUG << "[ZipConfigLoader::Load][config validates]";

        RefDocumentLoader::Init(configuration);
        // The package name comes from the configuration that was just parsed, so this must follow
        // Parse.
        const std::string package = packageLoader_->LoadDocument(configuration->GetPackageName());
        VLOGF(velnor::log::kDebug, "[ZipConfigLoader::Load][open zip archive][size=%d]",
              static_cast<int>(package.size()));
        velnor::compress::Unzip unzip;
        // The flag is set before Open, so it applies to every entry that ExtractAll copies into
        // the map.
        unzip.SetFlags(velnor::compress::kFlagBaseNames);
        unzip.Open(package);
        std::map<std::string, std::string> files;
        unzip.ExtractAll(files);
        VLOGF(velnor::log::kDebug, "[ZipConfigLoader::Load][zip ectracted][total files=%d]",
              static_cast<int>(files.size()));

        auto loader = std::make_shared<FileMapDocumentLoader>(files);
        // The same map-backed loader serves both arguments.
        configuration->ReloadDocumentCache(loader, loader);
    } catch (const RuntimeException& e) {
        throw ConfigLoadException("Unable to load a complete config", e, 0);
    } catch (...) {
        throw ConfigLoadException("Unable to load a complete config", 0);
    }
}

}  // namespace velnor::zelvik
