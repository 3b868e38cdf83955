#include "rule.h"

#include <locale.h>
#include <regex.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <string_view>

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

// An expression made only of alternatives of plain characters and '.' (the usual form of a
// rule's pattern: a namespace or a marker, or several) is searched for without the library's
// matcher, which needs hundreds of microseconds per non-matching alternative on an invoice of
// 70 KB. Only in the "C" locale, where ignoring case means ASCII letters alone, as for regexec;
// any other expression or locale goes to regexec.
struct LiteralAlternative {
    std::string lowered;  // '.' stands for any character
    std::string anchor;   // its longest run without '.', lowered; may be empty
    size_t anchorOffset = 0;
};

bool SpecialInExtendedSyntax(char c) { return std::strchr("[](){}*+?^$\\|", c) != nullptr; }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::vector<LiteralAlternative> LiteralAlternatives(const std::string& expression) {
    std::vector<LiteralAlternative> alternatives;
    size_t start = 0;
    for (;;) {
        const size_t bar = std::min(expression.find('|', start), expression.size());
        const std::string part = expression.substr(start, bar - start);
        if (part.empty()) return {};  // an empty alternative: left to the library
        LiteralAlternative alternative;
        for (char c : part) {
            if (c < 0x20 || c > 0x7e || SpecialInExtendedSyntax(c)) return {};
            alternative.lowered += AsciiLower(c);
        }
        for (size_t i = 0; i < part.size();) {
            const size_t end = std::min(alternative.lowered.find('.', i), part.size());
            if (end - i > alternative.anchor.size()) {
                alternative.anchor = alternative.lowered.substr(i, end - i);
                alternative.anchorOffset = i;
            }
            i = end + 1;
        }
        alternatives.push_back(std::move(alternative));
        if (bar == expression.size()) return alternatives;
        start = bar + 1;
    }
}

// ASCII capitals to small letters, eight bytes at a time; every other byte stays.
void LowerAsciiLetters(std::string& text) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighBits = 0x8080808080808080ULL;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        const uint64_t low7 = word & ~kHighBits;
        const uint64_t atLeastA = low7 + (0x80 - 'A') * kOnes;   // high bit set where byte >= 'A'
        const uint64_t aboveZ = low7 + (0x80 - 'Z' - 1) * kOnes;  // high bit set where byte > 'Z'
        const uint64_t capitals = (atLeastA ^ aboveZ) & ~word & kHighBits;
        word |= capitals >> 2;  // 0x80 >> 2 is the 0x20 between 'A' and 'a'
        std::memcpy(text.data() + i, &word, 8);
    }
    for (; i < text.size(); ++i) text[i] = AsciiLower(text[i]);
}

// The index of the ']' that closes the bracket expression opened at expression[open], or npos
// when it is not closed. Inside it a backslash is an ordinary character; so is a ']' right after
// the opening (or its '^'), and so are those of "[:class:]", "[.symbol.]" and "[=equivalent=]".
size_t BracketEnd(const std::string& expression, size_t open) {
    size_t j = open + 1;
    if (j < expression.size() && expression[j] == '^') ++j;
    if (j < expression.size() && expression[j] == ']') ++j;
    for (; j < expression.size() && expression[j] != ']'; ++j) {
        if (expression[j] == '[' && j + 1 < expression.size() && std::strchr(":.=", expression[j + 1])) {
            const char kind = expression[j + 1];
            const size_t close = expression.find(std::string{kind, ']'}, j + 2);
            if (close == std::string::npos) return std::string::npos;
            j = close + 1;
        }
    }
    return j < expression.size() ? j : std::string::npos;
}

// For any other expression: for each of its top-level alternatives, the longest run of plain
// ASCII characters outside groups, brackets and escapes that no quantifier makes optional. Every
// match holds one of them (ignoring case), so a text with none is refused before the library's
// matcher runs; a text with one still goes to regexec. Empty when an alternative has no such run
// or the form is unclear.
std::vector<std::string> RequiredLiterals(const std::string& expression) {
    std::vector<std::string> required;
    std::string longest, run;
    auto endRun = [&] {
        if (run.size() > longest.size()) longest = run;
        run.clear();
    };
    int depth = 0;
    bool atomBefore = false;      // an atom precedes the current position
    bool lastAtomInRun = false;   // that atom is the run's last character
    for (size_t i = 0; i < expression.size(); ++i) {
        const char c = expression[i];
        bool plain = false;
        if (c == '\\') {
            if (++i >= expression.size()) return {};
        } else if (c == '[') {
            i = BracketEnd(expression, i);
            if (i == std::string::npos) return {};
        } else if (c == '(') {
            ++depth;
            endRun();
            atomBefore = lastAtomInRun = false;
            continue;
        } else if (c == ')') {
            if (--depth < 0) return {};
        } else if (c == '|') {
            if (depth == 0) {
                endRun();
                if (longest.empty()) return {};
                required.push_back(std::move(longest));
                longest.clear();
            }
            atomBefore = lastAtomInRun = false;
            continue;
        } else if (c == '*' || c == '+' || c == '?' || c == '{') {
            if (c == '{') {
                const size_t close = expression.find('}', i);
                if (close == std::string::npos) return {};
                i = close;
            }
            if (!atomBefore) return {};
            if (depth == 0) {
                if (lastAtomInRun) run.pop_back();
                endRun();
            }
            lastAtomInRun = false;
            continue;
        } else {
            plain = c >= 0x20 && c <= 0x7e && !SpecialInExtendedSyntax(c) && c != '.';
        }
        atomBefore = c != '^' && c != '$';
        lastAtomInRun = plain && depth == 0;
        if (depth > 0) continue;
        if (plain)
            run += AsciiLower(c);
        else
            endRun();
    }
    endRun();
    if (longest.empty()) return {};
    required.push_back(std::move(longest));
    return required;
}

