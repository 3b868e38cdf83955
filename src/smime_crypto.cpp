/*
 * Wraps OpenSSL to build and open PKCS#7 enveloped data in S/MIME form, and loads the credentials
 * that needs. Encrypt puts a MIME content header before the text, encrypts it for every recipient
 * certificate that passes the checks, and returns the block base64-encoded. Decrypt reverses this
 * with a PEM key and certificate, then drops the MIME header through ReadMimeBody. The deleters in
 * the anonymous namespace own each OpenSSL object, so a Fail throw frees whatever was built so
 * far. CredentialCache fetches, through two document loaders, a certificate and an optional key
 * for each recipient item of the configured trust center.
 */
#include "smime_crypto.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "config.h"
#include "config_loader.h"
#include "foundation/log/log.h"

namespace velnor::zelvik {

using velnor::common::FileNotFoundException;
using velnor::common::RuntimeException;

namespace {

// Each deleter pairs one OpenSSL type with its free call, so the unique_ptr aliases below release
// the object on every return and throw path.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct X509StackFree {
    void operator()(STACK_OF(X509) * stack) const { sk_X509_pop_free(stack, X509_free); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct Pkcs7Free {
    void operator()(PKCS7* block) const { PKCS7_free(block); }
};
struct OpensslFree {
    void operator()(unsigned char* data) const { OPENSSL_free(data); }
};
struct EncodeContextFree {
    void operator()(EVP_ENCODE_CTX* context) const { EVP_ENCODE_CTX_free(context); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509StackPtr = std::unique_ptr<STACK_OF(X509), X509StackFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
using DerPtr = std::unique_ptr<unsigned char, OpensslFree>;
using EncodeContextPtr = std::unique_ptr<EVP_ENCODE_CTX, EncodeContextFree>;

constexpr int kNidEnveloped = NID_pkcs7_enveloped;  // 23
// Buffer sizes: ReadLine takes at most 4095 characters per line, and the decrypted data is drained
// in pieces of this size.
constexpr size_t kLineBuffer = 4096;
constexpr int kReadPiece = 1024;

// Clears the OpenSSL error queue first, so a later call does not see errors left by this failure.
[[noreturn]] void Fail(const char* message) {
    ERR_clear_error();
    throw RuntimeException(message, 0);
}

// Never asks for a pass phrase: an encrypted key simply does not load.
int NoPassPhrase(char*, int, int, void*) { return -1; }

// A memory BIO holding text, or null when it cannot be made or filled (an empty text included).
BioPtr MemoryBioWith(const std::string& text) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // BIO_puts returns the number of bytes written, so an empty text gives 0 and the BIO is
    // dropped.
    if (bio && BIO_puts(bio.get(), text.c_str()) < 1) bio.reset();
    return bio;
}

// Serial numbers as the 32-bit signed values the block lists report.
long SerialValue(const ASN1_INTEGER* serial) {
    int64_t value = 0;
    // A serial that cannot be read, or does not fit in 32 signed bits, becomes -1.
    if (ASN1_INTEGER_get_int64(&value, serial) != 1 || value < INT32_MIN || value > INT32_MAX) return -1;
    return static_cast<long>(value);
}

// "issuer (0xhex,decimal)"; the hexadecimal form of a negative value is its 32-bit complement.
std::string IssuerText(const std::pair<std::string, long>& recipient) {
    char serial[48];
    // For example, serial -1 prints as " (0xffffffff,-1)", and serial 255 prints as " (0xff,255)".
    std::snprintf(serial, sizeof serial, " (0x%x,%ld)", static_cast<uint32_t>(recipient.second), recipient.second);
    return recipient.first + serial;
}

std::string NameText(X509_NAME* name) {
    // X509_NAME_oneline allocates the text when given no buffer, so it is copied and then freed
    // here. A null result gives "".
    char* text = X509_NAME_oneline(name, nullptr, 0);
    std::string result = text != nullptr ? text : "";
    OPENSSL_free(text);
    return result;
}

// Why a recipient certificate may not be encrypted to, or "" when it may.
std::string CertificateProblem(X509* certificate) {
    // X509_cmp_current_time returns 0 when the time cannot be compared, so an unreadable date also
    // counts as expired or not yet valid. The checks run in order, and only the first problem
    // found is returned.
    if (X509_cmp_current_time(X509_get0_notAfter(certificate)) <= 0) return "certificate expired";
    if (X509_cmp_current_time(X509_get0_notBefore(certificate)) >= 0) return "certificate not yet valid";
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return "certificate key is not an RSA key";
    if (EVP_PKEY_get_bits(key) < kMinimumRsaBits)
        return "RSA key of " + std::to_string(EVP_PKEY_get_bits(key)) + " bits, below " +
               std::to_string(kMinimumRsaBits);
    // No key-usage extension means every usage is allowed.
    if ((X509_get_key_usage(certificate) & KU_KEY_ENCIPHERMENT) == 0)
        return "certificate not usable for key encipherment";
    return "";
}

// Refuses a recipient certificate that is outside its validity, has no RSA key of at least
// kMinimumRsaBits or may not encipher keys. A CA certificate is a recipient like any other: a
// self-signed one as "openssl req -x509" makes it is marked CA:TRUE.
void CheckRecipientCertificate(X509* certificate) {
    const std::string problem = CertificateProblem(certificate);
    // The checks can leave entries in the error queue even on success, so it is cleared before
    // either outcome.
    ERR_clear_error();
    if (problem.empty()) return;
    const std::string subject = NameText(X509_get_subject_name(certificate));
    VLOG_ERROR << "[SMIMECrypto::Encrypt][" << problem << "][" << subject << "]";
    throw RuntimeException("SMIMECrypto::Encrypt: " + problem, subject, 0);
}

// Reads one line as a 4096-byte buffer does; false when nothing could be read or the line was
// longer than the buffer.
bool ReadLine(std::istream& input, std::string& line) {
    char buffer[kLineBuffer];
    // getline consumes the newline and sets failbit at end of input or on a line of 4096 or more
    // characters. An empty line still succeeds.
    input.getline(buffer, sizeof buffer);
    if (input.fail()) return false;
    line.assign(buffer);
    return true;
}

void CutAtCarriageReturn(std::string& line) {
    // Everything from the first carriage return on is dropped, not just the return itself.
    const size_t cr = line.find('\r');
    if (cr != std::string::npos) line.erase(cr);
}

}  // namespace

// Parses the first PEM certificate of the text and checks it without throwing. An empty or
// unparsable text yields "no PEM X.509 certificate".
std::string SMIMECrypto::RecipientCertificateProblem(const std::string& pem) {
    BioPtr bio = MemoryBioWith(pem);
    X509Ptr certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, NoPassPhrase, nullptr) : nullptr);
    const std::string problem = certificate ? CertificateProblem(certificate.get()) : "no PEM X.509 certificate";
    ERR_clear_error();
    return problem;
}

SMIMECrypto::SMIMECrypto() {
    // call_once runs the OpenSSL initialisation once per process, however many instances are made
    // or threads construct them.
    static std::once_flag initialised;
    std::call_once(initialised, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                                OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                            nullptr);
    });
}

