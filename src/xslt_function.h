#pragma once
// The extension functions that the trust center's stylesheets call in the namespace
// "urn:zelvik.CCode": Encrypt(node-set), Decrypt(string) and get-Person(name 1, name 2, date,
// field 4). Failures are reported on libxslt's generic error channel and push no result; none
// throws out of itself. A failing Encrypt also stops the transformation, so that no result holds
// the text that was to be encrypted.
#include <memory>

#include <libxml/xpathInternals.h>
#include <libxslt/xsltInternals.h>

namespace velnor::zelvik {

class Config;

inline constexpr char kZelvikExtensionNamespace[] = "urn:zelvik.CCode";

class XsltFunction {
public:
    // Registers the module once per process; throws RuntimeException when libxslt refuses.
    static void RegisterModule();
    // The configuration whose credential cache Encrypt and Decrypt use; held as a weak reference.
    static void SetCredentialSource(const std::shared_ptr<Config>& config);

    // Called by libxslt for every transformation whose stylesheet uses the namespace.
    static void* InitModule(xsltTransformContextPtr context, const xmlChar* uri);

    static void EXsltEncrypt(xmlXPathParserContextPtr context, int argumentCount);
    static void EXsltDecrypt(xmlXPathParserContextPtr context, int argumentCount);
    static void EXsltGetPerson(xmlXPathParserContextPtr context, int argumentCount);
};

// The module's shutdown function: the module keeps no per-transformation data.
void EmptyCallback(xsltTransformContextPtr context, const xmlChar* uri, void* data);

}  // namespace velnor::zelvik
