#include "rule.h"

#include <regex.h>

#include "foundation/common/exception.h"
#include "foundation/log/log.h"

namespace velnor::zelvik {

using velnor::common::RuntimeException;

namespace {

std::string RegexErrorText(int result, const regex_t* compiled) {
    char buffer[1024];
    regerror(result, compiled, buffer, sizeof buffer);
    return buffer;
}

}  // namespace

struct RuleRegex::Compiled {
    explicit Compiled(const std::string& expression)
        : result(regcomp(&regex, expression.c_str(), REG_EXTENDED | REG_ICASE)) {}
    ~Compiled() {
        if (result == 0) regfree(&regex);
    }
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;

    regex_t regex{};
    int result;
};

RuleRegex& RuleRegex::operator=(const RuleRegex& other) {
    if (this != &other) SetExpression(other.GetExpression());
    return *this;
}

RuleRegex::~RuleRegex() = default;

void RuleRegex::SetExpression(const std::string& expression) {
    std::lock_guard lock(mutex_);
    expression_ = expression;
    compiled_.reset();
}

std::string RuleRegex::GetExpression() const {
    std::lock_guard lock(mutex_);
    return expression_;
}

std::shared_ptr<const RuleRegex::Compiled> RuleRegex::Compile() const {
    std::lock_guard lock(mutex_);
    if (expression_.empty()) throw RuntimeException("[RuleRegex::IsValid][empty expression]", 0);
    if (!compiled_) compiled_ = std::make_shared<const Compiled>(expression_);
    return compiled_;
}

bool RuleRegex::IsValid(const std::string& text) const {
    const std::shared_ptr<const Compiled> compiled = Compile();
    if (compiled->result != 0) {
        VLOG_DEBUG << "[RuleRegex::IsValid][regex error: " << RegexErrorText(compiled->result, &compiled->regex) << "]";
        return false;
    }
    // Only whether it matches counts: without match positions the library needs no sub-match
    // bookkeeping, which costs more than the search itself on an invoice of many kilobytes.
    const int result = regexec(&compiled->regex, text.c_str(), 0, nullptr, 0);
    const bool found = result == 0;
    if (!found) VLOG_DEBUG << "[RuleRegex::IsValid][regex error: " << RegexErrorText(result, &compiled->regex) << "]";
    return found;
}

bool Validator::IsLoaded() const {
    const auto& document = GetDocument();
    return document && document->GetDoc() != nullptr && !GetName().empty();
}

bool Validator::Apply(const std::shared_ptr<XmlDoc>& document, xmlStructuredErrorFunc handler, void* context) {
    const auto& schema = GetDocument();
    if (!schema || schema->GetDoc() == nullptr) throw RuntimeException("[Validator::Apply][no valid schema]", 0);
    return schema->Validate(document, handler, context);
}

bool Validator::Apply(const std::shared_ptr<XmlDoc>& document) { return Apply(document, nullptr, nullptr); }

bool Transformer::IsLoaded() const {
    const auto& document = GetDocument();
    return document && document->GetDoc() != nullptr && !GetName().empty();
}

std::shared_ptr<XmlDoc> Transformer::Apply(const std::shared_ptr<XmlDoc>& document) {
    const auto& stylesheet = GetDocument();
    if (!stylesheet || stylesheet->GetDoc() == nullptr)
        throw RuntimeException("[Transformer::Apply][no valid stylesheet]", 0);
    return stylesheet->Transform(document, parameters_);
}

bool Rule::Good() const {
    if (validators_.empty()) {
        VLOG_DEBUG << "[Rule::Good][validators empty]";
        return false;
    }
    for (const auto& validator : validators_) {
        if (!validator || !validator->IsLoaded()) {
            VLOG_DEBUG << "[Rule::Good][validator " << (validator ? validator->GetName() : "") << " failed]";
            return false;
        }
    }
    if (transformers_.empty()) {
        VLOG_DEBUG << "[Rule::Good][transformers empty]";
        return false;
    }
    for (const auto& transformer : transformers_) {
        if (!transformer || !transformer->IsLoaded()) {
            VLOG_DEBUG << "[Rule::Good][transformer  " << (transformer ? transformer->GetName() : "") << " failed]";
            return false;
        }
    }
    if (!duplicate_check_ || !duplicate_check_->IsLoaded()) {
        VLOG_DEBUG << "[Rule::Good][get_duplicate_check_transformer failed]";
        return false;
    }
    if (version_.empty()) {
        VLOG_DEBUG << "[Rule::Good][version empty]";
        return false;
    }
    return true;
}

}  // namespace velnor::zelvik