void SMIMECrypto::Encrypt(const std::vector<std::string>& certificates, const std::string& text, std::string& out) {
    VLOG_DEBUG << "[SMIMECrypto::Encrypt]";
    ERR_clear_error();
    // When the text contains "/pid:", everything before its first occurrence is left out of the
    // encrypted content.
    const size_t pid = text.find("/pid:");
    const char* plain = pid == std::string::npos ? text.c_str() : text.c_str() + pid;

    BioPtr content(BIO_new(BIO_s_mem()));
    if (!content) Fail("SMIMECrypto::Encrypt: openssl BIO_new failed");
    // This header is what ReadMimeBody skips after decryption: the Content-Type line and the empty
    // line after it.
    BIO_puts(content.get(), "Content-Type: application/octet-stream\n\n");
    // An empty text (no "/pid:" present) writes 0 bytes and fails here.
    if (BIO_puts(content.get(), plain) < 1) Fail("SMIMECrypto::Encrypt: openssl BIO_puts failed");

    X509StackPtr stack(sk_X509_new_null());
    if (!stack) Fail("SMIMECrypto::Encrypt: openssl sk_X509_new_null failed");
    for (const std::string& pem : certificates) {
        BioPtr bio = MemoryBioWith(pem);
        if (!bio) Fail("SMIMECrypto::Encrypt: openssl BIO_puts certificate X509 failed");
        X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, NoPassPhrase, nullptr));
        if (!certificate) {
            VLOG_ERROR << "[SMIMECrypto::Encrypt][certificate is no PEM X.509 certificate]";
            Fail("SMIMECrypto::Encrypt: openssl BIO_puts certificate X509 failed");
        }
        // Throws on the first unusable certificate, so no block is made when any recipient is
        // refused.
        CheckRecipientCertificate(certificate.get());
        if (sk_X509_push(stack.get(), certificate.get()) < 1)
            Fail("SMIMECrypto::Encrypt: openssl sk_X509_new_null failed");
        // After a successful push the stack owns the certificate and frees it via
        // sk_X509_pop_free, so the local pointer must give it up. A failed push leaves ownership
        // here.
        certificate.release();
    }
    // An empty certificate list ends here, before any encryption.
    if (sk_X509_num(stack.get()) < 1) Fail("SMIMECrypto::Encrypt: no certificate available");

    // Triple-DES CBC with flags 0 gives a full S/MIME block whose content starts with the header
    // written above.
    Pkcs7Ptr block(PKCS7_encrypt(stack.get(), content.get(), EVP_des_ede3_cbc(), 0));
    if (!block) Fail("SMIMECrypto::Encrypt: openssl PKCS7_encrypt failed");

    unsigned char* derBytes = nullptr;
    const int length = i2d_PKCS7(block.get(), &derBytes);
    // i2d_PKCS7 allocates the DER bytes itself, and DerPtr frees them with OPENSSL_free.
    DerPtr der(derBytes);
    if (length < 0 || !der) Fail("SMIMECrypto::Encrypt: openssl i2d_PKCS7 failed");

    EncodeContextPtr encoder(EVP_ENCODE_CTX_new());
    if (!encoder) Fail("SMIMECrypto::Encrypt: openssl BIO_new failed");
    // EVP_ENCODE_LENGTH bounds the base64 output, including line breaks, for length input bytes.
    // The string is trimmed to the bytes actually written after encoding.
    std::string encoded(static_cast<size_t>(EVP_ENCODE_LENGTH(length)) + 1, '\0');
    auto* target = reinterpret_cast<unsigned char*>(encoded.data());
    int written = 0;
    int finalWritten = 0;
    EVP_EncodeInit(encoder.get());
    if (EVP_EncodeUpdate(encoder.get(), target, &written, der.get(), length) != 1)
        Fail("SMIMECrypto::Encrypt: openssl i2d_PKCS7 failed");
    // EncodeFinal flushes the last partial group of up to 48 input bytes that EncodeUpdate still
    // holds.
    EVP_EncodeFinal(encoder.get(), target + written, &finalWritten);
    encoded.resize(static_cast<size_t>(written) + static_cast<size_t>(finalWritten));
    out = std::move(encoded);
    VLOG_DEBUG << "[SMIMECrypto::Encrypt][block made for " << certificates.size() << " certificate(s)]";
}

