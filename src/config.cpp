/*
 * Holds the configuration model: rules, trust centers, the selected center, a few package fields,
 * and caches of schema and stylesheet documents keyed by name. Each accessor locks the mutex and
 * returns copies of its lists and maps. ReloadDocumentCache first makes an empty slot for each
 * document name the rules use, then loads and compiles each one and hands the results to the
 * rules' validators and transformers. Good requires at least one rule, every rule good, and at
 * least one trust center.
 */
#include "config.h"

#include <algorithm>

#include "config_loader.h"
#include "foundation/common/exception.h"
#include "foundation/common/string_util.h"
#include "foundation/log/log.h"

namespace velnor::zelvik {

using velnor::common::RuntimeException;

// Keeps the raw text and its comma-separated items, each trimmed, e.g. "a, b" gives items "a" and
// "b".
void CenterInfo::SetRcpt(const std::string& text) {
    rcpt_ = text;
    rcptItems_.clear();
    velnor::common::Split(text, ',', rcptItems_);
    for (std::string& item : rcptItems_) velnor::common::Trim(item);
}

using Lock = std::lock_guard<std::mutex>;

void Config::SetTrustCenter(std::shared_ptr<CenterInfo> center) {
    Lock lock(mutex_);
    selected_ = std::move(center);
}

void Config::SetTrustCenter(int TCid) {
    Lock lock(mutex_);
    // Null entries are skipped and the first match wins; when no center has the id, the selection
    // stays unchanged.
    auto found = std::find_if(centers_.begin(), centers_.end(),
                              [TCid](const auto& center) { return center && center->GetTCid() == TCid; });
    if (found != centers_.end()) selected_ = *found;
}

void Config::SetTrustCenter(std::string labelNEW) {
    Lock lock(mutex_);
    auto found = std::find_if(centers_.begin(), centers_.end(),
                              [&labelNEW](const auto& center) { return center && center->GetLabelNEW() == labelNEW; });
    if (found != centers_.end()) selected_ = *found;
}

// Each generated getter and setter copies its value under the lock.
#define CONFIG_FIELD(Type, Getter, Setter, member) \
    Type Config::Getter() const {                  \
        Lock lock(mutex_);                         \
        return member;                             \
    }                                              \
    void Config::Setter(const Type& value) {       \
        Lock lock(mutex_);                         \
        member = value;                            \
    }
CONFIG_FIELD(std::string, GetPackageName, SetPackageName, package_name_)
CONFIG_FIELD(std::string, GetUrlCert, SetUrlCert, url_cert_)
CONFIG_FIELD(std::string, GetUrlDown, SetUrlDown, url_down_)
CONFIG_FIELD(std::string, GetTimestamp, SetTimestamp, timestamp_)
CONFIG_FIELD(std::shared_ptr<CredentialCache>, GetCredentialCache, SetCredentialCache, credentialCache_)
#undef CONFIG_FIELD

void Config::AddRule(const std::shared_ptr<Rule>& rule) {
    Lock lock(mutex_);
    rules_.push_back(rule);
}

std::vector<std::shared_ptr<Rule>> Config::GetRules() const {
    Lock lock(mutex_);
    return rules_;
}

void Config::AddTrustCenter(const std::shared_ptr<CenterInfo>& center) {
    Lock lock(mutex_);
    centers_.push_back(center);
}

std::vector<std::shared_ptr<CenterInfo>> Config::GetTrustCenters() const {
    Lock lock(mutex_);
    return centers_;
}

std::shared_ptr<CenterInfo> Config::GetTrustCenter() const {
    Lock lock(mutex_);
    return selected_;
}

bool Config::Good() const {
    // Works on copies, so each rule's Good runs without the lock held.
    const auto rules = GetRules();
    if (rules.empty()) {
        VLOG_DEBUG << "Config::Good rule list empty";
        return false;
    }
    for (const auto& rule : rules) {
        if (!rule->Good()) {
            VLOG_DEBUG << "Config::Good " << rule->GetVersion() << " failed";
            return false;
        }
    }
    if (GetTrustCenters().empty()) {
        VLOG_DEBUG << "Config::Good center list empty";
        return false;
    }
    return true;
}

std::shared_ptr<Rule> Config::FindRule(const std::string& text) const {
    for (const auto& rule : GetRules()) {
        // A rule without a select pattern is treated like one with an empty expression.
        std::shared_ptr<RuleRegex> select = rule->GetSelect();
        const RuleRegex none;
        if ((select ? *select : none).IsValid(text)) return rule;
    }
    // The first matching rule in AddRule order wins; nullptr when none matches.
    return nullptr;
}

void Config::Clear() {
    // The selected center and the package fields stay as they are.
    Lock lock(mutex_);
    xsdCache_.clear();
    xslCache_.clear();
    rules_.clear();
    centers_.clear();
}

// Fresh maps with a null slot per name; a name used by several rules shares one slot and is loaded
// once.
void Config::PrepareDocumentCache() {
    Lock lock(mutex_);
    xsdCache_.clear();
    xslCache_.clear();
    for (const auto& rule : rules_) {
        for (const auto& validator : rule->GetValidators()) xsdCache_[validator->GetName()] = nullptr;
        for (const auto& transformer : rule->GetTransformers()) xslCache_[transformer->GetName()] = nullptr;
        if (auto check = rule->get_duplicate_check_transformer()) xslCache_[check->GetName()] = nullptr;
    }
}

Config::XsdCache Config::GetXsdCache() const {
    Lock lock(mutex_);
    return xsdCache_;
}

Config::XslCache Config::GetXslCache() const {
    Lock lock(mutex_);
    return xslCache_;
}

// True whenever the name has a slot, even while its document is still null; the document is
// written only when a pointer is given.
bool Config::FindCachedSchema(const std::string& name, std::shared_ptr<XsdDoc>* document) const {
    Lock lock(mutex_);
    auto slot = xsdCache_.find(name);
    if (slot == xsdCache_.end()) return false;
    if (document != nullptr) *document = slot->second;
    return true;
}

void Config::StoreCachedSchema(const std::string& name, const std::shared_ptr<XsdDoc>& document) {
    Lock lock(mutex_);
    xsdCache_[name] = document;
}

namespace {

// The loops below iterate over these copied keys, so the lock is not held while loading, and
// StoreCachedSchema can take the non-recursive mutex itself.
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
    // The xsd loader becomes the only registered loader, replacing any earlier ones.
    RefDocumentLoader::ClearLoaders();
    RefDocumentLoader::AddLoader(xsdLoader);

