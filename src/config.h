#pragma once
// The configuration in memory: rules, trust centers, the selected trust center, the credential
// cache, the texts of the config element and the caches of compiled schemas and stylesheets.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rule.h"
#include "xml_doc.h"

namespace velnor::zelvik {

class AbstractDocumentLoader;
class CredentialCache;

// One trust center as a center element of the configuration describes it.
class CenterInfo {
public:
    void SetTCid(int id) { TCid_ = id; }
    int GetTCid() const { return TCid_; }
    void SetLabel(const std::string& text) { label_ = text; }
    std::string GetLabel() const { return label_; }
    void SetLabelNEW(const std::string& text) { labelNEW_ = text; }
    std::string GetLabelNEW() const { return labelNEW_; }
    void SetEsr(const std::string& text) { esr_ = text; }
    std::string GetEsr() const { return esr_; }
    void SetEan(const std::string& text) { ean_ = text; }
    std::string GetEan() const { return ean_; }
    // Sets the comma-separated recipient list and rebuilds its trimmed items.
    void SetRcpt(const std::string& text);
    std::string GetRcpt() const { return rcpt_; }
    const std::vector<std::string>& GetRcptItems() const { return rcptItems_; }
    void SetUrl(const std::string& text) { url_ = text; }
    std::string GetUrl() const { return url_; }
    void SetTel(const std::string& text) { tel_ = text; }
    std::string GetTel() const { return tel_; }
    void SetDvlog(const std::string& text) { dvlog_ = text; }
    std::string GetDvlog() const { return dvlog_; }

private:
    int TCid_ = 0;
    std::string label_;
    std::string labelNEW_;
    std::string esr_;
    std::string ean_;
    std::string rcpt_;
    std::vector<std::string> rcptItems_;
    std::string url_;
    std::string tel_;
    std::string dvlog_;
};

// Shared between the requests' threads: every member is read and written under one lock, and the
// readers hand out copies (of the lists, of the pointers), never references into the model.
class Config {
public:
    using XsdCache = std::map<std::string, std::shared_ptr<XsdDoc>>;
    using XslCache = std::map<std::string, std::shared_ptr<XslDoc>>;

    Config() = default;
    virtual ~Config() = default;
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // An empty pointer clears the selection.
    virtual void SetTrustCenter(std::shared_ptr<CenterInfo> center);
    // The first center of that number, or of exactly that labelNEW; no match keeps the selection.
    virtual void SetTrustCenter(int TCid);
    virtual void SetTrustCenter(std::string labelNEW);
    virtual void SetPackageName(const std::string& text);
    virtual void SetUrlCert(const std::string& text);
    virtual void SetUrlDown(const std::string& text);

    void AddRule(const std::shared_ptr<Rule>& rule);
    std::vector<std::shared_ptr<Rule>> GetRules() const;
    void AddTrustCenter(const std::shared_ptr<CenterInfo>& center);
    std::vector<std::shared_ptr<CenterInfo>> GetTrustCenters() const;
    std::shared_ptr<CenterInfo> GetTrustCenter() const;

    void SetCredentialCache(const std::shared_ptr<CredentialCache>& cache);
    std::shared_ptr<CredentialCache> GetCredentialCache() const;

    std::string GetPackageName() const;
    std::string GetUrlCert() const;
    std::string GetUrlDown() const;
    void SetTimestamp(const std::string& text);
    std::string GetTimestamp() const;

    // Complete: at least one rule, every rule complete, at least one trust center.
    bool Good() const;
    // The first rule whose pattern occurs in text, or empty.
    std::shared_ptr<Rule> FindRule(const std::string& text) const;

    // Empties both document caches, the rules and the trust centers; the selection, the
    // credential cache and the texts stay.
    void Clear();
    // One empty cache slot per document name of the rules.
    void PrepareDocumentCache();
    // Compiles every named document: schemas from xsdLoader, stylesheets from xslLoader; includes
    // of both are served from xsdLoader. Throws RuntimeException when a document fails.
    void ReloadDocumentCache(const std::shared_ptr<AbstractDocumentLoader>& xsdLoader,
                             const std::shared_ptr<AbstractDocumentLoader>& xslLoader);
    // Hands every validator and transformer the cached document of its name.
    void ApplyDocumentsToRules();

    // Copies of the caches (the documents themselves are shared).
    XsdCache GetXsdCache() const;
    XslCache GetXslCache() const;
    // The schema cache slot of one name: whether there is one, and its document (may be empty).
    bool FindCachedSchema(const std::string& name, std::shared_ptr<XsdDoc>* document) const;
    void StoreCachedSchema(const std::string& name, const std::shared_ptr<XsdDoc>& document);

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Rule>> rules_;
    std::vector<std::shared_ptr<CenterInfo>> centers_;
    std::shared_ptr<CenterInfo> selected_;
    std::shared_ptr<CredentialCache> credentialCache_;
    std::string package_name_ = "zk-schemas.zip";
    std::string url_cert_;
    std::string url_down_;
    std::string timestamp_;
    XslCache xslCache_;
    XsdCache xsdCache_;
};

}  // namespace velnor::zelvik
