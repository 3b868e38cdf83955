#pragma once
// The loader of the online configuration: after the configuration file validated it fetches the
// configuration package (a zip archive) and compiles the rules' documents from its entries.
#include <memory>
#include <string>

#include "config_loader.h"

namespace velnor::zelvik {

class ZipConfigLoader : public ConfigLoader {
public:
    ZipConfigLoader(std::shared_ptr<AbstractDocumentLoader> configLoader,
                    std::shared_ptr<AbstractDocumentLoader> schemaLoader,
                    std::shared_ptr<AbstractDocumentLoader> packageLoader);

    using ConfigLoader::Load;
    void Load(const std::shared_ptr<Config>& configuration, const std::string& xmlName,
              const std::string& xsdName) override;

private:
    std::shared_ptr<AbstractDocumentLoader> packageLoader_;
};

}  // namespace velnor::zelvik
