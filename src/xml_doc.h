#pragma once
// Owners of parsed XML documents, compiled XML Schemas and compiled XSLT stylesheets.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>
#include <libxslt/xsltInternals.h>

namespace velnor::zelvik {

// One parsed XML document; the document is null when the text did not parse.
class XmlDoc {
public:
    explicit XmlDoc(const std::string& text);
    // largeText: text nodes and attribute values may exceed libxml2's default of 10 MB (for invoices,
    // whose file size is bounded). A document that declares entities is parsed with the default
    // limits all the same, so that no entity can expand without bound.
    XmlDoc(const std::string& text, bool largeText);
    // Takes ownership of an already parsed document (may be null).
    explicit XmlDoc(xmlDocPtr document) : document_(document) {}
    virtual ~XmlDoc();
    XmlDoc(const XmlDoc&) = delete;
    XmlDoc& operator=(const XmlDoc&) = delete;

    xmlDocPtr GetDoc() const { return document_; }
    // The serialised document with an XML declaration; null encoding: the one the document records.
    std::string ToString(const char* encoding) const;

private:
    xmlDocPtr document_ = nullptr;
};

// One compiled XML Schema and the text it was compiled from.
class XsdDoc {
public:
    explicit XsdDoc(const std::string& text);
    virtual ~XsdDoc();
    XsdDoc(const XsdDoc&) = delete;
    XsdDoc& operator=(const XsdDoc&) = delete;

    void LoadFromMemory(const std::string& text);
    xmlSchemaPtr GetDoc() const { return schema_; }
    std::string GetText() const { return text_; }

    // True exactly when the document is valid; every validity error goes to handler(context, error).
    bool Validate(const std::shared_ptr<XmlDoc>& document, xmlStructuredErrorFunc handler, void* context) const;
    bool Validate(const std::shared_ptr<XmlDoc>& document) const;

private:
    void Free();
    xmlSchemaPtr schema_ = nullptr;
    std::string text_;
};

// How long the transformation of one file may run before it is stopped: far above what a real
// stylesheet needs, so that only a runaway one (a downloaded stylesheet with exponential
// recursion, say) reaches it.
inline constexpr std::chrono::seconds kTransformTimeLimit{120};

// What the transformation of one file may allocate through libxml2 and libxslt (the result tree,
// strings, node sets, variables): hundreds of times what an invoice's anonymisation takes, so that
// only a stylesheet that grows without end (a string doubled over and over) reaches it.
inline constexpr size_t kTransformMemoryLimit = size_t{512} << 20;

// The XPath operations (steps, nodes visited, comparisons) of one transformation: thousands of
// times what an invoice's anonymisation takes; an XPath runaway (nested counts over every node)
// reaches it within seconds.
inline constexpr unsigned long kXPathOperationLimit = 500'000'000UL;

// The lines of library messages (errors, xsl:message) that one transformation writes to the
// program log; the rest are only counted. A stylesheet in error reports a handful, a hostile one
// thousands a second.
inline constexpr long kTransformErrorLogLines = 100;

// When a transformation is stopped. The cancel predicate and the clock are asked from the
// transforming thread and from a watcher thread that stops a long XPath evaluation through the
// XPath operation limit; the predicate must therefore be safe to call from any thread.
struct TransformLimits {
    // true stops the transformation. Empty: never.
    std::function<bool()> cancelled;
    std::chrono::milliseconds timeLimit = kTransformTimeLimit;
    size_t memoryLimit = kTransformMemoryLimit;
    unsigned long xpathOperationLimit = kXPathOperationLimit;
};

// The limits of a transformation inside a request: the request's cancel flag, and the time,
// memory and XPath limits last set by SetRequestTransformLimits (the constants above by default).
TransformLimits RequestTransformLimits();
// The time, memory and XPath limits of RequestTransformLimits (its cancel predicate is ignored).
void SetRequestTransformLimits(const TransformLimits& limits);

enum class TransformOutcome {
    kDone,       // a result
    kFailed,     // an error of the stylesheet or the library, an operation the security preferences
                 // refuse, or the memory or XPath limit reached
    kCancelled,  // the cancel predicate answered true
    kTimedOut,   // the time limit passed
};

// One compiled XSLT stylesheet; construction throws when the text is no stylesheet.
class XslDoc {
public:
    explicit XslDoc(const std::string& text);
    virtual ~XslDoc();
    XslDoc(const XslDoc&) = delete;
    XslDoc& operator=(const XslDoc&) = delete;

    void LoadFromMemeory(const std::string& text);
    // Compiles the stylesheet from a document, which it then owns (and frees on failure).
    void LoadFromDoc(xmlDocPtr document);
    xsltStylesheetPtr GetDoc() const { return stylesheet_; }

    // Parameter values are XPath expressions (see QuoteParam). Empty pointer: the transformation
    // failed or was stopped. Runs within RequestTransformLimits().
    std::shared_ptr<XmlDoc> Transform(const std::shared_ptr<XmlDoc>& document,
                                      const std::map<std::string, std::string>& parameters) const;
    // The same within the given limits; *outcome (when given) tells why there is no result.
    std::shared_ptr<XmlDoc> Transform(const std::shared_ptr<XmlDoc>& document,
                                      const std::map<std::string, std::string>& parameters,
                                      const TransformLimits& limits, TransformOutcome* outcome) const;

private:
    xsltStylesheetPtr stylesheet_ = nullptr;
};

// An XPath 1.0 expression whose string value is exactly the given text.
std::string QuoteParam(const std::string& value);

// Parse options of stylesheets: NOENT | DTDLOAD | DTDATTR | NOCDATA, as libxslt uses them.
inline constexpr int kStylesheetParseOptions = 16398;

}  // namespace velnor::zelvik
