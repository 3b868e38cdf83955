#include "config.h"

#include <algorithm>

#include "config_loader.h"
#include "foundation/common/exception.h"
#include "foundation/common/string_util.h"
#include "foundation/log/log.h"

namespace velnor::zelvik {

using velnor::common::RuntimeException;

void CenterInfo::SetRcpt(const std::string& text) {
    rcpt_ = text;
    rcptItems_.clear();
    velnor::common::Split(text, ',', rcptItems_);
    for (std::string& item : rcptItems_) velnor::common::Trim(item);
}

void Config::SetTrustCenter(std::shared_ptr<CenterInfo> center) { selected_ = std::move(center); }

void Config::SetTrustCenter(int TCid) {
    auto found = std::find_if(centers_.begin(), centers_.end(),
                              [TCid](const auto& center) { return center && center->GetTCid() == TCid; });
    if (found != centers_.end()) selected_ = *found;
}

void Config::SetTrustCenter(std::string labelNEW) {
    auto found = std::find_if(centers_.begin(), centers_.end(),
                              [&labelNEW](const auto& center) { return center && center->GetLabelNEW() == labelNEW; });
    if (found != centers_.end()) selected_ = *found;
}

bool Config::Good() const {
    if (rules_.empty()) {
        VLOG_DEBUG << "Config::Good rule list empty";
        return false;
    }
    for (const auto& rule : rules_) {
        if (!rule->Good()) {
            VLOG_DEBUG << "Config::Good " << rule->GetVersion() << " failed";
            return false;
        }
    }
    if (centers_.empty()) {
        VLOG_DEBUG << "Config::Good center list empty";
        return false;
    }
    return true;
}

std::shared_ptr<Rule> Config::FindRule(const std::string& text) const {
    for (const auto& rule : rules_) {
        // A rule without a select pattern is treated like one with an empty expression.
        std::shared_ptr<RuleRegex> select = rule->GetSelect();
        const RuleRegex none;
        if ((select ? *select : none).IsValid(text)) return rule;
    }
    return nullptr;
}

void Config::Clear() {
    xsdCache_.clear();
    xslCache_.clear();
    rules_.clear();
    centers_.clear();
}

void Config::PrepareDocumentCache() {
    xsdCache_.clear();
    xslCache_.clear();
    for (const auto& rule : rules_) {
        for (const auto& validator : rule->GetValidators()) xsdCache_[validator->GetName()] = nullptr;
        for (const auto& transformer : rule->GetTransformers()) xslCache_[transformer->GetName()] = nullptr;
        if (auto check = rule->get_duplicate_check_transformer()) xslCache_[check->GetName()] = nullptr;
    }
}

namespace {

std::vector<std::string> Names(const auto& cache) {
    std::vector<std::string> names;
    for (const auto& entry : cache) names.push_back(entry.first);
    return names;
}

}  // namespace

void Config::ReloadDocumentCache(const std::shared_ptr<AbstractDocumentLoader>& xsdLoader,
                                 const std::shared_ptr<AbstractDocumentLoader>& xslLoader) {
    VLOG_DEBUG << "Config::ReloadDocumentCache";
    PrepareDocumentCache();

    VLOG_DEBUG << "Config::ReloadDocumentCache: clean an register RefDocLoader";
    RefDocumentLoader::ClearLoaders();
    RefDocumentLoader::AddLoader(xsdLoader);

    // The names prepared for the rules; includes fetched on the way land in the cache as well
    // and are already compiled.
    VLOG_DEBUG << "Config::ReloadDocumentCache: load all XSD documents";
    for (const std::string& name : Names(xsdCache_)) {
        try {
            RefDocumentLoader::CompilingScope compiling(name);
            std::string text = xsdLoader->LoadDocument(name);
            auto document = std::make_shared<XsdDoc>(text);
            xsdCache_[name] = document;
        } catch (const RuntimeException& e) {
            std::string message = "Config::ReloadDocumentCache load xsd document " + name + " failed: ";
            VLOG_ERROR << message;
            throw RuntimeException(message, e, 0);
        }
    }

    VLOG_DEBUG << "Config::ReloadDocumentCache: load all XSL documents";
    for (const std::string& name : Names(xslCache_)) {
        try {
            RefDocumentLoader::CompilingScope compiling(name);
            std::string text = xslLoader->LoadDocument(name);
            auto document = std::make_shared<XslDoc>(text);
            xslCache_[name] = document;
        } catch (const RuntimeException& e) {
            std::string message = "Config::ReloadDocumentCache load xsl document " + name + " failed: ";
            VLOG_ERROR << message;
            throw RuntimeException(message, e, 0);
        }
    }

    ApplyDocumentsToRules();
}

void Config::ApplyDocumentsToRules() {
    VLOG_DEBUG << "Config::ApplyDocumentsToRules";
    for (const auto& rule : rules_) {
        for (const auto& validator : rule->GetValidators()) validator->SetDocument(xsdCache_[validator->GetName()]);
        for (const auto& transformer : rule->GetTransformers())
            transformer->SetDocument(xslCache_[transformer->GetName()]);
        if (auto check = rule->get_duplicate_check_transformer()) check->SetDocument(xslCache_[check->GetName()]);
    }
}

}  // namespace velnor::zelvik
