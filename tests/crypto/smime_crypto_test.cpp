// PKCS#7 blocks against the openssl command in both directions, failures, and the MIME body reader.
#include <gtest/gtest.h>

#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <regex>
#include <sstream>

#include "crypto_test_support.h"
#include "smime_crypto.h"

using namespace velnor::zelvik;
using cryptotest::Credentials;
using velnor::common::RuntimeException;

namespace {

// The MIME header that `openssl cms -decrypt` shows in front of every block made by Encrypt. The
// text follows it with each line feed turned into CRLF.
const std::string kHeader = "Content-Type: application/octet-stream\r\n\r\n";

// Turns Encrypt's out parameter into a return value, using a new SMIMECrypto for each call.
std::string Encrypted(const std::vector<std::string>& certificates, const std::string& text) {
    std::string out;
    SMIMECrypto().Encrypt(certificates, text, out);
    return out;
}

// The message of the RuntimeException that the call throws, or "no exception".
template <typename Call>
std::string FailureOf(Call call) {
    // Only RuntimeException and types derived from it are caught. Any other exception escapes and
    // fails the test.
    try {
        call();
    } catch (const RuntimeException& error) {
        return error.Message();
    }
    return "no exception";
}

TEST(SMIMECryptoEncrypt, OpensslOpensTheBlockForEveryRecipient) {
    const auto& c = Credentials();
    const std::string text = "<patient>\n  <name>Muster</name>\n  <city>Z\xc3\xbcrich</city>\n</patient>";
    const std::string block = Encrypted({c.a.certificate, c.b.certificate, c.c.certificate}, text);

    // Each LF in the text becomes CRLF inside the block. Lines keep their leading blanks, and the
    // multibyte characters pass through unchanged.
    const std::string expected = kHeader + "<patient>\r\n  <name>Muster</name>\r\n  <city>Z\xc3\xbcrich</city>\r\n</patient>";
    for (const auto* recipient : {&c.a, &c.b, &c.c}) EXPECT_EQ(cryptotest::OpensslDecrypt(block, *recipient), expected);

    const std::string printed = cryptotest::OpensslPrint(block);
    EXPECT_NE(printed.find("pkcs7-envelopedData"), std::string::npos);
    // These checks show the block is enveloped data and that its cipher is triple DES in CBC mode.
    EXPECT_NE(printed.find("des-ede3-cbc"), std::string::npos);
    // One recipient info per certificate; DER orders the set of them by their encoding.
    for (const char* issuer : {"issuer: CN=Center A", "issuer: CN=Center B", "issuer: CN=Center C"}) {
        const size_t at = printed.find(issuer);
        EXPECT_NE(at, std::string::npos) << issuer;
        // Searching again after the first match shows each issuer occurs exactly once, so no
        // recipient is doubled. Order is not checked.
        EXPECT_EQ(printed.find(issuer, at + 1), std::string::npos) << issuer;
    }
}

TEST(SMIMECryptoEncrypt, Base64InLinesOf64EndingInALineFeed) {
    const auto& c = Credentials();
    // 3000 bytes alone are 4000 base64 characters, about 63 lines of 64, so more than 40 lines
    // must appear. Each line must stay within 64 characters from the base64 alphabet, and the
    // block must end with a line feed.
    const std::string block = Encrypted({c.a.certificate}, std::string(3000, 'x'));
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(block.back(), '\n');
    std::istringstream lines(block);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_LE(line.size(), 64u);
        EXPECT_TRUE(std::regex_match(line, std::regex("[A-Za-z0-9+/=]+"))) << line;
    }
    EXPECT_GT(count, 40);
}

TEST(SMIMECryptoEncrypt, OnlyThePartFromPidIsEncrypted) {
    const auto& c = Credentials();
    // Only the text from "/pid:" onward is encrypted, and everything before it is dropped. The
    // second call has no slash before "pid:", so the whole text is kept.
    EXPECT_EQ(cryptotest::OpensslDecrypt(Encrypted({c.a.certificate}, "<x>secret</x>/pid:a01234\nrest"), c.a),
              kHeader + "/pid:a01234\r\nrest");
    EXPECT_EQ(cryptotest::OpensslDecrypt(Encrypted({c.a.certificate}, "pid: whole text"), c.a),
              kHeader + "pid: whole text");
}

