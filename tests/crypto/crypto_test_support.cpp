/*
 * Builds the shared set of test certificates and keys by running the openssl command in a
 * build-tree folder, then wraps the same command as an independent peer that encrypts, decrypts
 * and prints base64 CMS blocks. Credentials() calls Make once per process. Make takes a file lock
 * and regenerates the folder through Generate when the marker file is missing or older than a day,
 * then reads every PEM file into memory. The openssl helpers write their input into per-process
 * scratch files named by NextName and read back what the command produced. LogCapture installs
 * itself as the default logger for its lifetime and records each record's level and text.
 */
#include "crypto_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

namespace cryptotest {

using testsupport::ShellQuote;

namespace {

// Minimal configuration for `openssl ca` as Issued runs it. The index, serial file and new
// certificates live in the db folder, which Generate creates before the first issue. The policy
// accepts any subject as long as it has a common name, and it allows the same subject to be issued
// more than once.
const char kCaConfig[] = R"([ca]
default_ca = test_ca
[test_ca]
database = db/index.txt
new_certs_dir = db
serial = db/serial
default_md = sha256
policy = any_name
unique_subject = no
copy_extensions = none
[any_name]
commonName = supplied
)";

// Runs the command in the folder through the shell with stderr discarded. Any non-zero exit
// throws, so Make never writes its marker after a failed openssl step.
std::string RunIn(const std::string& folder, const std::string& commandLine) {
    const auto result = testsupport::RunCommand("cd " + ShellQuote(folder) + " && " + commandLine + " 2>/dev/null");
    if (result.exitCode != 0) throw std::runtime_error("command failed: " + commandLine);
    return result.output;
}

// Follows Generate's naming of name.pem and name.key in the folder. Both the texts and their paths
// are kept, because tests pass PEM text to the code under test and paths to the openssl command.
Credential Load(const std::string& folder, const std::string& name) {
    Credential credential;
    credential.certPath = folder + "/" + name + ".pem";
    credential.keyPath = folder + "/" + name + ".key";
    credential.certificate = ReadFile(credential.certPath);
    credential.key = ReadFile(credential.keyPath);
    return credential;
}

// The key is written without a pass phrase (-nodes) and the certificate is valid 30 days. extra is
// appended to the command as it stands, carrying serial and extension options.
void SelfSigned(const std::string& folder, const std::string& name, const std::string& subject,
                const std::string& extra) {
    RunIn(folder, "openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -keyout " + name + ".key -out " + name +
                      ".pem -subj " + ShellQuote(subject) + " " + extra);
}

// Works in two steps: first a key and a certificate request, then signing by the test CA with
// explicit start and end dates. Those dates make the result expired or not yet valid whenever the
// tests run. ca.cnf, ca.pem, ca.key and the db folder must exist before this is called.
void Issued(const std::string& folder, const std::string& name, const std::string& subject, const std::string& start,
            const std::string& end) {
    RunIn(folder, "openssl req -new -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name + ".csr -subj " +
                      ShellQuote(subject));
    RunIn(folder, "openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -notext -in " + name + ".csr -out " +
                      name + ".pem -startdate " + start + " -enddate " + end);
}

// End-entity certificates: "openssl req -x509" makes CA certificates unless told otherwise.
const char kEndEntity[] = "-addext basicConstraints=critical,CA:FALSE";

// The order of steps is required. ca must exist before either Issued call, and so must ca.cnf, the
// index and the serial file. a.key must exist before its pass-phrase-protected copy is made.
void Generate(const std::string& dir) {
    const std::string endEntity = kEndEntity;
    // a and b get fixed serials because the decrypt tests match them in messages: 0x1234 is shown
    // as 4660, and -5 as 0xfffffffb. c keeps openssl's random serial, which those tests expect to
    // appear as a substitute value.
    SelfSigned(dir, "a", "/CN=Center A/O=Zelvik Test", "-set_serial 0x1234 " + endEntity);
    SelfSigned(dir, "b", "/CN=Center B/O=Zelvik Test", "-set_serial -5 " + endEntity);
    SelfSigned(dir, "c", "/CN=Center C/O=Zelvik Test", endEntity);
    SelfSigned(dir, "signing", "/CN=Signing Only", "-set_serial 7 -addext keyUsage=digitalSignature " + endEntity);
    // ca has no extra options, so it is a CA certificate and can sign the expired and
    // not-yet-valid certificates made below.
    SelfSigned(dir, "ca", "/CN=Test CA", "");
    // Recipients that encryption refuses, besides the expired and not yet valid ones below.
    RunIn(dir, "openssl req -x509 -newkey rsa:1024 -nodes -sha256 -days 30 -keyout rsa1024.key -out rsa1024.pem"
               " -subj '/CN=RSA 1024' " + endEntity);
    RunIn(dir, "openssl req -x509 -newkey rsa:512 -nodes -sha256 -days 30 -keyout rsa512.key -out rsa512.pem"
               " -subj '/CN=RSA 512' " + endEntity);
    SelfSigned(dir, "ca_encipher", "/CN=CA With Key Encipherment", "-addext keyUsage=keyEncipherment,keyCertSign");
    SelfSigned(dir, "ca_any_usage", "/CN=CA Without Key Usage", "");
    // Nothing but what is needed: key type, key size, validity and extensions are openssl's own.
    RunIn(dir, "openssl req -x509 -nodes -keyout defaults.key -out defaults.pem -subj '/CN=OpenSSL Defaults'");
    RunIn(dir, "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 -days 30"
               " -keyout ec.key -out ec.pem -subj '/CN=EC P-256' " + endEntity);
    WriteFile(dir + "/ca.cnf", kCaConfig);
    RunIn(dir, "mkdir -p db && : > db/index.txt && echo 1000 > db/serial");
    Issued(dir, "expired", "/CN=Expired", "20200101000000Z", "20210101000000Z");
    Issued(dir, "notyet", "/CN=Not Yet Valid", "20900101000000Z", "20910101000000Z");
    // Makes an AES-256 encrypted copy of a.key. The decrypt failure cases use it to show that a
    // key protected by a pass phrase is refused.
    RunIn(dir, "openssl pkey -in a.key -aes256 -passout pass:secret -out a_encrypted.key");
}

// Made once in the build tree and shared by the test processes (ctest runs each test alone), under
// a file lock; made again when older than a day, long before the 30 days of validity end.
TestCredentials Make() {
    // Removes the proxy-free environment concern from callers: the folder lives in the build tree,
    // so every test process of the build finds the same set.
    const std::string dir = testsupport::BinaryPath("tests/crypto/generated");
    std::filesystem::create_directories(dir);
    // The lock file sits next to the folder, not inside it, so clearing the folder never deletes
    // it. flock blocks while another process holds the lock. After a successful lock, each path
    // closes the descriptor, which releases the lock.
    const int lock = open((dir + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock the test credentials");
    const std::string marker = dir + "/complete.3";  // a new number when the set changes
    std::error_code error;
    // A missing marker sets error, and that counts as stale. The marker is written only after
    // Generate succeeds, so an interrupted run is regenerated the next time.
    const auto made_at = std::filesystem::last_write_time(marker, error);
    if (error || std::filesystem::file_time_type::clock::now() - made_at > std::chrono::hours(24)) {
        // Removes everything left from an earlier or partial set before generating again.
        for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove_all(entry.path());
        try {
            Generate(dir);
        } catch (...) {
            close(lock);
            throw;
        }
        WriteFile(marker, "");
    }
    // The files are read after the lock is released. By then the marker check or Generate has
    // already run under the lock.
    close(lock);
    TestCredentials made;
    made.folder = dir;
    made.a = Load(dir, "a");
    made.b = Load(dir, "b");
    made.c = Load(dir, "c");
    made.signingOnly = Load(dir, "signing");
    made.expired = Load(dir, "expired");
    made.notYetValid = Load(dir, "notyet");
    made.rsa1024 = Load(dir, "rsa1024");
    made.rsa512 = Load(dir, "rsa512");
    made.caKeyEncipherment = Load(dir, "ca_encipher");
    made.caWithoutKeyUsage = Load(dir, "ca_any_usage");
    made.ec = Load(dir, "ec");
    made.opensslDefaults = Load(dir, "defaults");
    made.encryptedKeyA = ReadFile(dir + "/a_encrypted.key");
    return made;
}

// Scratch files of the openssl runs: a folder per process, removed at its end.
std::string NextName(const std::string& stem) {
    // These are function-local statics: one temporary folder and one atomic counter per process.
    // Every call therefore gets a new stem such as dec1 or enc2, even when called from several
    // threads.
    static testsupport::TempDir scratch;
    static std::atomic<int> counter{0};
    return scratch / (stem + std::to_string(++counter));
}

}  // namespace

const TestCredentials& Credentials() {
    // Initialized once, in a way that is safe across threads. If Make throws, the static stays
    // uninitialized and the next call tries again.
    static const TestCredentials credentials = Make();
    return credentials;
}

// Unlike RunIn, a failure does not throw. It records a non-fatal test failure and returns "", so
// the caller's own comparison then fails with a readable difference.
std::string Run(const std::string& commandLine) {
    const auto result = testsupport::RunCommand(commandLine);
    EXPECT_EQ(result.exitCode, 0) << commandLine;
    return result.exitCode == 0 ? result.output : "";
}

void WriteFile(const std::string& path, const std::string& bytes) { testsupport::WriteFileBytes(path, bytes); }

std::string ReadFile(const std::string& path) { return testsupport::ReadFileBytes(path); }

// The block is base64 text, so it is first decoded to DER. -binary leaves line ends untranslated,
// so the result shows the CRLF lines and the MIME header exactly as they were encrypted.
std::string OpensslDecrypt(const std::string& base64Block, const Credential& recipient) {
    const std::string stem = NextName("dec");
    WriteFile(stem + ".b64", base64Block);
    Run("openssl base64 -d -in " + ShellQuote(stem + ".b64") + " -out " + ShellQuote(stem + ".der"));
    Run("openssl cms -decrypt -binary -inform DER -in " + ShellQuote(stem + ".der") + " -recip " +
        ShellQuote(recipient.certPath) + " -inkey " + ShellQuote(recipient.keyPath) + " -out " +
        ShellQuote(stem + ".out"));
    // When decryption fails, no .out file exists and "" is returned; the Run expectation has
    // already failed by then.
    return testsupport::PathExists(stem + ".out") ? ReadFile(stem + ".out") : "";
}

std::string OpensslEncrypt(const std::string& content, const std::vector<const Credential*>& recipients) {
    const std::string stem = NextName("enc");
    WriteFile(stem + ".in", content);
    // Uses triple DES and DER output. Each recipient's certificate path is appended as a separate,
    // quoted argument.
    std::string command = "openssl cms -encrypt -des3 -outform DER -in " + ShellQuote(stem + ".in") + " -out " +
                          ShellQuote(stem + ".der");
    for (const Credential* recipient : recipients) command += " " + ShellQuote(recipient->certPath);
    Run(command);
    // `openssl base64` wraps its output in lines of 64 characters, the form Decrypt reads.
    return Run("openssl base64 -in " + ShellQuote(stem + ".der"));
}

std::string OpensslPrint(const std::string& base64Block) {
    const std::string stem = NextName("print");
    WriteFile(stem + ".b64", base64Block);
    Run("openssl base64 -d -in " + ShellQuote(stem + ".b64") + " -out " + ShellQuote(stem + ".der"));
    return Run("openssl cms -cmsout -print -inform DER -in " + ShellQuote(stem + ".der"));
}

// Remembers the logger currently in place before installing itself, and the destructor puts that
// logger back. Captures must therefore end in the reverse order they began.
LogCapture::LogCapture() : previous_(velnor::log::GetDefaultLogger()) { velnor::log::SetDefaultLogger(this); }

LogCapture::~LogCapture() { velnor::log::SetDefaultLogger(previous_); }

// Keeps only the text after the first "): " and strips trailing CR and LF, so tests compare bare
// messages. For example, "abc): text\r\n" becomes "text". Text without "): " is kept whole.
bool LogCapture::Log(velnor::log::LogData* record) {
    std::string text = record->text.str();
    const auto start = text.find("): ");
    text = start == std::string::npos ? text : text.substr(start + 3);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    records_.emplace_back(record->level, text);
    return true;
}

// Returns the records at exactly the given level, in the order they were logged.
std::vector<std::string> LogCapture::Lines(int level) const {
    std::vector<std::string> lines;
    for (const auto& [recordLevel, text] : records_)
        if (recordLevel == level) lines.push_back(text);
    return lines;
}

// Looks for a whole line equal to the argument, not a substring of one.
bool LogCapture::Contains(const std::string& line, int level) const {
    const auto lines = Lines(level);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace cryptotest
