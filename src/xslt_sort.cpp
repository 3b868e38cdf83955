// First of all: the header declares its functions without C linkage, and every other libxslt
// header includes it.
extern "C" {
#include <libxslt/xsltlocale.h>
}

#include "xslt_sort.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

#include <libxml/xpathInternals.h>
#include <libxslt/templates.h>
#include <libxslt/xsltutils.h>

namespace velnor::zelvik {

namespace {

thread_local const std::atomic<bool>* activeStop = nullptr;

struct SortStopped {};

void ThrowIfStopped(const std::atomic<bool>* stop) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) throw SortStopped{};
}

// A text key's collation key could not be made (no memory for it within the budget).
struct CollationKeyFailed {
    xmlNodePtr sort;
};

// One xsl:sort element of a sort under way. Its data-type, order and lang, when given as
// attribute value templates, are evaluated for this sort; libxslt's key computation reads the
// data-type from the compiled element, so it is set there until the end.
class SortKey {
public:
    SortKey(xsltTransformContextPtr context, xmlNodePtr sort, const std::atomic<bool>* stop)
        : context_(context), sort_(sort), stop_(stop), comp_(static_cast<xsltStylePreCompPtr>(sort->psvi)),
          savedNumber_(comp_->number), locale_(comp_->locale), descending_(comp_->descending != 0) {
        if (comp_->stype == nullptr && comp_->has_stype != 0) {
            if (xmlChar* type = Evaluate("data-type")) {
                if (xmlStrEqual(type, BAD_CAST "number"))
                    comp_->number = 1;
                else {
                    if (!xmlStrEqual(type, BAD_CAST "text"))
                        xsltTransformError(context, nullptr, sort, "xsl:sort: no support for data-type = %s\n", type);
                    comp_->number = 0;
                }
                xmlFree(type);
            }
        }
        if (comp_->order == nullptr && comp_->has_order != 0) {
            if (xmlChar* order = Evaluate("order")) {
                if (xmlStrEqual(order, BAD_CAST "descending"))
                    descending_ = true;
                else {
                    if (!xmlStrEqual(order, BAD_CAST "ascending"))
                        xsltTransformError(context, nullptr, sort, "xsl:sort: invalid value %s for order\n", order);
                    descending_ = false;
                }
                xmlFree(order);
            }
        }
        if (comp_->lang == nullptr && comp_->has_lang != 0) {
            if (xmlChar* lang = Evaluate("lang")) {
                ownLocale_ = xsltNewLocale(lang);  // null where the locale is not installed
                locale_ = ownLocale_;
                xmlFree(lang);
            }
        }
        number_ = comp_->number != 0;
    }

    ~SortKey() {
        if (values_ != nullptr) {
            for (int i = 0; i < count_; ++i) xmlXPathFreeObject(values_[i]);
            xmlFree(values_);
        }
        comp_->number = savedNumber_;
        if (ownLocale_ != nullptr) xsltFreeLocale(ownLocale_);
    }

    SortKey(const SortKey&) = delete;
    SortKey& operator=(const SortKey&) = delete;

    // The key of every node of the node list in its present order, computed on first use, as
    // libxslt computes a further key only once two nodes tie on the keys before it. Null: none.
    // A text key with a locale is its collation key, as libxslt's own sort makes it: the keys
    // xsltComputeSortResult gives are the strings themselves.
    xmlXPathObjectPtr* Values() {
        if (!computed_) {
            computed_ = true;
            count_ = context_->nodeList->nodeNr;
            values_ = xsltComputeSortResult(context_, sort_);
            if (values_ != nullptr && !number_ && locale_ != nullptr) ToCollationKeys();
        }
        return values_;
    }