void SMIMECrypto::Decrypt(const std::string& key, const std::string& certificate, const std::string& text,
                          std::string& out) {
    VLOG_DEBUG << "[SMIMECrypto::Decrypt]";
    ERR_clear_error();
    KeyPtr privateKey;
    {
        BioPtr bio(BIO_new(BIO_s_mem()));
        if (!bio) Fail("SMIMECrypto::Decrypt: openssl BIO_new failed");
        if (BIO_puts(bio.get(), key.c_str()) < 1) Fail("SMIMECrypto::Decrypt: openssl BIO_puts failed");
        // With NoPassPhrase an encrypted PEM key yields null, and that ends in the "no key or
        // cert" failure below.
        privateKey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassPhrase, nullptr));
    }
    X509Ptr cert;
    {
        BioPtr bio(BIO_new(BIO_s_mem()));
        if (!bio) Fail("SMIMECrypto::Decrypt: openssl BIO_new failed");
        if (BIO_puts(bio.get(), certificate.c_str()) < 1) Fail("SMIMECrypto::Decrypt: openssl BIO_puts failed");
        cert.reset(PEM_read_bio_X509(bio.get(), nullptr, NoPassPhrase, nullptr));
    }
    if (!privateKey || !cert) Fail("SMIMECrypto::Decrypt: openssl no key or cert");

    Pkcs7Ptr block;
    // Texts of INT_MAX bytes or more are not decoded, because the decoder takes an int length.
    // They end in the d2i failure.
    if (text.size() < static_cast<size_t>(INT_MAX)) {
        // Base64 decodes to at most three quarters of its input, so the input size plus 4 always
        // holds the result.
        std::string decoded(text.size() + 4, '\0');
        auto* target = reinterpret_cast<unsigned char*>(decoded.data());
        EncodeContextPtr decoder(EVP_ENCODE_CTX_new());
        if (!decoder) Fail("SMIMECrypto::Decrypt: openssl BIO_new failed");
        int written = 0;
        int finalWritten = 0;
        EVP_DecodeInit(decoder.get());
        EVP_DecodeUpdate(decoder.get(), target, &written, reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size()));
        // DecodeUpdate reports a negative count on invalid base64. It is clamped to 0, so d2i then
        // sees only what FinalWritten adds and normally fails.
        if (written < 0) written = 0;
        EVP_DecodeFinal(decoder.get(), target + written, &finalWritten);
        if (finalWritten < 0) finalWritten = 0;
        const unsigned char* cursor = target;
        block.reset(d2i_PKCS7(nullptr, &cursor, static_cast<long>(written) + finalWritten));
    }
    if (!block) Fail("[SMIMECrypto::Decrypt][openssl d2i_PKCS7 failed]");

    // The recipients' issuers and serials are read before decryption, so they can be logged and,
    // on failure, named in the exception.
    const auto recipients = GetRecipientIssuerList(block.get());
    {
        std::string expected;
        for (const auto& recipient : recipients) expected += "issuer (id): " + IssuerText(recipient) + ";";
        VLOG_INFO << "[SMIMECrypto::Decrypt][expected certificate issuer = " << expected << "]";
    }

    BioPtr decrypted(BIO_new(BIO_s_mem()));
    if (!decrypted) Fail("SMIMECrypto::Decrypt: openssl BIO_new failed");
    if (PKCS7_decrypt(block.get(), privateKey.get(), cert.get(), decrypted.get(), 0) == 1) {
        std::stringstream content;
        char piece[kReadPiece];
        int count = 0;
        // Drains the decrypted BIO completely, in pieces of up to 1024 bytes.
        while ((count = BIO_read(decrypted.get(), piece, sizeof piece)) > 0)
            content.write(piece, count);
        std::ostringstream body;
        // When ReadMimeBody finds no body of at least 6 characters, out keeps its earlier value
        // and no error is raised.
        if (ReadMimeBody(content, body)) {
            out = body.str();
            VLOG_DEBUG << "[SMIMECrypto::Decrypt][block decrypted]";
        } else {
            VLOG_DEBUG << "[SMIMECrypto::Decrypt][decrypted block has no body]";
        }
        ERR_clear_error();
        return;
    }

    // The first queued error is discarded, and the reason text comes from the second. When the
    // queue holds only one error, the second code is 0.
    ERR_get_error();
    const unsigned long second = ERR_get_error();
    ERR_clear_error();
    char reason[256];
    ERR_error_string_n(second, reason, sizeof reason);
    std::string message = std::string("openssl PKCS7_decrypt failed: ") + reason;
    for (const auto& recipient : recipients) message += ", certificate issuer (id): " + IssuerText(recipient);
    // The message lists every recipient issuer of the block, so the caller can see which
    // certificate the data was encrypted for.
    throw Pkcs7WrongCertificateException(message, 0);
}

