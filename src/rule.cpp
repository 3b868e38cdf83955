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

bool RuleRegex::IsValid(const std::string& text) const {
    if (expression_.empty()) throw RuntimeException("[RuleRegex::IsValid][empty expression]", 0);
    regex_t compiled;
    int result = regcomp(&compiled, expression_.c_str(), REG_EXTENDED | REG_ICASE);
    if (result != 0) {
        VLOG_DEBUG << "[RuleRegex::IsValid][regex error: " << RegexErrorText(result, &compiled) << "]";
        return false;
    }
    regmatch_t matches[10];
    result = regexec(&compiled, text.c_str(), 10, matches, 0);
    const bool found = result == 0;
    if (!found) VLOG_DEBUG << "[RuleRegex::IsValid][regex error: " << RegexErrorText(result, &compiled) << "]";
    regfree(&compiled);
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
