#pragma once
// PKCS#7 enveloped-data blocks for the trust center's recipients (triple-DES CBC, DER, base64 in
// lines of 64 characters), and the cache of the selected trust center's recipient credentials.
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <openssl/pkcs7.h>

#include "foundation/common/exception.h"

namespace velnor::zelvik {

class AbstractDocumentLoader;
class Config;

// A block was not made for the key and certificate it was to be opened with.
VELNOR_DECLARE_EXCEPTION(Pkcs7WrongCertificateException, ::velnor::common::RuntimeException,
                         "Pkcs7 wrong certificate exception");

// The smallest RSA key that invoices are encrypted to.
inline constexpr int kMinimumRsaBits = 2048;

// Stateless; make one on the stack for each use. Failures throw RuntimeException.
class SMIMECrypto {
public:
    // The first construction in the process initialises the library (ciphers, digests, error texts).
    SMIMECrypto();

    // out := the base64 block of a MIME octet-stream part holding text from its first "/pid:" on
    // (the whole text without one), encrypted for every certificate (PEM) in order. A certificate
    // that does not parse, is expired or not yet valid, has no RSA key of at least
    // kMinimumRsaBits or does not allow key encipherment fails the whole encryption (CA
    // certificates are accepted).
    void Encrypt(const std::vector<std::string>& certificates, const std::string& text, std::string& out);

    // Opens a base64 block with a PEM private key and its PEM certificate; out := the body of the
    // decrypted MIME part, left unchanged when the body is shorter than 6 characters. Throws
    // Pkcs7WrongCertificateException when the block cannot be opened with this pair.
    void Decrypt(const std::string& key, const std::string& certificate, const std::string& text,
                 std::string& out);

    // (first entry of the issuer name, serial number) per recipient of an enveloped-data block.
    // Serial numbers are 32-bit signed values; one that does not fit is -1.
    static std::vector<std::pair<std::string, long>> GetRecipientIssuerList(PKCS7* block);

    // Why Encrypt would refuse this recipient certificate (PEM), in a few words; "" when it is
    // usable.
    static std::string RecipientCertificateProblem(const std::string& pem);

    // Drops the header lines of a decrypted MIME part and copies its body lines joined; true when
    // the output is good and the body holds at least 6 characters.
    static bool ReadMimeBody(std::istream& input, std::ostream& output);
};

// The certificate (and private-key) texts of the selected trust center's recipients.
class CredentialCache {
public:
    using Credential = std::pair<std::string, std::string>;  // certificate PEM, private-key PEM

    CredentialCache(std::weak_ptr<Config> configuration, std::shared_ptr<AbstractDocumentLoader> certificateLoader,
                    std::shared_ptr<AbstractDocumentLoader> keyLoader);
    virtual ~CredentialCache() = default;

    // Replaces the credentials by those of the selected trust center's recipient items. Strict: a
    // certificate that cannot be loaded throws FileNotFoundException; not strict: it is skipped,
    // and FileNotFoundException is thrown when none could be loaded. A key that cannot be loaded
    // always throws.
    void Load(bool strict);
    const std::vector<Credential>& GetCredentials() const { return credentials_; }

private:
    std::weak_ptr<Config> configuration_;
    std::shared_ptr<AbstractDocumentLoader> certificateLoader_;
    std::shared_ptr<AbstractDocumentLoader> keyLoader_;
    std::vector<Credential> credentials_;
};

}  // namespace velnor::zelvik