    // Negative, zero or positive as node a sorts before, with or after node b on this key.
    int Compare(int a, int b) const {
        const xmlXPathObjectPtr x = Usable(values_[a]);
        const xmlXPathObjectPtr y = Usable(values_[b]);
        // A node without a key goes last, in either order.
        if (x == nullptr || y == nullptr) return x == y ? 0 : (x == nullptr ? 1 : -1);
        int result;
        if (number_) {
            // NaN sorts before every number.
            const bool xNaN = std::isnan(x->floatval), yNaN = std::isnan(y->floatval);
            if (xNaN || yNaN)
                result = xNaN == yNaN ? 0 : (xNaN ? -1 : 1);
            else
                result = x->floatval == y->floatval ? 0 : (x->floatval > y->floatval ? 1 : -1);
        } else if (locale_ != nullptr) {
            result = xsltLocaleStrcmp(locale_, reinterpret_cast<const xsltLocaleChar*>(x->stringval),
                                      reinterpret_cast<const xsltLocaleChar*>(y->stringval));
        } else {
            result = xmlStrcmp(x->stringval, y->stringval);
        }
        result = (result > 0) - (result < 0);
        return descending_ ? -result : result;
    }

private:
    void ToCollationKeys() {
        for (int i = 0; i < count_; ++i) {
            ThrowIfStopped(stop_);
            const xmlXPathObjectPtr value = values_[i];
            if (value == nullptr || value->type != XPATH_STRING || value->stringval == nullptr) continue;
            xmlChar* key = xsltStrxfrm(locale_, value->stringval);  // from xmlMalloc: within the budget
            if (key == nullptr) throw CollationKeyFailed{sort_};
            xmlFree(value->stringval);
            value->stringval = key;
        }
    }

    xmlChar* Evaluate(const char* attribute) {
        return xsltEvalAttrValueTemplate(context_, sort_, BAD_CAST attribute, nullptr);
    }

    xmlXPathObjectPtr Usable(xmlXPathObjectPtr value) const {
        if (value == nullptr) return nullptr;
        return value->type == (number_ ? XPATH_NUMBER : XPATH_STRING) ? value : nullptr;
    }

    xsltTransformContextPtr context_;
    xmlNodePtr sort_;
    const std::atomic<bool>* stop_;
    xsltStylePreCompPtr comp_;
    const int savedNumber_;
    xsltLocale locale_;  // null: byte order
    xsltLocale ownLocale_ = nullptr;
    bool number_ = false;
    bool descending_;
    bool computed_ = false;
    int count_ = 0;
    xmlXPathObjectPtr* values_ = nullptr;
};

void Sort(xsltTransformContextPtr context, xmlNodePtr* sorts, int count, const std::atomic<bool>* stop) {
    std::vector<std::unique_ptr<SortKey>> keys;
    for (int i = 0; i < count && sorts[i] != nullptr && sorts[i]->psvi != nullptr; ++i)
        keys.push_back(std::make_unique<SortKey>(context, sorts[i], stop));
    ThrowIfStopped(stop);
    if (keys[0]->Values() == nullptr) return;  // no keys: the list stays as it is

    // The positions of the nodes, sorted; the list itself keeps its order until the end, as the
    // further keys are computed from it.
    xmlNodeSetPtr list = context->nodeList;
    std::vector<int> order(static_cast<size_t>(list->nodeNr));
    std::iota(order.begin(), order.end(), 0);
    // Equal on every key: the earlier node first (the stable sort keeps them so).
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        ThrowIfStopped(stop);
        for (const auto& key : keys) {
            if (key->Values() == nullptr) break;
            if (const int result = key->Compare(a, b)) return result < 0;
        }
        return false;
    });
    std::vector<xmlNodePtr> sorted;
    sorted.reserve(order.size());
    for (int position : order) sorted.push_back(list->nodeTab[position]);
    std::copy(sorted.begin(), sorted.end(), list->nodeTab);
}

}  // namespace

TransformSortScope::TransformSortScope(xsltTransformContextPtr context, const std::atomic<bool>& stop)
    : context_(context), outer_(activeStop) {
    activeStop = &stop;
    xsltSetCtxtSortFunc(context, &SortNodeList);
}

TransformSortScope::~TransformSortScope() {
    xsltSetCtxtSortFunc(context_, nullptr);
    activeStop = outer_;
}

void SortNodeList(xsltTransformContextPtr context, xmlNodePtr* sorts, int count) {
    if (context == nullptr || sorts == nullptr || count <= 0 || count >= XSLT_MAX_SORT) return;
    if (sorts[0] == nullptr || sorts[0]->psvi == nullptr) return;
    if (context->nodeList == nullptr || context->nodeList->nodeNr <= 1) return;
    try {
        Sort(context, sorts, count, activeStop);
    } catch (const SortStopped&) {
        context->state = XSLT_STATE_STOPPED;
    } catch (const CollationKeyFailed& failed) {
        xsltTransformError(context, nullptr, failed.sort, "xsl:sort: no collation key for a string\n");
        context->state = XSLT_STATE_STOPPED;
    } catch (...) {
        // Out of memory for the positions: the transformation cannot go on either.
        xsltTransformError(context, nullptr, sorts[0], "xsl:sort: out of memory\n");
        context->state = XSLT_STATE_STOPPED;
    }
}

}  // namespace velnor::zelvik
