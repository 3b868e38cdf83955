// SMIMECrypto::Encrypt of a 1 KB and a 70 KB text for one and for three recipients, against the
// same OpenSSL calls made directly (the floor): PEM parsing of every certificate, PKCS7_encrypt
// with triple-DES CBC, DER and base64 in lines of 64. Certificates are made in memory at start.
// Prints, per case, the speed of ours relative to the floor (floor time / our time).
#include <benchmark/benchmark.h>

#include "bench_support.h"

#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "smime_crypto.h"

namespace {

// A self-signed RSA 2048 certificate valid for a day, as PEM.
std::string MakeCertificate(int serial) {
    // Each call makes a new RSA key, signs with it and then frees it. Only the public certificate
    // survives, so nothing here can decrypt the output and only encryption is measured.
    EVP_PKEY* key = EVP_RSA_gen(2048);
    X509* certificate = X509_new();
    if (key == nullptr || certificate == nullptr) throw std::runtime_error("no key or certificate");
    // The version field is zero-based, so 2 marks an X.509 v3 certificate.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // The validity runs from an hour before now to a day after, which covers any run of this
    // program.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
    X509_NAME* name = X509_get_subject_name(certificate);
    const std::string common = "Bench Center " + std::to_string(serial);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_set_pubkey(certificate, key);
    if (X509_sign(certificate, key, EVP_sha256()) <= 0) throw std::runtime_error("cannot sign");
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, certificate);
    char* data = nullptr;
    // The memory BIO's data is not NUL-terminated, so it is copied by length before BIO_free
    // releases the buffer.
    const long length = BIO_get_mem_data(out, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return pem;
}

const std::vector<std::string>& Certificates() {
    // The function-local static makes all three keys once, on the first call. main calls this
    // before the benchmarks start, so RSA key generation is never timed.
    static const std::vector<std::string> certificates = {MakeCertificate(101), MakeCertificate(102),
                                                          MakeCertificate(103)};
    return certificates;
}

// Invoice-like text of about the given size, in lines.
std::string TextOfSize(size_t bytes) {
    std::string text = "<patient>\n";
    for (int line = 1; text.size() < bytes; ++line)
        text += "  <service line=\"" + std::to_string(line) + "\"><code>00.0010</code><amount>17.76</amount></service>\n";
    text += "</patient>";
    return text;
}

// Each size is built once and cached. References to std::map entries stay valid as other sizes are
// added.
const std::string& Text(int64_t kilobytes) {
    static std::map<int64_t, std::string> texts;
    auto& text = texts[kilobytes];
    if (text.empty()) text = TextOfSize(static_cast<size_t>(kilobytes) * 1024);
    return text;
}

std::vector<std::string> Recipients(int64_t count) {
    const auto& all = Certificates();
    // The count must not exceed the three certificates; only 1 and 3 are registered.
    return std::vector<std::string>(all.begin(), all.begin() + count);
}

// The floor: the calls of the block format made directly.
std::string FloorEncrypt(const std::vector<std::string>& certificates, const std::string& text) {
    BIO* content = BIO_new(BIO_s_mem());
    // A Content-Type header and a blank line come before the text, so the encrypted content is a
    // MIME entity.
    BIO_puts(content, "Content-Type: application/octet-stream\n\n");
    BIO_puts(content, text.c_str());
    STACK_OF(X509)* stack = sk_X509_new_null();
    for (const std::string& pem : certificates) {
        BIO* in = BIO_new(BIO_s_mem());
        BIO_puts(in, pem.c_str());
        sk_X509_push(stack, PEM_read_bio_X509(in, nullptr, nullptr, nullptr));
        BIO_free(in);
    }
    PKCS7* block = PKCS7_encrypt(stack, content, EVP_des_ede3_cbc(), 0);
    unsigned char* der = nullptr;
    const int length = i2d_PKCS7(block, &der);
    // EVP_ENCODE_LENGTH is an upper bound that includes a newline for every 64 output characters.
    // The string is trimmed to the real length after encoding.
    std::string out(static_cast<size_t>(EVP_ENCODE_LENGTH(length)) + 1, '\0');
    auto* target = reinterpret_cast<unsigned char*>(out.data());
    EVP_ENCODE_CTX* encoder = EVP_ENCODE_CTX_new();
    int written = 0;
    int finalWritten = 0;
    EVP_EncodeInit(encoder);
    EVP_EncodeUpdate(encoder, target, &written, der, length);
    EVP_EncodeFinal(encoder, target + written, &finalWritten);
    out.resize(static_cast<size_t>(written + finalWritten));
    EVP_ENCODE_CTX_free(encoder);
    OPENSSL_free(der);
    PKCS7_free(block);
    sk_X509_pop_free(stack, X509_free);
    BIO_free(content);
    return out;
}

void BM_Floor(benchmark::State& state) {
    const std::string& text = Text(state.range(0));
    const auto certificates = Recipients(state.range(1));
    for (auto _ : state) {
        std::string out = FloorEncrypt(certificates, text);
        benchmark::DoNotOptimize(out.data());
    }
    // Throughput counts the plaintext size, not the larger base64 output, so both sides are
    // measured by the same figure.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_Ours(benchmark::State& state) {
    const std::string& text = Text(state.range(0));
    const auto certificates = Recipients(state.range(1));
    for (auto _ : state) {
        std::string out;
        velnor::zelvik::SMIMECrypto().Encrypt(certificates, text, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

double Minimum(const std::vector<double>& values) {
    // An empty list gives 0 instead of reading past the end.
    double minimum = values.empty() ? 0 : values.front();
    for (double value : values) minimum = value < minimum ? value : minimum;
    return minimum;
}

void Register() {
    // This gives four cases. Each registers the floor and then ours with the same arguments, so
    // the reporter can pair them by their argument string, such as "70/3".
    for (int64_t kilobytes : {1, 70}) {
        for (int64_t recipients : {1, 3}) {
            benchmark::RegisterBenchmark("BM_Floor", BM_Floor)
                ->Args({kilobytes, recipients})
                ->ComputeStatistics("min", Minimum);
            benchmark::RegisterBenchmark("BM_Ours", BM_Ours)
                ->Args({kilobytes, recipients})
                ->ComputeStatistics("min", Minimum);
        }
    }
}

// Keeps the per-case minimum CPU time of each side to print the ratio.

}  // namespace

int main(int argc, char** argv) {
    benchsupport::AnswerHelp(argc, argv);
    // The certificates are made here, outside any timed region.
    Certificates();
    benchsupport::InitializeForNoisyMachine(argc, argv);
    Register();
    benchsupport::MinimumReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.ForEachPair([](const std::string& args, double floor, double ours) {
        const size_t slash = args.find('/');
        // The argument string is split at its slash into kilobytes and recipients. The figure is
        // floor/ours, so above 1 means ours is faster: a floor of 2 ms against ours of 4 ms prints
        // 0.500.
        std::printf("speed ours/floor, %s KB for %s recipient(s): %.3f\n", args.substr(0, slash).c_str(),
                    args.substr(slash + 1).c_str(), floor / ours);
    });
    benchmark::Shutdown();
    return 0;
}
