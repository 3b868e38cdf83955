#include "xml_doc.h"

#include <climits>
#include <vector>

#include <libxml/parser.h>
#include <libxslt/transform.h>

#include "foundation/common/exception.h"
#include "xml_resource_policy.h"

namespace velnor::zelvik {

using velnor::common::RuntimeException;

namespace {

bool FitsInt(const std::string& text) { return text.size() <= static_cast<size_t>(INT_MAX); }

}  // namespace

// ---- XmlDoc

XmlDoc::XmlDoc(const std::string& text) {
    if (!FitsInt(text)) return;
    document_ = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0);
}

XmlDoc::~XmlDoc() {
    if (document_ != nullptr) xmlFreeDoc(document_);
}

std::string XmlDoc::ToString(const char* encoding) const {
    if (document_ == nullptr) return "";
    xmlChar* buffer = nullptr;
    int size = 0;
    xmlDocDumpMemoryEnc(document_, &buffer, &size, encoding);
    if (buffer == nullptr) return "";
    // The whole dump by its size, so that a 16-bit encoding is not cut at its first zero byte.
    std::string result(reinterpret_cast<const char*>(buffer), size > 0 ? static_cast<size_t>(size) : 0);
    xmlFree(buffer);
    return result;
}

// ---- XsdDoc

XsdDoc::XsdDoc(const std::string& text) { LoadFromMemory(text); }

XsdDoc::~XsdDoc() { Free(); }

void XsdDoc::Free() {
    if (schema_ != nullptr) xmlSchemaFree(schema_);
    schema_ = nullptr;
}

void XsdDoc::LoadFromMemory(const std::string& text) {
    Free();
    xmlSchemaParserCtxtPtr parser =
        FitsInt(text) ? xmlSchemaNewMemParserCtxt(text.data(), static_cast<int>(text.size())) : nullptr;
    if (parser == nullptr)
        throw RuntimeException("XsdDoc::LoadFromMemory: unable to create schema parser context", 0);
    {
        RestrictedResourceScope scope;
        schema_ = xmlSchemaParse(parser);
    }
    xmlSchemaFreeParserCtxt(parser);
    if (schema_ != nullptr) text_ = text;
}

bool XsdDoc::Validate(const std::shared_ptr<XmlDoc>& document, xmlStructuredErrorFunc handler,
                      void* context) const {
    if (schema_ == nullptr) throw RuntimeException("XsdDoc::Validate: no schem available", 0);
    xmlSchemaValidCtxtPtr validation = xmlSchemaNewValidCtxt(schema_);
    if (validation == nullptr) throw RuntimeException("XsdDoc::Validate: unable to create validation context", 0);
    if (!document || document->GetDoc() == nullptr) {
        xmlSchemaFreeValidCtxt(validation);
        throw RuntimeException("XsdDoc::Validate: doc is not a valid xml document", 0);
    }
    xmlSchemaSetValidStructuredErrors(validation, handler, context);
    int result = xmlSchemaValidateDoc(validation, document->GetDoc());
    xmlSchemaFreeValidCtxt(validation);
    return result == 0;
}

bool XsdDoc::Validate(const std::shared_ptr<XmlDoc>& document) const { return Validate(document, nullptr, nullptr); }

// ---- XslDoc

XslDoc::XslDoc(const std::string& text) { LoadFromMemeory(text); }

XslDoc::~XslDoc() {
    if (stylesheet_ != nullptr) xsltFreeStylesheet(stylesheet_);
}

void XslDoc::LoadFromMemeory(const std::string& text) {
    xmlDocPtr document = nullptr;
    bool refused = false;
    if (FitsInt(text)) {
        RestrictedResourceScope scope;
        document = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                 kStylesheetParseOptions);
        refused = scope.Refused();
    }
    if (document != nullptr && refused) {
        // It named an external DTD or entity that it may not load.
        xmlFreeDoc(document);
        document = nullptr;
    }
    if (document == nullptr) throw RuntimeException("XslDoc::LoadFromMemeory: unable to parse xsl from memory", 0);
    LoadFromDoc(document);
}

void XslDoc::LoadFromDoc(xmlDocPtr document) {
    xsltStylesheetPtr compiled = nullptr;
    {
        RestrictedResourceScope scope;
        compiled = xsltParseStylesheetDoc(document);
    }
    if (compiled == nullptr) {
        xmlFreeDoc(document);
        throw RuntimeException("XslDoc::LoadFromDoc: unable to parse xsl from doc", 0);
    }
    if (stylesheet_ != nullptr) xsltFreeStylesheet(stylesheet_);
    stylesheet_ = compiled;
}

std::shared_ptr<XmlDoc> XslDoc::Transform(const std::shared_ptr<XmlDoc>& document,
                                          const std::map<std::string, std::string>& parameters) const {
    if (stylesheet_ == nullptr)
        throw RuntimeException("XslDoc::Transform: unable to transform because xsl is not valid", 0);
    std::vector<const char*> array;
    if (!parameters.empty()) {
        array.reserve(2 * parameters.size() + 2);
        for (const auto& [name, value] : parameters) {
            array.push_back(name.c_str());
            array.push_back(value.c_str());
        }
        array.push_back(nullptr);
        array.push_back(nullptr);
    }
    if (!document || document->GetDoc() == nullptr)
        throw RuntimeException("XslDoc::Transform: unable to transform because doc is not valid", 0);

    xsltTransformContextPtr context = xsltNewTransformContext(stylesheet_, document->GetDoc());
    if (context == nullptr) return nullptr;
    if (!ApplyTransformSecurity(context)) {
        xsltFreeTransformContext(context);
        return nullptr;
    }
    xmlDocPtr result = nullptr;
    {
        RestrictedResourceScope scope;
        result = xsltApplyStylesheetUser(stylesheet_, document->GetDoc(), array.empty() ? nullptr : array.data(),
                                         nullptr, nullptr, context);
    }
    const xsltTransformState state = context->state;
    xsltFreeTransformContext(context);
    if (state == XSLT_STATE_ERROR || state == XSLT_STATE_STOPPED) {
        if (result != nullptr) xmlFreeDoc(result);
        return nullptr;
    }
    return std::make_shared<XmlDoc>(result);
}

// ---- QuoteParam

std::string QuoteParam(const std::string& value) {
    if (value.find('\'') == std::string::npos) return "'" + value + "'";
    if (value.find('"') == std::string::npos) return "\"" + value + "\"";
    std::string expression = "concat('";
    for (char c : value) {
        if (c == '\'')
            expression += "', \"'\", '";
        else
            expression += c;
    }
    expression += "')";
    return expression;
}

}  // namespace velnor::zelvik
