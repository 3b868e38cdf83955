/*
 * Adds XSLT extension functions to libxslt under one namespace module. Encrypt serialises a
 * node-set or result-tree fragment and S/MIME-encrypts it for every certificate in the credential
 * cache. Decrypt tries each credential in turn and pushes the plaintext as parsed nodes or as a
 * string. get-Person turns four strings into a pseudonym through ComputePersonId. RegisterModule
 * must run before transformations so that libxslt calls InitModule for each one;
 * SetCredentialSource supplies the configuration that all three functions read across threads.
 * Failures go to libxslt's generic error output, and only Encrypt also stops the transformation.
 */
#include "xslt_function.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxslt/extensions.h>
#include <libxslt/transform.h>
#include <libxslt/variables.h>
#include <libxslt/xsltutils.h>

#include "config.h"
#include "foundation/common/exception.h"
#include "foundation/common/utf8_string.h"
#include "foundation/common/string_util.h"
#include "foundation/log/log.h"
#include "pseudonym.h"
#include "smime_crypto.h"

namespace velnor::zelvik {

using velnor::common::RuntimeException;

namespace {

// Written once at start-up and read by the transformations; the mutex only guards the copy.
std::mutex sourceMutex;
// Held weakly: once the owner releases the configuration, LockCredentialSource yields null and
// Encrypt and Decrypt fail instead of using a dead object.
std::weak_ptr<Config> credentialSource;

// The strong reference returned keeps the configuration alive for the whole of one extension call,
// even if the owner drops it meanwhile.
std::shared_ptr<Config> LockCredentialSource() {
    std::lock_guard<std::mutex> lock(sourceMutex);
    return credentialSource.lock();
}

// The text goes in as a "%s" argument, so a '%' inside an exception message is not read as a
// format directive.
void Report(const std::string& text) { xsltGenericError(xsltGenericErrorContext, "%s", text.c_str()); }

// Used on a wrong argument count so the XPath value stack stays balanced; it stops early when the
// stack runs out before argumentCount values.
void PopAndFreeArguments(xmlXPathParserContextPtr context, int argumentCount) {
    for (int index = 0; index < argumentCount; ++index) {
        xmlXPathObjectPtr argument = valuePop(context);
        if (argument == nullptr) break;
        xmlXPathFreeObject(argument);
    }
}

// Makes the transformation that called a failing Encrypt end without a result.
void StopTransformation(xmlXPathParserContextPtr context) {
    // Outside a transformation there is no transform context, and then nothing is stopped.
    xsltTransformContextPtr transform = xsltXPathGetTransformContext(context);
    if (transform != nullptr) transform->state = XSLT_STATE_STOPPED;
}

// The decrypted text in the encoding of the document it is parsed into.
std::string MatchDocumentEncoding(xmlDocPtr document, const std::string& text) {
    // The document's declared encoding, lower-cased so that "UTF-8" matches; a missing document or
    // declaration counts as utf-8.
    const std::string encoding = velnor::common::ToLowerAscii(document != nullptr && document->encoding != nullptr
                                               ? reinterpret_cast<const char*>(document->encoding)
                                               : "utf-8");
    // Latin-1 bytes such as "\xE9" in a utf-8 document are converted to UTF-8, and UTF-8 text in
    // an iso-8859-1 document is converted to Latin-1; any other encoding passes the text
    // unchanged.
    if (encoding == "utf-8" && !velnor::common::IsUtf8(text))
        return velnor::common::Utf8String(text, velnor::common::Utf8String::kAuto).ToUtf8();
    if (encoding == "iso-8859-1" && velnor::common::IsUtf8(text))
        return velnor::common::Utf8String(text, velnor::common::Utf8String::kAuto).ToLatin1();
    return text;
}

// Pushes the decrypted text as the nodes it parses to in the current node's context, or as a
// string when it does not parse there. The nodes are copied into a tree fragment of the
// transformation, which frees them with its other fragments.
void PushDecrypted(xmlXPathParserContextPtr context, const std::string& text) {
    xmlNodePtr contextNode = context->context->node;
    xsltTransformContextPtr transform = xsltXPathGetTransformContext(context);
    xmlNodePtr list = nullptr;
    // The length limit exists because xmlParseInNodeContext takes an int length. Parsing in the
    // current node's context makes its in-scope namespaces apply to the text.
    if (contextNode != nullptr && transform != nullptr && text.size() < static_cast<size_t>(INT_MAX) &&
        xmlParseInNodeContext(contextNode, text.data(), static_cast<int>(text.size()), 0, &list) == XML_ERR_OK) {
        // The parsed list belongs to the context node's document, so it is copied into a fresh
        // fragment document owned by the transformation and the originals are freed.
        xmlDocPtr container = xsltCreateRVT(transform);
        if (container != nullptr) {
            xsltRegisterLocalRVT(transform, container);
            // Text that parses to no nodes yields a null copy list, and an empty node-set is
            // pushed.
            xmlNodePtr copies = list != nullptr ? xmlDocCopyNodeList(container, list) : nullptr;
            xmlFreeNodeList(list);
            if (copies != nullptr) xmlAddChildList(reinterpret_cast<xmlNodePtr>(container), copies);
            valuePush(context, xmlXPathNewNodeSet(copies));
            return;
        }
    }
    // Reached on a parse failure or when no fragment could be created; any list already built is
    // freed before falling back to a string.
    if (list != nullptr) xmlFreeNodeList(list);
    VLOG_DEBUG << "[XsltFunction::EXsltDecrypt][decrypted text pushed as string]";
    // The string value ends at the first zero byte of the decrypted text.
    valuePush(context, xmlXPathNewCString(text.c_str()));
}

// Deleter that returns strings allocated by libxml2, such as those from xmlXPathPopString, with
// xmlFree.
struct XmlCharFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharFree>;

// Yields null for an empty pointer; ComputePersonId receives such nulls as they are.
char* Chars(const XmlCharPtr& text) { return reinterpret_cast<char*>(text.get()); }

}  // namespace

// Shutdown callback for the module; InitModule returns no module data, so there is nothing to
// release.
void EmptyCallback(xsltTransformContextPtr, const xmlChar*, void*) {}

// A non-zero result from libxslt is turned into a RuntimeException for the caller.
void XsltFunction::RegisterModule() {
    VLOG_DEBUG << "[XsltFunction::RegisterModule]";
    if (xsltRegisterExtModule(reinterpret_cast<const xmlChar*>(kZelvikExtensionNamespace), InitModule,
                              EmptyCallback) != 0)
        throw RuntimeException("xsltRegisterExtModule failed", 0);
}

// Stores only a weak reference; the caller keeps ownership and decides how long the functions can
// work.
void XsltFunction::SetCredentialSource(const std::shared_ptr<Config>& config) {
    std::lock_guard<std::mutex> lock(sourceMutex);
    credentialSource = config;
}

// Called by libxslt for each transformation that uses the namespace; the null it returns is the
// module data that EmptyCallback receives.
void* XsltFunction::InitModule(xsltTransformContextPtr context, const xmlChar* uri) {
    VLOG_DEBUG << "[XsltFunction::InitModule]";
    xsltRegisterExtFunction(context, reinterpret_cast<const xmlChar*>("Encrypt"), uri, EXsltEncrypt);
    xsltRegisterExtFunction(context, reinterpret_cast<const xmlChar*>("Decrypt"), uri, EXsltDecrypt);
    xsltRegisterExtFunction(context, reinterpret_cast<const xmlChar*>("get-Person"), uri, EXsltGetPerson);
    return nullptr;
}

void XsltFunction::EXsltEncrypt(xmlXPathParserContextPtr context, int argumentCount) {
    static const char kFailed[] = "Encrypt() failed\n";
    if (argumentCount != 1) {
        PopAndFreeArguments(context, argumentCount);
        Report(kFailed);
        StopTransformation(context);
        return;
    }
    bool pushed = false;
    xmlXPathObjectPtr argument = nullptr;
    xmlBufferPtr buffer = nullptr;
    try {
        std::shared_ptr<Config> config = LockCredentialSource();
        std::shared_ptr<CredentialCache> cache = config ? config->GetCredentialCache() : nullptr;
        // Taken off the stack in every case: a failure must not leave the node-set as the result.
        argument = valuePop(context);
        if (!config) throw RuntimeException("[XsltFunction::EXsltEncrypt][no configuration]", 0);
        if (!cache) throw RuntimeException("[XsltFunction::EXsltEncrypt][no credential cache available]", 0);
        // A node-set, or a result-tree fragment (a variable built from content), as libxslt's own
        // node-set pop takes them.
        const bool fragment = argument != nullptr && argument->type == XPATH_XSLT_TREE;
        if (argument == nullptr || (argument->type != XPATH_NODESET && !fragment) || argument->nodesetval == nullptr ||
            argument->nodesetval->nodeNr < 1 || argument->nodesetval->nodeTab[0] == nullptr)
            throw RuntimeException("[XsltFunction::EXsltEncrypt][argument is no node-set with a node]", 0);
        xmlNodePtr node = argument->nodesetval->nodeTab[0];
        // A fragment is encrypted whole: all nodes of its content, not its document root.
        if (fragment) node = node->children;
        if (node == nullptr) throw RuntimeException("[XsltFunction::EXsltEncrypt][empty result-tree fragment]", 0);
        buffer = xmlBufferCreate();
        if (buffer == nullptr) throw RuntimeException("[XsltFunction::EXsltEncrypt][no buffer]", 0);
        // A node-set contributes only its first node, because part becomes null after one pass; a
        // fragment contributes all its top-level siblings, so <a/><b/> is serialised as both
        // elements into one text.
        for (xmlNodePtr part = node; part != nullptr; part = fragment ? part->next : nullptr) {
            // A fragment's nodes are dumped with the fragment's own document, a node-set node with
            // the context document; fewer than one byte written counts as failure.
            if (xmlNodeDump(buffer, fragment ? part->doc : context->context->doc, part, 2, 1) < 1)
                throw RuntimeException("[XsltFunction::EXsltEncrypt][node not serialised]", 0);
        }
        const std::string text = reinterpret_cast<const char*>(xmlBufferContent(buffer));

        std::vector<std::string> certificates;
        // The text is encrypted once for every cached certificate, so the key of any one
        // credential can decrypt it.
        for (const auto& credential : cache->GetCredentials()) certificates.push_back(credential.first);
        std::string result;
        SMIMECrypto crypto;
        crypto.Encrypt(certificates, text, result);
        xmlXPathObjectPtr value = xmlXPathNewCString(result.c_str());
        if (value == nullptr) throw RuntimeException("[XsltFunction::EXsltEncrypt][no result object]", 0);
        valuePush(context, value);
        pushed = true;
    } catch (const velnor::common::Exception& error) {
        VLOG_ERROR << "[XsltFunction::EXsltEncrypt][" << error.DisplayText() << "]";
    } catch (const std::exception& error) {
        VLOG_ERROR << "[XsltFunction::EXsltEncrypt][" << error.what() << "]";
    } catch (...) {
        VLOG_ERROR << "[XsltFunction::EXsltEncrypt][unknown exception]";
    }
    // Runs after both success and failure; the popped argument is always freed because only the
    // new string value is left on the stack.
    if (buffer != nullptr) xmlBufferFree(buffer);
    if (argument != nullptr) xmlXPathFreeObject(argument);
    if (!pushed) {
        Report(kFailed);
        StopTransformation(context);
    }
}

// Unlike Encrypt, a failure pushes no value and does not stop the transformation; it is only
// reported.
void XsltFunction::EXsltDecrypt(xmlXPathParserContextPtr context, int argumentCount) {
    VLOG_DEBUG << "[XsltFunction::EXsltDecrypt][decrypt pkcs7 block]";
    if (argumentCount != 1) {
        PopAndFreeArguments(context, argumentCount);
        Report("Decrypt() failed\n");
        return;
    }
    XmlCharPtr argument;
    try {
        std::shared_ptr<Config> config = LockCredentialSource();
        std::shared_ptr<CredentialCache> cache = config ? config->GetCredentialCache() : nullptr;
        // Taken off the stack in every case: a failure must not leave the block as the result.
        argument.reset(xmlXPathPopString(context));
        if (!config) throw RuntimeException("[XsltFunction::EXsltDecrypt][no node to decrypt]", 0);
        if (!cache) throw RuntimeException("[XsltFunction::EXsltDecrypt][no credential cache available]", 0);
        if (!argument) throw RuntimeException("no node to encrypt because of invalid config", 0);

        const auto& credentials = cache->GetCredentials();
        // With no credentials the call returns without a value and without an error report.
        if (credentials.empty()) {
            VLOG_DEBUG << "[XsltFunction::EXsltDecrypt][no credentials]";
            return;
        }
        const std::string text = Chars(argument);
        std::string result;
        bool decrypted = false;
        SMIMECrypto crypto;
        // Credentials are tried in order until one succeeds. A wrong-certificate failure is logged
        // as a warning and any other RuntimeException as an error; other exception types leave the
        // loop and reach the outer handler.
        for (size_t nr = 0; nr < credentials.size() && !decrypted; ++nr) {
            try {
                crypto.Decrypt(credentials[nr].second, credentials[nr].first, text, result);
                decrypted = true;
            } catch (const Pkcs7WrongCertificateException& error) {
                VLOGF(velnor::log::kWarn, "[XsltFunction::EXsltDecrypt][block was not encrypted with credential nr %d][%s]",
                      static_cast<int>(nr), error.Message().c_str());
            } catch (const RuntimeException& error) {
                VLOGF(velnor::log::kError, "[XsltFunction::EXsltDecrypt][problem with credential nr %d][%s]",
                      static_cast<int>(nr), error.Message().c_str());
            }
        }
        if (!decrypted) throw RuntimeException("[XsltFunction::EXsltDecrypt][decrypt failed]", 0);
        // The text is adapted to the encoding of the document that holds the context node, then
        // parsed or pushed as a string.
        PushDecrypted(context, MatchDocumentEncoding(context->context->doc, result));
    } catch (const RuntimeException& error) {
        Report("Decrypt() failed: " + error.DisplayText() + "\n");
    } catch (...) {
        Report("Decrypt() failed\n");
    }
}

void XsltFunction::EXsltGetPerson(xmlXPathParserContextPtr context, int argumentCount) {
    if (argumentCount != 4) {
        PopAndFreeArguments(context, argumentCount);
        xsltGenericError(xsltGenericErrorContext, "get-Person() failed: insufficient args (%d args instead of 4)\n",
                         argumentCount);
        return;
    }
    // XPath leaves the last argument on top of the stack, so the four are popped in reverse order.
    XmlCharPtr field4(xmlXPathPopString(context));
    XmlCharPtr date(xmlXPathPopString(context));
    XmlCharPtr name2(xmlXPathPopString(context));
    XmlCharPtr name1(xmlXPathPopString(context));
    // YYYY-MM-DD becomes YYYYMMDD; a shorter text is handed on for the date check to judge.
    if (date && std::strlen(Chars(date)) >= 10) {
        char* text = Chars(date);
        text[4] = text[5];
        text[5] = text[6];
        text[6] = text[8];
        text[7] = text[9];
        text[8] = '\0';
    }
    char pseudonym[32] = {};
    // Starts as the digest failure code so that an exception from ComputePersonId is reported with
    // that code.
    int code = kPersonIdDigestFailed;
    try {
        code = ComputePersonId(Chars(name1), Chars(name2), Chars(date), Chars(field4), pseudonym);
    } catch (...) {
        VLOG_ERROR << "[XsltFunction::EXsltGetPerson][pseudonym failed with an exception]";
    }
    // Any code other than kPersonIdOk is reported and no value is pushed.
    if (code != kPersonIdOk) {
        xsltGenericError(xsltGenericErrorContext, "get-Person() failed: code %d\n", code);
        return;
    }
    valuePush(context, xmlXPathNewCString(pseudonym));
}

}  // namespace velnor::zelvik
