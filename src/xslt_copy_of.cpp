#include "xslt_copy_of.h"

#include <mutex>

#include <libxml/xpathInternals.h>
#include <libxslt/transform.h>

#include "xml_memory_budget.h"

namespace velnor::zelvik {

namespace {

// The function through which libxslt's copy-of receives the value evaluated before: its own
// evaluation of it makes no block, and the copy that follows is refusable.
const xmlChar kSourceFunction[] = "zelvik-copy-of-source";

thread_local xmlXPathObjectPtr heldSource = nullptr;

void TakeSource(xmlXPathParserContextPtr parser, int arguments) {
    xmlXPathObjectPtr source = heldSource;
    heldSource = nullptr;
    if (source == nullptr || arguments != 0) {
        // Called by a stylesheet of its own accord: nothing to give.
        xmlXPathFreeObject(source);
        valuePush(parser, xmlXPathNewNodeSet(nullptr));
        return;
    }
    valuePush(parser, source);  // the stack has room: this is the expression's only value
    XmlRefusableWork::ArmInnermost();
}

xmlXPathCompExprPtr SourceExpression() {
    static xmlXPathCompExprPtr expression = nullptr;
    static std::once_flag compiled;
    std::call_once(compiled, [] { expression = xmlXPathCompile(BAD_CAST "zelvik-copy-of-source()"); });
    return expression;
}

// The value of the copy-of's expression, evaluated as libxslt's copy-of evaluates it.
xmlXPathObjectPtr Evaluate(xsltTransformContextPtr context, xmlNodePtr node, xsltStylePreCompPtr comp) {
    xmlXPathContextPtr xpath = context->xpathCtxt;
    xmlNodePtr oldNode = xpath->node;
    const int oldPosition = xpath->proximityPosition;
    const int oldSize = xpath->contextSize;
    const int oldNsNr = xpath->nsNr;
    xmlNsPtr* oldNamespaces = xpath->namespaces;
    xpath->node = node;
    xpath->namespaces = comp->nsList;
    xpath->nsNr = comp->nsNr;
    xmlXPathObjectPtr value = xmlXPathCompiledEval(comp->comp, xpath);
    xpath->node = oldNode;
    xpath->proximityPosition = oldPosition;
    xpath->contextSize = oldSize;
    xpath->nsNr = oldNsNr;
    xpath->namespaces = oldNamespaces;
    return value;
}

void StoppableCopyOf(xsltTransformContextPtr context, xmlNodePtr node, xmlNodePtr inst, xsltElemPreCompPtr item) {
    auto* comp = reinterpret_cast<xsltStylePreCompPtr>(item);
    const bool prepared = context != nullptr && context->xpathCtxt != nullptr &&
                          xmlXPathFunctionLookup(context->xpathCtxt, kSourceFunction) == &TakeSource;
    if (!prepared || node == nullptr || inst == nullptr || comp == nullptr || comp->select == nullptr ||
        comp->comp == nullptr || SourceExpression() == nullptr) {
        xsltCopyOf(context, node, inst, item);
        return;
    }
    xmlXPathObjectPtr source = Evaluate(context, node, comp);
    if (source == nullptr) {
        context->state = XSLT_STATE_STOPPED;  // as libxslt's copy-of on a failed evaluation
        return;
    }
    xsltStylePreComp substitute = *comp;
    substitute.comp = SourceExpression();
    XmlRefusableWork copying;
    heldSource = source;
    xsltCopyOf(context, node, inst, reinterpret_cast<xsltElemPreCompPtr>(&substitute));
    xmlXPathFreeObject(heldSource);  // not taken: the evaluation failed before
    heldSource = nullptr;
}

void Replace(xsltStylesheetPtr stylesheet) {
    for (xsltElemPreCompPtr item = stylesheet->preComps; item != nullptr; item = item->next)
        if (item->type == XSLT_FUNC_COPYOF && item->func == &xsltCopyOf) item->func = &StoppableCopyOf;
    for (xsltStylesheetPtr imported = stylesheet->imports; imported != nullptr; imported = imported->next)
        Replace(imported);
}

}  // namespace

void UseStoppableCopyOf(xsltStylesheetPtr stylesheet) {
    if (stylesheet == nullptr || SourceExpression() == nullptr) return;
    Replace(stylesheet);
}

bool PrepareStoppableCopyOf(xsltTransformContextPtr context) {
    return context != nullptr && context->xpathCtxt != nullptr &&
           xmlXPathRegisterFunc(context->xpathCtxt, kSourceFunction, &TakeSource) == 0;
}

}  // namespace velnor::zelvik