std::vector<std::pair<std::string, long>> SMIMECrypto::GetRecipientIssuerList(PKCS7* block) {
    std::vector<std::pair<std::string, long>> list;
    if (block == nullptr) {
        VLOG_ERROR << "[SMIMECrypto::GetRecipientIssuerList][no valid pkcs7 structure available]";
        return list;
    }
    // Anything other than enveloped data, or a block without recipient infos, gives an empty list
    // rather than an exception.
    const int type = OBJ_obj2nid(block->type);
    if (type != kNidEnveloped) {
        VLOG_ERROR << "[SMIMECrypto::GetRecipientIssuerList][no pkcs7 enevelop type. type: " << type << "]";
        return list;
    }
    if (block->d.enveloped == nullptr || block->d.enveloped->recipientinfo == nullptr) {
        VLOG_ERROR << "[SMIMECrypto::GetRecipientIssuerList][no pkcs7 enevelop information available]";
        return list;
    }
    STACK_OF(PKCS7_RECIP_INFO)* infos = block->d.enveloped->recipientinfo;
    for (int index = 0; index < sk_PKCS7_RECIP_INFO_num(infos); ++index) {
        PKCS7_RECIP_INFO* info = sk_PKCS7_RECIP_INFO_value(infos, index);
        // A recipient entry without issuer or serial is logged and skipped, so the list can be
        // shorter than the block's recipient count.
        if (info == nullptr || info->issuer_and_serial == nullptr || info->issuer_and_serial->issuer == nullptr ||
            info->issuer_and_serial->serial == nullptr) {
            VLOG_ERROR << "[SMIMECrypto::GetRecipientIssuerList][no issuer information available]";
            continue;
        }
        std::string issuer;
        X509_NAME* name = info->issuer_and_serial->issuer;
        // Only the value of the issuer name's first entry is kept, without its field name. A name
        // with no entries gives "".
        if (X509_NAME_entry_count(name) > 0) {
            const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, 0));
            if (data != nullptr)
                issuer.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                              static_cast<size_t>(ASN1_STRING_length(data)));
        }
        list.emplace_back(issuer, SerialValue(info->issuer_and_serial->serial));
    }
    return list;
}