TEST(SMIMECryptoEncrypt, Failures) {
    const auto& c = Credentials();
    struct Case {
        const char* what;
        std::vector<std::string> certificates;
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty text", {c.a.certificate}, "", "SMIMECrypto::Encrypt: openssl BIO_puts failed"},
        {"no certificate", {}, "text", "SMIMECrypto::Encrypt: no certificate available"},
        {"empty certificate", {c.a.certificate, ""}, "text", "SMIMECrypto::Encrypt: openssl BIO_puts certificate X509 failed"},
        {"not PEM", {"this is no certificate"}, "text", "SMIMECrypto::Encrypt: openssl BIO_puts certificate X509 failed"},
        {"a key instead", {c.a.key}, "text", "SMIMECrypto::Encrypt: openssl BIO_puts certificate X509 failed"},
        {"expired", {c.a.certificate, c.expired.certificate}, "text",
         "SMIMECrypto::Encrypt: certificate expired: /CN=Expired"},
        {"not yet valid", {c.notYetValid.certificate}, "text",
         "SMIMECrypto::Encrypt: certificate not yet valid: /CN=Not Yet Valid"},
        {"signing only", {c.signingOnly.certificate}, "text",
         "SMIMECrypto::Encrypt: certificate not usable for key encipherment: /CN=Signing Only"},
    };
    // Every failure throws with its message and leaves out unchanged. Empty text fails when the
    // content is written. One bad certificate among good ones fails the whole call, and the
    // expired case shows validity is checked even after a good certificate.
    for (const Case& test : cases) {
        std::string out = "previous";
        EXPECT_EQ(FailureOf([&] { SMIMECrypto().Encrypt(test.certificates, test.text, out); }), test.message)
            << test.what;
        EXPECT_EQ(out, "previous") << test.what;
    }
}

