/*
 * Fetches a named document with the shared HttpClient by joining it to the base URL, and returns
 * the body when the status is 2xx. Every failure, including a missing client, a status outside 2xx
 * (the client's -1 and 0 among them) or an exception thrown by the client, is turned into one
 * RuntimeException that carries the URL with its passwords masked. CredentialHttpLoader appends
 * its extension to the name and then delegates to this loader.
 */
#include "http_document_loader.h"

#include "foundation/common/exception.h"
#include "foundation/log/log.h"
#include "secret_mask.h"

namespace velnor::zelvik {

using velnor::common::RuntimeException;

HttpDocumentLoader::HttpDocumentLoader(std::shared_ptr<HttpClient> client, const std::string& baseUrl)
    : AbstractDocumentLoader(baseUrl), client_(std::move(client)) {
    VLOG_DEBUG << "[HttpDocumentLoader::HttpDocumentLoader][create: base_path_=" << MaskUrlPasswords(baseUrl) << "]";
}

std::string HttpDocumentLoader::LoadDocument(const std::string& name) {
    VLOG_DEBUG << "[HttpDocumentLoader::LoadDocument]";
    std::string url = base_path_;
    if (!url.empty() && url.back() != '/') url += "/";
    url += name;
    VLOG_DEBUG << "[HttpDocumentLoader::LoadDocument][url=" << MaskUrlPasswords(url) << "]";
    try {
        if (!client_) throw RuntimeException("HttpDocumentLoader::LoadDocument: no http client", 0);
        client_->Get(url);
        const int status = client_->GetStatus();
        VLOG_DEBUG << "[HttpDocumentLoader::LoadDocument][http code=" << status << "]";
        if (status < 200 || status > 299) throw RuntimeException("bad status", 0);
        std::string text = client_->GetBody();
        VLOG_DEBUG << "[HttpDocumentLoader::LoadDocument][successful load: " << MaskUrlPasswords(base_path_) << "/" << name
                   << "]";
        return text;
    } catch (...) {
        // Any exception, including the two thrown just above, is replaced by this one, so callers
        // see only the masked URL.
        throw RuntimeException("HttpDocumentLoader::LoadDocument: unable to load", MaskUrlPasswords(url), 0);
    }
}

CredentialHttpLoader::CredentialHttpLoader(std::shared_ptr<HttpClient> client, const std::string& baseUrl,
                                           const std::string& extension)
    : HttpDocumentLoader(std::move(client), baseUrl), extension_(extension) {}

std::string CredentialHttpLoader::LoadDocument(const std::string& name) {
    // Example: the name "x" with the extension "ext" loads "x.ext".
    return HttpDocumentLoader::LoadDocument(name + "." + extension_);
}

}  // namespace velnor::zelvik