// Copies the body of a decrypted MIME text to output, skipping the leading header block. Example:
// "Content-Type: application/octet-stream\n\nHELLO WORLD\n" is a header line, then an empty line
// ends the header, and "HELLO WORLD" is written: 11 characters, so it returns true.
bool SMIMECrypto::ReadMimeBody(std::istream& input, std::ostream& output) {
    size_t count = 0;
    std::string line;
    const bool firstRead = ReadLine(input, line);
    // A failed first read counts as an empty line, and no further reading happens.
    if (!firstRead) line.clear();
    CutAtCarriageReturn(line);

    bool header = line.rfind("Content-Type", 0) == 0;
    if (!header) {
        // When the first line is not a Content-Type header, one leading space is removed, or else
        // the space after the first "invoice:", before testing for a "<?" start.
        if (!line.empty() && line[0] == ' ') {
            line.erase(0, 1);
        } else {
            const size_t invoice = line.find("invoice: ");
            if (invoice != std::string::npos) line.erase(invoice + 8, 1);
        }
        header = line.rfind("<?", 0) == 0;
    }

    bool readFailed = !firstRead;
    // A header block, including a "<?" first line, is skipped up to and including the first line
    // shorter than 3 characters once its carriage return is cut.
    if (header) {
        std::string headerLine;
        for (;;) {
            if (!ReadLine(input, headerLine)) {
                readFailed = true;
                break;
            }
            CutAtCarriageReturn(headerLine);
            if (headerLine.size() < 3) break;
        }
    } else if (firstRead) {
        output << line;
        count += line.size();
    }

    // Lines are written without their newlines, so the body comes out concatenated. Reading stops
    // at end of input or on an overlong line.
    while (!readFailed) {
        if (!ReadLine(input, line)) break;
        const size_t cr = line.find('\r');
        // A single carriage return at the end of a line is dropped. Any other carriage returns in
        // the line become newlines.
        if (cr != std::string::npos && cr + 1 == line.size()) {
            line.pop_back();
        } else {
            for (char& c : line)
                if (c == '\r') c = '\n';
        }
        output << line;
        count += line.size();
    }
    // Resets the failbit that ended the reading, so the stream can be used again.
    input.clear();
    // Fewer than 6 body characters in total counts as no body.
    return !output.bad() && count >= 6;
}

