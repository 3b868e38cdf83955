#pragma once
// Limits what schemas and stylesheets may fetch while they compile or run. Downloaded documents
// may name further resources (includes, imports, DTDs, external entities, document()); inside a
// RestrictedResourceScope libxml2 loads only plain relative document names, which the
// configuration's input callbacks serve. Names with a URI scheme (http:, ftp:, file:, a drive),
// absolute paths and ".." segments, also URI-escaped, are refused; other plain names, which
// would come from the working directory, load as missing files.
#include <libxslt/xsltInternals.h>

namespace velnor::zelvik {

class RestrictedResourceScope {
public:
    RestrictedResourceScope();
    ~RestrictedResourceScope();
    RestrictedResourceScope(const RestrictedResourceScope&) = delete;
    RestrictedResourceScope& operator=(const RestrictedResourceScope&) = delete;

    // True when a load was refused on this thread while this scope was the innermost one.
    bool Refused() const { return refused_; }

    // A name that may be loaded: not empty, no scheme, not absolute, no ".." segment, and the same
    // for its URI-unescaped form.
    static bool IsPlainName(const char* name);

private:
    friend struct ResourcePolicyAccess;
    RestrictedResourceScope* outer_;
    bool refused_ = false;
};

// Applies the transformation security preferences: no file writes, no folder creation, no network
// reads or writes, local reads only of plain names. A refused operation stops the transformation.
// False when the preferences could not be applied; the transformation must not run then.
bool ApplyTransformSecurity(xsltTransformContextPtr context);

}  // namespace velnor::zelvik
