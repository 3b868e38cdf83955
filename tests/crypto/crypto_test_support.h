#pragma once
// Test certificates and keys made with the openssl command once per test binary, the openssl
// command as the independent peer for blocks, and a capture of the program log.
#include <string>
#include <vector>

#include "foundation/log/log.h"

namespace cryptotest {

struct Credential {
    std::string certificate;  // PEM
    std::string key;          // PEM
    std::string certPath;
    std::string keyPath;
};

// Self-signed RSA 2048 end-entity certificates: "Center A" serial 0x1234, "Center B" serial -5,
// "Center C" with a random (long) serial; "Expired", "Not Yet Valid" issued by a test CA;
// "Signing Only" whose key usage lacks key encipherment; RSA keys of 1024 and 512 bits; CA
// certificates with key encipherment and without key usage; an EC P-256 key; one made by
// "openssl req -x509" with openssl's defaults (a CA:TRUE certificate); and Center A's key
// protected by a pass phrase.
struct TestCredentials {
    Credential a, b, c, expired, notYetValid, signingOnly;
    Credential rsa1024, rsa512, caKeyEncipherment, caWithoutKeyUsage, ec, opensslDefaults;
    std::string encryptedKeyA;
    std::string folder;
};
const TestCredentials& Credentials();

// Runs a shell command line; fails the test (and returns "") when it exits with an error.
std::string Run(const std::string& commandLine);
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

// The content of a base64 block as `openssl cms -decrypt` opens it with the credential.
std::string OpensslDecrypt(const std::string& base64Block, const Credential& recipient);
// A base64 block (lines of 64) made by `openssl cms -encrypt` of content for the recipients.
std::string OpensslEncrypt(const std::string& content, const std::vector<const Credential*>& recipients);
// `openssl cms -cmsout -print` of a base64 block.
std::string OpensslPrint(const std::string& base64Block);

// Captures the program log for its lifetime.
class LogCapture : public velnor::log::BaseLogger {
public:
    LogCapture();
    ~LogCapture() override;
    bool Log(velnor::log::LogData* record) override;
    std::vector<std::string> Lines(int level) const;
    bool Contains(const std::string& line, int level) const;

private:
    velnor::log::BaseLogger* previous_;
    std::vector<std::pair<int, std::string>> records_;
};

}  // namespace cryptotest