// The configuration is held weakly, so the cache does not keep it alive. Load does nothing once it
// is gone.
CredentialCache::CredentialCache(std::weak_ptr<Config> configuration,
                                 std::shared_ptr<AbstractDocumentLoader> certificateLoader,
                                 std::shared_ptr<AbstractDocumentLoader> keyLoader)
    : configuration_(std::move(configuration)),
      certificateLoader_(std::move(certificateLoader)),
      keyLoader_(std::move(keyLoader)) {}

void CredentialCache::Load(bool strict) {
    VLOG_DEBUG << "[CredentialCache::Load][strict=" << strict << "]";
    // Without a configuration, Load returns before clearing, so credentials from an earlier load
    // stay.
    std::shared_ptr<Config> configuration = configuration_.lock();
    if (!configuration) {
        VLOG_DEBUG << "[CredentialCache::Load][no configuration]";
        return;
    }
    credentials_.clear();
    std::shared_ptr<CenterInfo> center = configuration->GetTrustCenter();
    // With no trust center selected, the cache stays empty and nothing is thrown, even when
    // strict.
    if (!center) {
        VLOG_DEBUG << "[CredentialCache::Load][no trust center selected]";
        return;
    }
    const std::vector<std::string> items = center->GetRcptItems();
    // The trust center's URL becomes the certificate loader's base path only when the loader has
    // none set.
    if (certificateLoader_ && certificateLoader_->GetBasePath().empty()) certificateLoader_->SetBasePath(center->GetUrl());

    for (const std::string& item : items) {
        std::string certificate;
        try {
            if (!certificateLoader_) throw RuntimeException("CredentialCache::Load: no certificate loader", 0);
            certificate = certificateLoader_->LoadDocument(item);
        } catch (const RuntimeException& error) {
            VLOG_WARN << "[CredentialCache::Load][could not load certificate][" << item << "][" << error.DisplayText()
                      << "]";
            // In strict mode a missing certificate aborts the load. Otherwise that item is skipped
            // and the next one is tried.
            if (strict) throw FileNotFoundException("Could not load certificate file", item, 0);
            continue;
        }
        std::string key;
        if (keyLoader_) {
            try {
                key = keyLoader_->LoadDocument(item);
            } catch (const RuntimeException& error) {
                VLOG_WARN << "[CredentialCache::Load][could not load key][" << item << "][" << error.DisplayText()
                          << "]";
                // A key that fails to load aborts the load whether strict or not. Without a key
                // loader, each credential gets an empty key.
                throw FileNotFoundException("Could not load key file", item, 0);
            }
        }
        credentials_.emplace_back(std::move(certificate), std::move(key));
        VLOG_DEBUG << "[CredentialCache::Load][credential loaded][" << item << "]";
    }
    // In non-strict mode, a load that keeps no credential fails, which includes a trust center
    // with no recipient items. In strict mode, an empty item list passes.
    if (!strict && credentials_.empty()) throw FileNotFoundException("Could not load any credential file", 0);
}

}  // namespace velnor::zelvik
