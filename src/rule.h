#pragma once
// The processing rules of the configuration: which invoices a rule takes, the schemas that
// validate them, the stylesheets that transform them and the one that extracts their keys.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <libxml/xmlerror.h>

#include "xml_doc.h"

namespace velnor::zelvik {

// A POSIX extended regular expression, searched for anywhere in a text, ignoring case.
class RuleRegex {
public:
    RuleRegex() = default;
    explicit RuleRegex(const std::string& expression) : expression_(expression) {}
    RuleRegex(const RuleRegex& other) : expression_(other.GetExpression()) {}
    RuleRegex& operator=(const RuleRegex& other);
    ~RuleRegex();

    void SetExpression(const std::string& expression);
    std::string GetExpression() const;

    // True when the expression matches somewhere in text. An empty expression throws
    // RuntimeException; one that does not compile gives false, and so does one that holds a
    // back-reference.
    bool IsValid(const std::string& text) const;

    // A back-reference: '\' and a digit 1-9 outside a bracket expression. No part of the extended
    // syntax, though the C library accepts it; its matcher can then recurse beyond the stack.
    static bool HoldsBackReference(const std::string& expression);

private:
    struct Compiled;
    // The expression compiled on first use and kept while it stays the same (every invoice of a
    // run is tested against every rule before its own); shared with tests running concurrently.
    std::shared_ptr<const Compiled> Compile() const;

    mutable std::mutex mutex_;
    std::string expression_;
    mutable std::shared_ptr<const Compiled> compiled_;
};

// A document name and the compiled document the configuration loaded for it.
template <typename T>
class Action {
public:
    virtual ~Action() = default;

    void SetName(const std::string& name) { name_ = name; }
    std::string GetName() const { return name_; }
    void SetDocument(const T& document) { document_ = document; }
    const T& GetDocument() const { return document_; }

private:
    std::string name_;
    T document_;
};

class Validator : public Action<std::shared_ptr<XsdDoc>> {
public:
    ~Validator() override = default;
    // True when document is valid against the loaded schema; each error goes to handler(context, ...).
    virtual bool Apply(const std::shared_ptr<XmlDoc>& document, xmlStructuredErrorFunc handler, void* context);
    virtual bool Apply(const std::shared_ptr<XmlDoc>& document);

    // Named, compiled and loaded.
    bool IsLoaded() const;
};

class Transformer : public Action<std::shared_ptr<XslDoc>> {
public:
    ~Transformer() override = default;
    // The result document, or an empty pointer when the transformation failed.
    virtual std::shared_ptr<XmlDoc> Apply(const std::shared_ptr<XmlDoc>& document);
    // The same; *outcome tells why there is no document (a cancelled request, a limit, an error).
    std::shared_ptr<XmlDoc> Apply(const std::shared_ptr<XmlDoc>& document, TransformOutcome* outcome);

    void SetParams(const std::map<std::string, std::string>& parameters) { parameters_ = parameters; }
    const std::map<std::string, std::string>& GetParams() const { return parameters_; }

    bool IsLoaded() const;

private:
    std::map<std::string, std::string> parameters_;
};

class Rule {
public:
    void SetVersion(const std::string& version) { version_ = version; }
    std::string GetVersion() const { return version_; }

    void SetSelect(const std::shared_ptr<RuleRegex>& select) { select_ = select; }
    std::shared_ptr<RuleRegex> GetSelect() const { return select_; }

    void set_duplicate_check_transformer(const std::shared_ptr<Transformer>& transformer) {
        duplicate_check_ = transformer;
    }
    std::shared_ptr<Transformer> get_duplicate_check_transformer() const { return duplicate_check_; }

    void AddValidator(const std::shared_ptr<Validator>& validator) { validators_.push_back(validator); }
    const std::vector<std::shared_ptr<Validator>>& GetValidators() const { return validators_; }

    void AddTransformer(const std::shared_ptr<Transformer>& transformer) { transformers_.push_back(transformer); }
    const std::vector<std::shared_ptr<Transformer>>& GetTransformers() const { return transformers_; }

    // Complete: validators, transformers and a duplicate_check transformer, all loaded, and a name.
    bool Good() const;

private:
    std::string version_;
    std::shared_ptr<RuleRegex> select_;
    std::shared_ptr<Transformer> duplicate_check_;
    std::vector<std::shared_ptr<Validator>> validators_;
    std::vector<std::shared_ptr<Transformer>> transformers_;
};

}  // namespace velnor::zelvik