    // The names prepared for the rules; includes fetched on the way land in the cache as well
    // and are already compiled.
    VLOG_DEBUG << "Config::ReloadDocumentCache: load all XSD documents";
    for (const std::string& name : Names(GetXsdCache())) {
        try {
            RefDocumentLoader::CompilingScope compiling(name);
            std::string text = xsdLoader->LoadDocument(name);
            StoreCachedSchema(name, std::make_shared<XsdDoc>(text));
        } catch (const RuntimeException& e) {
            std::string message = "Config::ReloadDocumentCache load xsd document " + name + " failed: ";
            VLOG_ERROR << message;
            throw RuntimeException(message, e, 0);
        }
    }

    VLOG_DEBUG << "Config::ReloadDocumentCache: load all XSL documents";
    for (const std::string& name : Names(GetXslCache())) {
        try {
            RefDocumentLoader::CompilingScope compiling(name);
            std::string text = xslLoader->LoadDocument(name);
            auto document = std::make_shared<XslDoc>(text);
            // Locked only for the store, after compiling, so loading never runs under the lock.
            Lock lock(mutex_);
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
    Lock lock(mutex_);
    for (const auto& rule : rules_) {
        // Every name was prepared from these same rules, so each lookup finds its loaded document.
        for (const auto& validator : rule->GetValidators()) validator->SetDocument(xsdCache_[validator->GetName()]);
        for (const auto& transformer : rule->GetTransformers())
            transformer->SetDocument(xslCache_[transformer->GetName()]);
        if (auto check = rule->get_duplicate_check_transformer()) check->SetDocument(xslCache_[check->GetName()]);
    }
}

}  // namespace velnor::zelvik
