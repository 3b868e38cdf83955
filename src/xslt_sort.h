#pragma once
// xsl:sort in O(n log n) that a stop request ends. libxslt's own sort function (a shell sort)
// makes about n²/8 comparisons for some key orders, inside one instruction that nothing stops.
// This one takes the keys as libxslt computes them and orders as libxslt does: data-type text
// (byte order, or the collation of lang) or number (NaN first), ascending or descending, further
// sort keys for ties, and document order for equal keys.
#include <atomic>

#include <libxslt/xsltInternals.h>

namespace velnor::zelvik {

// While it exists, the transformation sorts with SortNodeList; stop (set from any thread) ends a
// sort under way, the node list left as it was and the transformation stopped.
class TransformSortScope {
public:
    TransformSortScope(xsltTransformContextPtr context, const std::atomic<bool>& stop);
    ~TransformSortScope();
    TransformSortScope(const TransformSortScope&) = delete;
    TransformSortScope& operator=(const TransformSortScope&) = delete;

private:
    xsltTransformContextPtr context_;
    const std::atomic<bool>* outer_;
};

// libxslt's sort function signature: sorts context->nodeList by the xsl:sort elements sorts.
void SortNodeList(xsltTransformContextPtr context, xmlNodePtr* sorts, int count);

}  // namespace velnor::zelvik