bool InCLocale() {
    if (uselocale(nullptr) != LC_GLOBAL_LOCALE) return false;  // a thread's own locale: left to regexec
    const char* name = std::setlocale(LC_CTYPE, nullptr);
    return name && (std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0);
}

// text: the searched text up to its first zero byte, ASCII letters lowered.
bool Occurs(const LiteralAlternative& alternative, std::string_view text) {
    const size_t length = alternative.lowered.size();
    if (text.size() < length) return false;
    auto matchesAt = [&](size_t start) {
        for (size_t i = 0; i < length; ++i)
            if (alternative.lowered[i] != '.' && alternative.lowered[i] != text[start + i]) return false;
        return true;
    };
    if (alternative.anchor.empty()) return true;  // dots alone: any text that long
    size_t from = alternative.anchorOffset;
    while (from + alternative.anchor.size() <= text.size()) {
        // memmem: glibc's search skips far ahead, std::string_view::find stops at every first letter.
        const void* found = memmem(text.data() + from, text.size() - from, alternative.anchor.data(),
                                   alternative.anchor.size());
        if (found == nullptr) return false;
        const size_t hit = static_cast<size_t>(static_cast<const char*>(found) - text.data());
        const size_t start = hit - alternative.anchorOffset;
        if (start + length <= text.size() && matchesAt(start)) return true;
        from = hit + 1;
    }
    return false;
}

}  // namespace

bool RuleRegex::HoldsBackReference(const std::string& expression) {
    for (size_t i = 0; i < expression.size(); ++i) {
        if (expression[i] == '\\') {
            if (++i < expression.size() && expression[i] >= '1' && expression[i] <= '9') return true;
        } else if (expression[i] == '[') {
            i = BracketEnd(expression, i);
            if (i == std::string::npos) return false;  // an open bracket does not compile anyway
        }
    }
    return false;
}

struct RuleRegex::Compiled {
    // An expression with a back-reference is not compiled: it fails as one the library refuses.
    explicit Compiled(const std::string& expression)
        : result(HoldsBackReference(expression) ? REG_ESUBREG
                                                : regcomp(&regex, expression.c_str(), REG_EXTENDED | REG_ICASE)) {
        if (result == 0) literals = LiteralAlternatives(expression);
        if (result == 0 && literals.empty()) required = RequiredLiterals(expression);
    }
    ~Compiled() {
        if (result == 0) regfree(&regex);
    }
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;

    // 0: a match; REG_NOMATCH: none.
    int Search(const std::string& text) const {
        const bool literal = !literals.empty() || !required.empty();
        if (!literal || !InCLocale()) return regexec(&regex, text.c_str(), 0, nullptr, 0);
        const size_t end = std::min(text.find('\0'), text.size());
        std::string lowered(text, 0, end);
        LowerAsciiLetters(lowered);
        if (!required.empty()) {
            for (const std::string& part : required)
                if (memmem(lowered.data(), lowered.size(), part.data(), part.size()) != nullptr)
                    return regexec(&regex, text.c_str(), 0, nullptr, 0);
            return REG_NOMATCH;
        }
        for (const auto& alternative : literals)
            if (Occurs(alternative, lowered)) return 0;
        return REG_NOMATCH;
    }

    regex_t regex{};
    int result;
    std::vector<LiteralAlternative> literals;
    std::vector<std::string> required;  // lowered; only for an expression that is not literals alone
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
    const int result = compiled->Search(text);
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
    return Apply(document, nullptr);
}

std::shared_ptr<XmlDoc> Transformer::Apply(const std::shared_ptr<XmlDoc>& document, TransformOutcome* outcome) {
    const auto& stylesheet = GetDocument();
    if (!stylesheet || stylesheet->GetDoc() == nullptr)
        throw RuntimeException("[Transformer::Apply][no valid stylesheet]", 0);
    return stylesheet->Transform(document, parameters_, RequestTransformLimits(), outcome);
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
