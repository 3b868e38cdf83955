// Feeds arbitrary bytes to the configuration file parser; whatever it builds must hold together.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto config = std::make_shared<velnor::zelvik::Config>();
    velnor::zelvik::ConfigXmlParser parser;
    parser.Parse(text, config);
    for (const auto& rule : config->GetRules()) {
        if (!rule) std::abort();
        for (const auto& validator : rule->GetValidators())
            if (!validator || validator->GetDocument()) std::abort();
    }
    for (const auto& center : config->GetTrustCenters())
        if (!center || center->GetRcptItems().size() > center->GetRcpt().size() + 1) std::abort();
    config->PrepareDocumentCache();
    config->ApplyDocumentsToRules();
    if (config->Good()) std::abort();  // nothing is loaded, so nothing can be complete
    return 0;
}
