#include "xml_resource_policy.h"

#include <cstring>
#include <mutex>

#include <libxml/parser.h>
#include <libxml/uri.h>
#include <libxslt/security.h>

#include "config_loader.h"
#include "foundation/log/log.h"

namespace velnor::zelvik {

namespace {

thread_local RestrictedResourceScope* activeScope = nullptr;
xmlExternalEntityLoader defaultLoader = nullptr;
std::once_flag loaderInstalled;

bool HasScheme(const char* name) {
    // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":" ; a drive letter counts as one.
    const char* p = name;
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) return false;
    while ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '+' ||
           *p == '-' || *p == '.')
        ++p;
    return *p == ':';
}

bool HasParentSegment(const char* name) {
    const char* segment = name;
    for (const char* p = name;; ++p) {
        if (*p == '/' || *p == '\\' || *p == '\0' || *p == '?' || *p == '#') {
            if (p - segment == 2 && segment[0] == '.' && segment[1] == '.') return true;
            if (*p != '/' && *p != '\\') return false;
            segment = p + 1;
        }
    }
}

}  // namespace

struct ResourcePolicyAccess {
    static xmlParserInputPtr Load(const char* url, const char* id, xmlParserCtxtPtr context) {
        RestrictedResourceScope* scope = activeScope;
        if (scope != nullptr && !RestrictedResourceScope::IsPlainName(url)) {
            scope->refused_ = true;
            VLOG_WARN << "[RestrictedResourceScope::Load][refused: " << (url ? url : "(null)") << "]";
            return nullptr;
        }
        if (scope == nullptr) return defaultLoader(url, id, context);
        // A plain name is served by the configuration's documents or not at all: libxml2's own
        // loader would read it from the working directory whenever the configuration's input
        // callbacks are not registered (before the first configuration, after a parser cleanup).
        xmlParserInputPtr input = RefDocumentLoader::OpenInput(url, context);
        if (input == nullptr)
            VLOG_WARN << "[RestrictedResourceScope::Load][no document of the configuration: " << url << "]";
        return input;
    }
};

RestrictedResourceScope::RestrictedResourceScope() : outer_(activeScope) {
    std::call_once(loaderInstalled, [] {
        defaultLoader = xmlGetExternalEntityLoader();
        xmlSetExternalEntityLoader(&ResourcePolicyAccess::Load);
    });
    activeScope = this;
}

RestrictedResourceScope::~RestrictedResourceScope() { activeScope = outer_; }

namespace {

bool IsPlainText(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    if (*name == '/' || *name == '\\') return false;
    return !HasScheme(name) && !HasParentSegment(name);
}

}  // namespace

bool RestrictedResourceScope::IsPlainName(const char* name) {
    if (!IsPlainText(name)) return false;
    // libxml2 opens a name that names no file once more URI-unescaped: that form must pass too.
    if (std::strchr(name, '%') == nullptr) return true;
    if (std::strstr(name, "%00") != nullptr) return false;  // unescaped, the name would end there
    char* unescaped = xmlURIUnescapeString(name, 0, nullptr);
    const bool plain = unescaped != nullptr && IsPlainText(unescaped);
    xmlFree(unescaped);
    return plain;
}

namespace {

int RefuseAndStop(xsltSecurityPrefsPtr, xsltTransformContextPtr context, const char* value) {
    VLOG_WARN << "[XslDoc::Transform][refused by security preferences: " << (value ? value : "(null)") << "]";
    if (context != nullptr) context->state = XSLT_STATE_STOPPED;
    return 0;
}

int CheckLocalRead(xsltSecurityPrefsPtr prefs, xsltTransformContextPtr context, const char* path) {
    if (RestrictedResourceScope::IsPlainName(path)) return 1;
    return RefuseAndStop(prefs, context, path);
}

xsltSecurityPrefsPtr TransformPrefs() {
    // Built once and only read afterwards; libxslt reads it from every transformation's context.
    static xsltSecurityPrefsPtr prefs = [] {
        xsltSecurityPrefsPtr p = xsltNewSecurityPrefs();
        if (p != nullptr) {
            xsltSetSecurityPrefs(p, XSLT_SECPREF_WRITE_FILE, RefuseAndStop);
            xsltSetSecurityPrefs(p, XSLT_SECPREF_CREATE_DIRECTORY, RefuseAndStop);
            xsltSetSecurityPrefs(p, XSLT_SECPREF_READ_NETWORK, RefuseAndStop);
            xsltSetSecurityPrefs(p, XSLT_SECPREF_WRITE_NETWORK, RefuseAndStop);
            xsltSetSecurityPrefs(p, XSLT_SECPREF_READ_FILE, CheckLocalRead);
        }
        return p;
    }();
    return prefs;
}

}  // namespace

bool ApplyTransformSecurity(xsltTransformContextPtr context) {
    xsltSecurityPrefsPtr prefs = TransformPrefs();
    return prefs != nullptr && xsltSetCtxtSecurityPrefs(prefs, context) == 0;
}

}  // namespace velnor::zelvik
