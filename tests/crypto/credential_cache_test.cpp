// The credential cache against the download server: certificates by recipient item below the
// trust center's URL, strict and not strict.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "config.h"
#include "config_loader.h"
#include "crypto_test_support.h"
#include "http_client.h"
#include "http_document_loader.h"
#include "peer_process.h"
#include "smime_crypto.h"

using namespace velnor::zelvik;
using velnor::common::FileNotFoundException;

namespace {

// Runs during static initialization, before any test, and removes these proxy variables from the
// process environment so the HTTP client goes straight to the local download server. SetUp asserts
// the returned value, so every test refers to this initializer.
const bool kProxyFree = [] {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy"}) unsetenv(name);
    return true;
}();

class CredentialCacheTest : public ::testing::Test {
protected:
    // Each test gets a new site folder, so filtering the server log by site_.prefix shows only
    // this test's requests. The trust center URL points at the folder's certs subfolder. The
    // loader starts with an empty base path and the "crt" extension.
    void SetUp() override {
        ASSERT_TRUE(kProxyFree);
        site_ = configtest::NewSite();
        std::filesystem::create_directories(site_.folder + "/certs");
        certs_ = site_.folder + "/certs/";
        config_ = std::make_shared<Config>();
        center_ = std::make_shared<CenterInfo>();
        center_->SetUrl(site_.url + "/certs");
        config_->AddTrustCenter(center_);
        config_->SetTrustCenter(center_);
        loader_ = std::make_shared<CredentialHttpLoader>(std::make_shared<HttpClient>(), "", "crt");
    }

    // Writes item.crt into the certs folder, which the server then serves at the center URL plus
    // "/item.crt".
    void Serve(const std::string& item, const std::string& text) { cryptotest::WriteFile(certs_ + item + ".crt", text); }

    // The message of the FileNotFoundException that Load throws, or "no exception".
    std::string LoadFailure(CredentialCache& cache, bool strict) {
        // Only FileNotFoundException is caught. Any other exception escapes and fails the test.
        try {
            cache.Load(strict);
        } catch (const FileNotFoundException& error) {
            return error.Message();
        }
        return "no exception";
    }