// Recipient certificates by key size, CA flag, key type and validity: what Encrypt accepts (and
// `openssl cms` opens), what it refuses, and the reason for each refusal.
TEST(SMIMECryptoEncrypt, RecipientCertificatesByKeySizeCaFlagKeyTypeAndValidity) {
    const auto& c = Credentials();
    struct Case {
        const char* what;
        const cryptotest::Credential* recipient;
        std::string problem;  // "" when accepted
        std::string subject;
    };
    // The CA flag alone does not lead to refusal. Refusal comes from a key usage without key
    // encipherment, a key that is not RSA, RSA below 2048 bits, or a validity period outside the
    // present.
    const std::vector<Case> cases = {
        {"RSA 2048 end entity", &c.a, "", ""},
        {"RSA 1024", &c.rsa1024, "RSA key of 1024 bits, below 2048", "/CN=RSA 1024"},
        {"RSA 512", &c.rsa512, "RSA key of 512 bits, below 2048", "/CN=RSA 512"},
        {"CA with key encipherment", &c.caKeyEncipherment, "", ""},
        {"CA without key usage", &c.caWithoutKeyUsage, "", ""},
        {"openssl req -x509 with its defaults", &c.opensslDefaults, "", ""},
        {"EC key", &c.ec, "certificate key is not an RSA key", "/CN=EC P-256"},
        {"expired", &c.expired, "certificate expired", "/CN=Expired"},
        {"not yet valid", &c.notYetValid, "certificate not yet valid", "/CN=Not Yet Valid"},
        {"signing only", &c.signingOnly, "certificate not usable for key encipherment", "/CN=Signing Only"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // The static check returns "" for an accepted certificate and the bare reason otherwise,
        // without the subject.
        EXPECT_EQ(SMIMECrypto::RecipientCertificateProblem(test.recipient->certificate), test.problem);
        if (test.problem.empty()) {
            EXPECT_EQ(cryptotest::OpensslDecrypt(Encrypted({test.recipient->certificate}, "<x>secret</x>"), *test.recipient),
                      kHeader + "<x>secret</x>");
            continue;
        }
        cryptotest::LogCapture log;
        std::string out = "previous";
        // The refused certificate comes second, after a good one, and still fails the whole call.
        // The message is the prefix, the problem, ": " and the subject.
        EXPECT_EQ(FailureOf([&] { SMIMECrypto().Encrypt({c.a.certificate, test.recipient->certificate}, "text", out); }),
                  "SMIMECrypto::Encrypt: " + test.problem + ": " + test.subject);
        EXPECT_EQ(out, "previous");
        const auto errors = log.Lines(velnor::log::kError);
        ASSERT_EQ(errors.size(), 1u);
        // Exactly one error line is logged, holding the problem and the subject each in brackets.
        EXPECT_NE(errors[0].find("[" + test.problem + "][" + test.subject + "]"), std::string::npos) << errors[0];
    }
    // Text that does not parse as PEM gets a reason of its own.
    EXPECT_EQ(SMIMECrypto::RecipientCertificateProblem("no certificate"), "no PEM X.509 certificate");
}

TEST(SMIMECryptoDecrypt, OpensOwnBlockWithLinesJoined) {
    const auto& c = Credentials();
    // c.a is the second recipient, so Decrypt finds the block's entry for it wherever it sits.
    const std::string block = Encrypted({c.c.certificate, c.a.certificate}, "<a>\n  <b>x</b>\n</a>\n");
    std::string out;
    SMIMECrypto().Decrypt(c.a.key, c.a.certificate, block, out);
    // Decrypt drops line feeds, including the last one, and keeps leading blanks: "<a>\n
    // <b>x</b>\n</a>\n" becomes "<a>  <b>x</b></a>".
    EXPECT_EQ(out, "<a>  <b>x</b></a>");
}

TEST(SMIMECryptoDecrypt, ShortBodyLeavesOutUnchanged) {
    const auto& c = Credentials();
    std::string out = "previous";
    // A body this short counts as no body. Decrypt does not throw and does not write to out.
    SMIMECrypto().Decrypt(c.a.key, c.a.certificate, Encrypted({c.a.certificate}, "<a/>\n"), out);
    EXPECT_EQ(out, "previous");
}

TEST(SMIMECryptoDecrypt, OpensBlocksOfOpenssl) {
    const auto& c = Credentials();
    // openssl's own block has an LF-only header, which is skipped just like Encrypt's CRLF header.
    std::string block = cryptotest::OpensslEncrypt("Content-Type: text/plain\n\n<p>eins</p>\n<p>zwei</p>\n", {&c.b, &c.a});
    std::string out;
    SMIMECrypto().Decrypt(c.a.key, c.a.certificate, block, out);
    EXPECT_EQ(out, "<p>eins</p><p>zwei</p>");

    // The last line of base64 without its line feed still decodes the whole block.
    while (!block.empty() && block.back() == '\n') block.pop_back();
    out.clear();
    SMIMECrypto().Decrypt(c.b.key, c.b.certificate, block, out);
    EXPECT_EQ(out, "<p>eins</p><p>zwei</p>");
}

TEST(SMIMECryptoDecrypt, WrongCertificateNamesEveryRecipient) {
    const auto& c = Credentials();
    // The capture must exist before Decrypt so it records the info line that names the expected
    // issuers.
    cryptotest::LogCapture log;
    const std::string block = Encrypted({c.a.certificate, c.b.certificate}, "<a>some text</a>");
    std::string out = "previous";
    try {
        SMIMECrypto().Decrypt(c.c.key, c.c.certificate, block, out);
        FAIL() << "no exception";
    } catch (const Pkcs7WrongCertificateException& error) {
        EXPECT_STREQ(error.Name(), "Pkcs7 wrong certificate exception");
        EXPECT_EQ(error.Code(), 0);
        // Recipients in the order of the block (DER sorts them: B's shorter serial comes first).
        EXPECT_TRUE(std::regex_match(error.Message(),
                                     std::regex("openssl PKCS7_decrypt failed: [^,]*"
                                                ", certificate issuer \\(id\\): Center B \\(0xfffffffb,-5\\)"
                                                ", certificate issuer \\(id\\): Center A \\(0x1234,4660\\)")))
            << error.Message();
    }
    EXPECT_EQ(out, "previous");
    EXPECT_TRUE(log.Contains("[SMIMECrypto::Decrypt][expected certificate issuer = issuer (id): Center B (0xfffffffb,-5);"
                             "issuer (id): Center A (0x1234,4660);]",
                             velnor::log::kInfo));

    // A serial longer than 32 bits is shown as the library's substitute value.
    try {
        SMIMECrypto().Decrypt(c.a.key, c.a.certificate, Encrypted({c.c.certificate}, "<a>some text</a>"), out);
        FAIL() << "no exception";
    } catch (const Pkcs7WrongCertificateException& error) {
        // c's long random serial appears as 0xffffffff in hex and -1 in decimal.
        EXPECT_NE(error.Message().find(", certificate issuer (id): Center C (0xffffffff,-1)"), std::string::npos)
            << error.Message();
    }
}

TEST(SMIMECryptoDecrypt, Failures) {
    const auto& c = Credentials();
    const std::string block = Encrypted({c.a.certificate}, "<a>some text</a>");
    struct Case {
        const char* what;
        std::string key;
        std::string certificate;
        std::string text;
        std::string message;
    };
    // An empty key or certificate fails when it is written to a BIO. A non-PEM input, or a key
    // with a pass phrase, fails when loading. Base64 that is not a PKCS7 block, empty text and a
    // block cut in half all fail when parsing, and those messages use a bracketed form.
    const std::vector<Case> cases = {
        {"no key", "", c.a.certificate, block, "SMIMECrypto::Decrypt: openssl BIO_puts failed"},
        {"no certificate", c.a.key, "", block, "SMIMECrypto::Decrypt: openssl BIO_puts failed"},
        {"key not PEM", "garbage", c.a.certificate, block, "SMIMECrypto::Decrypt: openssl no key or cert"},
        {"certificate not PEM", c.a.key, "garbage", block, "SMIMECrypto::Decrypt: openssl no key or cert"},
        {"key with pass phrase", Credentials().encryptedKeyA, c.a.certificate, block,
         "SMIMECrypto::Decrypt: openssl no key or cert"},
        {"text no block", c.a.key, c.a.certificate, "bm8gYmxvY2sgYXQgYWxs\n",
         "[SMIMECrypto::Decrypt][openssl d2i_PKCS7 failed]"},
        {"text empty", c.a.key, c.a.certificate, "", "[SMIMECrypto::Decrypt][openssl d2i_PKCS7 failed]"},
        {"text cut", c.a.key, c.a.certificate, block.substr(0, block.size() / 2),
         "[SMIMECrypto::Decrypt][openssl d2i_PKCS7 failed]"},
    };
    for (const Case& test : cases) {
        std::string out = "previous";
        EXPECT_EQ(FailureOf([&] { SMIMECrypto().Decrypt(test.key, test.certificate, test.text, out); }), test.message)
            << test.what;
        EXPECT_EQ(out, "previous") << test.what;
    }
    // The key of another certificate: the library refuses the pair.
    std::string out;
    // This mismatch surfaces as the same exception type as a block that is not addressed to the
    // certificate.
    EXPECT_THROW(SMIMECrypto().Decrypt(c.b.key, c.a.certificate, block, out), Pkcs7WrongCertificateException);
}

TEST(SMIMECryptoRecipients, NoBlockOrNotEnveloped) {
    cryptotest::LogCapture log;
    // A null block gives an empty list and an error line.
    EXPECT_TRUE(SMIMECrypto::GetRecipientIssuerList(nullptr).empty());
    EXPECT_TRUE(log.Contains("[SMIMECrypto::GetRecipientIssuerList][no valid pkcs7 structure available]",
                             velnor::log::kError));
    PKCS7* data = PKCS7_new();
    ASSERT_EQ(PKCS7_set_type(data, NID_pkcs7_data), 1);
    // A data-type PKCS7 also gives an empty list, and the logged type is the NID set just above.
    // The test owns the structure and frees it after the call.
    EXPECT_TRUE(SMIMECrypto::GetRecipientIssuerList(data).empty());
    PKCS7_free(data);
    EXPECT_TRUE(log.Contains("[SMIMECrypto::GetRecipientIssuerList][no pkcs7 enevelop type. type: 21]",
                             velnor::log::kError));
}

TEST(SMIMECryptoMimeBody, Cases) {
    const std::string longLine(5000, 'y');
    struct Case {
        const char* what;
        std::string content;
        bool result;
        std::string body;
    };
    // Examples traced from the cases: "ab" is a line short enough to end the header. "invoice: "
    // loses its blank. A first line is cut at its CR, so "abc\rdef\nghi" gives "abcghi". CRs later
    // on become LFs. The result is false for fewer than six body characters, yet the body is still
    // written. A 5000-character line ends the body before it.
    const std::vector<Case> cases = {
        {"content type header", "Content-Type: text/plain\r\n\r\nline one\r\nline two\r\n", true, "line oneline two"},
        {"header ends at a short line", "Content-Type: a\nX-More: b\nab\nbody one\nbody two", true, "body onebody two"},
        {"xml declaration starts a header", "<?xml version=\"1.0\"?>\nsecond header\n\r\n<a>body</a>", true,
         "<a>body</a>"},
        {"leading blank removed", " first line\nsecond", true, "first linesecond"},
        {"invoice blank removed", "invoice: 4711\nnext", true, "invoice:4711next"},
        {"first line cut at its carriage return", "abc\rdef\nghi", true, "abcghi"},
        {"inner carriage returns become line feeds", "Content-Type: a\n\nab\rcd\r\nefgh\r\n", true, "ab\ncd\nefgh"},
        {"fewer than six characters", "Content-Type: a\n\nabcde\n", false, "abcde"},
        {"header only", "Content-Type: a\nb\nc\n", false, "c"},
        {"a line longer than the buffer ends the body", "Content-Type: a\n\nabcdefg\n" + longLine + "\nlast", true,
         "abcdefg"},
        {"empty", "", false, ""},
    };
    for (const Case& test : cases) {
        std::istringstream input(test.content);
        std::ostringstream output;
        EXPECT_EQ(SMIMECrypto::ReadMimeBody(input, output), test.result) << test.what;
        EXPECT_EQ(output.str(), test.body) << test.what;
        // After reading, the stream must be either good or at its end.
        EXPECT_TRUE(input.good() || input.eof()) << test.what;
    }
}

}  // namespace
