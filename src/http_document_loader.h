#pragma once
// Document loaders that fetch a document by HTTP GET below a base URL.
#include <memory>
#include <string>

#include "config_loader.h"
#include "http_client.h"

namespace velnor::zelvik {

// GETs base URL + "/" + name (no second slash when the base ends in one; the name alone when the
// base is empty). A status outside 2xx, no connection or a client failure throws RuntimeException.
class HttpDocumentLoader : public AbstractDocumentLoader {
public:
    HttpDocumentLoader(std::shared_ptr<HttpClient> client, const std::string& baseUrl);
    std::string LoadDocument(const std::string& name) override;

private:
    std::shared_ptr<HttpClient> client_;
};

// Loads name + "." + extension, as certificates are named below their URL.
class CredentialHttpLoader : public HttpDocumentLoader {
public:
    CredentialHttpLoader(std::shared_ptr<HttpClient> client, const std::string& baseUrl,
                         const std::string& extension);
    std::string LoadDocument(const std::string& name) override;

private:
    std::string extension_;
};

}  // namespace velnor::zelvik