    configtest::Site site_;
    std::string certs_;
    std::shared_ptr<Config> config_;
    std::shared_ptr<CenterInfo> center_;
    std::shared_ptr<CredentialHttpLoader> loader_;
};

TEST_F(CredentialCacheTest, StrictLoadFetchesEveryRecipientInOrderBelowTheCenterUrl) {
    const auto& c = cryptotest::Credentials();
    Serve("7601000000011", c.a.certificate);
    Serve("7601000000028", c.b.certificate);
    // Recipients are given as a comma-separated list, here with a blank after the comma.
    // Credentials come back in list order, each paired with an empty key because no key loader is
    // given. Load also sets the loader's base path to the center URL.
    center_->SetRcpt("7601000000028, 7601000000011");
    CredentialCache cache(config_, loader_, nullptr);
    cache.Load(true);

    ASSERT_EQ(cache.GetCredentials().size(), 2u);
    EXPECT_EQ(cache.GetCredentials()[0], std::make_pair(c.b.certificate, std::string()));
    EXPECT_EQ(cache.GetCredentials()[1], std::make_pair(c.a.certificate, std::string()));
    EXPECT_EQ(loader_->GetBasePath(), site_.url + "/certs");
    EXPECT_EQ(site_.Requests(), (std::vector<std::string>{"GET " + site_.prefix + "/certs/7601000000028.crt",
                                                           "GET " + site_.prefix + "/certs/7601000000011.crt"}));

    // What was downloaded encrypts for those recipients.
    std::vector<std::string> certificates;
    for (const auto& credential : cache.GetCredentials()) certificates.push_back(credential.first);
    std::string block;
    SMIMECrypto().Encrypt(certificates, "<a>downloaded</a>", block);
    // Decrypting with c.a's key proves the cached certificate is the real one. The header in front
    // of the text comes from Encrypt.
    EXPECT_EQ(cryptotest::OpensslDecrypt(block, c.a), "Content-Type: application/octet-stream\r\n\r\n<a>downloaded</a>");
}

TEST_F(CredentialCacheTest, MissingCertificateStrictAndNotStrict) {
    const auto& c = cryptotest::Credentials();
    Serve("first", c.a.certificate);
    Serve("third", c.c.certificate);
    center_->SetRcpt("first,missing,third");
    CredentialCache cache(config_, loader_, nullptr);

    // A strict load stops at the first missing item and names it. The credential loaded before it
    // stays in the cache, and "third" is not loaded.
    EXPECT_EQ(LoadFailure(cache, true), "Could not load certificate file: missing");
    ASSERT_EQ(cache.GetCredentials().size(), 1u);  // the ones before the failing item
    EXPECT_EQ(cache.GetCredentials()[0].first, c.a.certificate);

    // A non-strict load on the same cache skips the missing item and replaces the earlier contents
    // instead of appending to them: the result is two credentials, not three.
    cache.Load(false);
    ASSERT_EQ(cache.GetCredentials().size(), 2u);
    EXPECT_EQ(cache.GetCredentials()[0].first, c.a.certificate);
    EXPECT_EQ(cache.GetCredentials()[1].first, c.c.certificate);
}

TEST_F(CredentialCacheTest, NothingLoadable) {
    center_->SetRcpt("gone");
    CredentialCache cache(config_, loader_, nullptr);
    // With nothing loadable, even a non-strict load throws, and its message differs from the
    // strict per-item one.
    EXPECT_EQ(LoadFailure(cache, false), "Could not load any credential file");
    EXPECT_TRUE(cache.GetCredentials().empty());
}

TEST_F(CredentialCacheTest, EmptyRecipientList) {
    center_->SetRcpt("");
    CredentialCache cache(config_, loader_, nullptr);
    // An empty list is no error for a strict load. A non-strict load treats zero credentials as a
    // failure. Neither load sends any request.
    EXPECT_EQ(LoadFailure(cache, true), "no exception");
    EXPECT_TRUE(cache.GetCredentials().empty());
    EXPECT_EQ(LoadFailure(cache, false), "Could not load any credential file");
    EXPECT_TRUE(site_.Requests().empty());
}

TEST_F(CredentialCacheTest, KeysComeFromTheKeyLoaderAndAMissingKeyAlwaysFails) {
    const auto& c = cryptotest::Credentials();
    Serve("a", c.a.certificate);
    Serve("b", c.b.certificate);
    center_->SetRcpt("a,b");
    // Keys are files named by the item below a folder; there is none for "b".
    std::filesystem::create_directories(site_.folder + "/keys");
    cryptotest::WriteFile(site_.folder + "/keys/a", c.a.key);
    // The key loader reads files named by the item from the keys folder.
    auto keyLoader = std::make_shared<FileDocumentLoader>(site_.folder + "/keys");
    CredentialCache cache(config_, loader_, keyLoader);
    // Runs on the same cache in both modes. A missing key throws either way, unlike a missing
    // certificate, and "a" with its key stays loaded.
    for (bool strict : {true, false}) {
        EXPECT_EQ(LoadFailure(cache, strict), "Could not load key file: b") << strict;
        ASSERT_EQ(cache.GetCredentials().size(), 1u);
        EXPECT_EQ(cache.GetCredentials()[0], std::make_pair(c.a.certificate, c.a.key));
    }
}

TEST_F(CredentialCacheTest, PresetBaseIsKept) {
    const auto& c = cryptotest::Credentials();
    cryptotest::WriteFile(site_.folder + "/other.crt", c.a.certificate);
    center_->SetRcpt("other");
    // A base path set before Load is not replaced by the center URL, so "other.crt" is fetched
    // from the site root rather than from certs.
    loader_->SetBasePath(site_.url);
    CredentialCache cache(config_, loader_, nullptr);
    cache.Load(true);
    EXPECT_EQ(cache.GetCredentials().size(), 1u);
    EXPECT_EQ(loader_->GetBasePath(), site_.url);
}

TEST_F(CredentialCacheTest, NoTrustCenterEmptiesAndNoConfigurationKeeps) {
    const auto& c = cryptotest::Credentials();
    Serve("a", c.a.certificate);
    center_->SetRcpt("a");
    CredentialCache cache(config_, loader_, nullptr);
    cache.Load(true);
    ASSERT_EQ(cache.GetCredentials().size(), 1u);

    // With no trust center set, Load empties the cache and throws nothing, even non-strict.
    config_->SetTrustCenter(std::shared_ptr<CenterInfo>());
    EXPECT_EQ(LoadFailure(cache, false), "no exception");
    EXPECT_TRUE(cache.GetCredentials().empty());

    config_->SetTrustCenter(center_);
    cache.Load(true);
    ASSERT_EQ(cache.GetCredentials().size(), 1u);
    // Once the test drops its own pointer to the Config, Load neither throws nor changes the
    // cache's credentials.
    config_.reset();
    EXPECT_EQ(LoadFailure(cache, false), "no exception");
    EXPECT_EQ(cache.GetCredentials().size(), 1u);
}

}  // namespace
