// One run of the processing core's existing classes against the simulated HIN Client and trust
// center: settings, HIN Client, online configuration, rules, schemas, stylesheets, upload and
// responses, the submissions encrypted for the trust center's recipients, every step written as engine messages to the session log. The processing steps,
// the engine start-up and the COM server do not exist yet, so this program calls the classes
// directly; it reports what they did and never makes up a result.
//
//   zelvik_demo --hin-api-port PORT --sent-dir DIR --plain-dir DIR --encrypt-xsl FILE
//
// The settings come from "zelvik.ini" in the application-data folder. PORT is where the HIN
// Client is looked for first; --sent-dir receives a copy of every document as it was uploaded,
// --plain-dir one of every document as the rule's stylesheets made it, before FILE, the demo's
// stylesheet that calls Encrypt, turned it into what is uploaded.
// Exit code 0 when every invoice was uploaded and every response stored, else 1.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client_config.h"
#include "common/exception.h"
#include "common/path.h"
#include "config_loader.h"
#include "dropvault_client.h"
#include "hin_client.h"
#include "http_client.h"
#include "http_document_loader.h"
#include "invoice_keys.h"
#include "message_catalogue.h"
#include "platform/text_mode.h"
#include "rule.h"
#include "smime_crypto.h"
#include "xml_doc.h"
#include "xslt_function.h"
#include "zelvik.h"
#include "zelvik_logger.h"
#include "zip_config_loader.h"

namespace fs = std::filesystem;
using namespace velnor::zelvik;

namespace {

// Product and edition passed to every trust-center session call: Connect, EnumResponses and
// ReadResponse.
constexpr char kProduct[] = "zelvik";
constexpr char kEdition[] = "dorvan";

// Filled by ParseArguments. The three paths start empty, and all three must be given.
struct Arguments {
    uint16_t hinApiPort = kHinDefaultApiPort;
    std::string sentDir;
    std::string plainDir;
    std::string encryptXsl;
};

bool ParseArguments(int argc, char** argv, Arguments& out) {
    // Reads name-value pairs. The condition i + 1 < argc stops before a trailing name that has no
    // value, and the final argc check then refuses it.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const std::string value = argv[i + 1];
        if (name == "--hin-api-port") {
            auto port = hin::ParsePort(value);
            // Port 0 is refused, as is text that does not parse.
            if (!port || *port == 0) return false;
            out.hinApiPort = *port;
        } else if (name == "--sent-dir") {
            out.sentDir = value;
        } else if (name == "--plain-dir") {
            out.plainDir = value;
        } else if (name == "--encrypt-xsl") {
            out.encryptXsl = value;
        } else {
            return false;
        }
    }
    // An odd argc means the program name plus whole pairs; for example, 9 gives four pairs. A
    // repeated option keeps its last value.
    return argc % 2 == 1 && !out.sentDir.empty() && !out.plainDir.empty() && !out.encryptXsl.empty();
}

std::string Message(int id) { return GetMessageText(id); }

template <class... Args>
std::string Message(int id, Args... args) {
    char text[512];
    std::snprintf(text, sizeof text, GetMessageText(id), args...);
    return text;
}

bool ReadFile(const fs::path& path, std::string& out) {
    // Binary mode keeps the bytes exactly as stored, line endings included.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reaching end of file sets only eofbit and failbit, so a complete read still succeeds; bad()
    // reports a real read error.
    return !in.bad();
}

// Writes through a temporary file and a rename, so a failed write leaves nothing half written.
bool WriteFileAtomically(const fs::path& path, const std::string& bytes) {
    // The temporary file sits beside the target, so the rename stays within one folder.
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        // close() flushes the buffer, so a failed write or flush shows up here. The partial
        // temporary file is then removed.
        if (!out) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            return false;
        }
    }
    std::error_code error;
    // On success the rename replaces any existing file at path; an error makes the function return
    // false.
    fs::rename(temporary, path, error);
    return !error;
}

// The response file for a response name: its last component with the extension "xml", at a free
// name (base.N.xml) when that file exists. Empty for a name that names no file.
fs::path ResponseFile(const fs::path& folder, const std::string& name) {
    // Cuts after the last slash or backslash. For example, "out/reply.p7m" gives "reply.p7m", base
    // "reply" and reply.xml, or reply.1.xml, reply.2.xml and so on when those files already exist.
    const std::size_t cut = name.find_last_of("/\\");
    std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
    // A name containing NUL cannot become a file name.
    if (last.find('\0') != std::string::npos) return {};
    const std::size_t dot = last.rfind('.');
    std::string base = dot == std::string::npos ? last : last.substr(0, dot);
    // ".hidden" gives an empty base, "." gives an empty base, ".." gives "." and "..." gives "..".
    // All of these are refused.
    if (base.empty() || base == "." || base == "..") return {};
    fs::path candidate = folder / (base + ".xml");
    for (int n = 1; fs::exists(candidate); ++n) candidate = folder / (base + "." + std::to_string(n) + ".xml");
    return candidate;
}

// An invoice on its way through the run.
struct Invoice {
    std::string name;
    std::string text;
    std::shared_ptr<Rule> rule;
    std::shared_ptr<XmlDoc> document;
    std::string submission;
};

// Holds the engine, configuration and logger that every stage shares. failed_ collects any failure
// into the exit code.
class Demo {
public:
    explicit Demo(Arguments arguments) : arguments_(std::move(arguments)) {}

    // The stages run in a fixed order, each using what the previous one left in the invoices. Only
    // a failed online configuration stops the run; other failures are counted, and later stages go
    // on with the remaining invoices.
    int Run() {
        StartEngine();
        if (!LoadOnlineConfiguration()) return 1;
        std::vector<Invoice> invoices = ReadInvoices();
        Validate(invoices);
        Transform(invoices);
        Send(invoices);
        return failed_ ? 1 : 0;
    }

private:
    void Report(int level, int msgClass, int origin, int code, const std::string& file, const std::string& text) {
        logger_->Log(level, msgClass, origin, code, file, text);
    }

    // The start and end messages of one stage, as a step of the pipeline will write them.
    void StageStart(int origin, const std::string& name) {
        std::cout << "\n== " << name << "\n";
        // Message 27 with code 0 marks the start; StageEnd writes message 28 with code 1.
        Report(mlInfo, mcModule, origin, 0, "", Message(27, name.c_str()));
    }
    void StageEnd(int origin, const std::string& name, int copied, int faulty) {
        Report(mlInfo, mcModule, origin, 1, "", Message(28, name.c_str(), copied, faulty));
        // A single faulty invoice fails the whole run.
        if (faulty > 0) failed_ = true;
    }

    void StartEngine() {
        // Both tables are registered before SetLanguage("de") selects one of them.
        RegisterMessageTable("de", kGermanMessages);
        RegisterMessageTable("fr", kFrenchMessages);
        engine_ = std::make_shared<Zelvik>();
        // The configuration and the logger receive the engine, and the engine receives them back,
        // before any stage uses them.
        config_ = std::make_shared<ClientConfig>(engine_);
        engine_->SetClientConfig(config_);
        logger_ = std::make_shared<ZelvikLogger>(engine_, velnor::log::kInfo);
        engine_->SetLogger(logger_);
        engine_->SetLanguage("de");
        std::cout << "== engine\n"
                  << "settings:        " << config_->GetAppDataDir().ToString() << "zelvik.ini\n"
                  << "download URL:    " << config_->GetDownUrl() << "\n"
                  << "HIN login:       " << config_->GetAsasLogin() << "\n"
                  << "input folder:    " << config_->GetInputDir().ToString() << "\n"
                  << "work folder:     " << config_->GetWorkDir().ToString() << "\n"
                  << "session log:     " << config_->GetLogsDir().ToString() << "\n";
    }

    // What the engine's online-configuration load will do: HIN Client found or started and logged
    // in, then the configuration, its schema and the package fetched through the HIN proxy.
    bool LoadOnlineConfiguration() {
        const int origin = moPChecker;
        std::cout << "\n== " << Message(59) << "\n";
        Report(mlInfo, mcModule, origin, 0, "", Message(59));
        // A login shorter than three characters counts as not set.
        if (config_->GetAsasLogin().size() < 3) {
            Report(mlError, mcModule, origin, 8, "", Message(35));
            std::cout << "no HIN login set in zelvik.ini (asasLogin)\n";
            return false;
        }

        HinClientTiming timing;
        timing.apiPort = arguments_.hinApiPort;
        timing.startWait = std::chrono::milliseconds(100);
        timing.loginPoll = std::chrono::milliseconds(100);
        auto security = std::make_shared<HinClient>(timing);  // finds or starts the HIN Client
        engine_->SetSecurityClient(security);
        if (!security->Load()) {
            Report(mlError, mcModule, origin, 24, "", Message(55));
            std::cout << "HIN Client: neither found nor started through HIN_CLIENT_INFO\n";
            return false;
        }
        std::cout << "HIN Client:      " << security->GetVersion() << ", API " << kHinApiBaseUrl.Get()
                  << ", proxy " << security->GetProxyHost() << ":" << security->GetProxyPort() << "\n";
        // The connection is checked before the login is attempted.
        if (!security->HasConnection()) {
            Report(mlError, mcModule, origin, 16, "", Message(16));
            std::cout << "HIN Client: no connection\n";
            return false;
        }
        if (!security->Login(config_->GetAsasLogin())) {
            Report(mlError, mcModule, origin, 24, "", Message(55));
            std::cout << "HIN Client: login '" << config_->GetAsasLogin() << "' failed\n";
            return false;
        }
        std::cout << "HIN login:       '" << config_->GetAsasLogin() << "' authenticated\n";

        // One HttpClient on the security client's proxy carries the configuration, schema, package
        // and certificate downloads.
        auto http = std::make_shared<HttpClient>(security->GetProxyHost(), security->GetProxyPort());
        // Called on the class rather than on http, before any request is made.
        HttpClient::SetTimeout(20);
        // One document loader per URL, all sharing the same HttpClient.
        ZipConfigLoader loader(std::make_shared<HttpDocumentLoader>(http, config_->GetConfigUrl()),
                               std::make_shared<HttpDocumentLoader>(http, config_->GetSchemasUrl()),
                               std::make_shared<HttpDocumentLoader>(http, config_->GetDownUrl()));
        try {
            loader.Load(config_);
        } catch (const velnor::common::Exception& e) {
            // The exception text is logged at debug level, and catalogue message 58 at error
            // level.
            Report(mlDebug, mcModule, origin, 27, "", e.DisplayText());
            Report(mlError, mcModule, origin, 27, "", Message(58));
            std::cout << "configuration:   " << e.DisplayText() << "\n";
            return false;
        }
        // Load can return without throwing and still leave the configuration incomplete; Good()
        // catches that case.
        if (!config_->Good()) {
            Report(mlError, mcModule, origin, 27, "", Message(58));
            std::cout << "configuration:   incomplete\n";
            return false;
        }
        config_->RestoreTrustCenter();
        auto center = config_->GetTrustCenter();
        if (!center) {
            Report(mlError, mcModule, moPSender, 9, "", Message(36));
            std::cout << "trust center:    none selected (trustCenterID in zelvik.ini)\n";
            return false;
        }
        // A URL shorter than eight characters counts as missing.
        if (center->GetUrl().size() < 8) {
            Report(mlError, mcModule, origin, 9, "", Message(45));
            std::cout << "trust center:    no URL\n";
            return false;
        }
        Report(mlInfo, mcModule, origin, 0, "", Message(60));
        std::cout << "configuration:   " << config_->GetConfigUrl() << "/zelvik.xml, " << config_->GetSchemasUrl()
                  << "zelvik.xsd, " << config_->GetDownUrl() << "/" << config_->GetPackageName() << "\n"
                  << "                 " << config_->GetRules().size() << " rules, " << CompiledSchemas()
                  << " schemas, " << config_->GetXslCache().size()
                  << " stylesheets compiled, " << config_->GetTrustCenters().size() << " trust centers\n"
                  << "trust center:    " << center->GetTCid() << " '" << center->GetLabelNEW() << "', "
                  << center->GetUrl() << ", recipients " << center->GetRcpt() << "\n";
        // Send reads this client back from the engine. It works through the security client and
        // the center's URL.
        engine_->SetDropvaultClient(std::make_shared<DropvaultClient>(security, center->GetUrl()));
        // Certificates are fetched only after the configuration and trust center have passed every
        // check above.
        return LoadCredentials(http);
    }

    // The recipients' certificates from the certificate URL, for Encrypt in the demo's stylesheet.
    bool LoadCredentials(const std::shared_ptr<HttpClient>& http) {
        auto cache = std::make_shared<CredentialCache>(
            config_, std::make_shared<CredentialHttpLoader>(http, config_->GetCertUrl(), "crt"), nullptr);
        engine_->SetCredentialCache(cache);
        // The engine and the configuration share the same cache.
        config_->SetCredentialCache(cache);
        try {
            // Either loading the cache or registering the module can throw, and either failure
            // ends the run.
            cache->Load(true);
            XsltFunction::RegisterModule();
        } catch (const velnor::common::Exception& e) {
            Report(mlError, mcModule, moPChecker, 27, "", e.DisplayText());
            std::cout << "certificates:    " << e.DisplayText() << " (below " << config_->GetCertUrl() << ")\n";
            return false;
        }
        // The Encrypt function finds certificates through config_, which now holds the cache set
        // above.
        XsltFunction::SetCredentialSource(config_);
        std::cout << "certificates:    " << cache->GetCredentials().size() << " recipient certificates from "
                  << config_->GetCertUrl() << "\n";
        std::string text;
        if (!ReadFile(arguments_.encryptXsl, text)) {
            std::cout << "encryption:      cannot read " << arguments_.encryptXsl << "\n";
            return false;
        }
        encryptor_ = std::make_unique<XslDoc>(text);
        // A null document means the stylesheet did not compile.
        if (!encryptor_->GetDoc()) {
            std::cout << "encryption:      " << arguments_.encryptXsl << " does not compile\n";
            return false;
        }
        return true;
    }

    // Schemas in the cache that compiled (an included stylesheet leaves an empty entry there).
    int CompiledSchemas() const {
        int n = 0;
        // Entries with a null pointer or no compiled document are not counted.
        for (const auto& [name, schema] : config_->GetXsdCache()) n += schema && schema->GetDoc() ? 1 : 0;
        return n;
    }

    std::vector<Invoice> ReadInvoices() {
        std::vector<Invoice> invoices;
        const fs::path folder = config_->GetInputDir().ToString();
        std::error_code error;
        // The error_code form does not throw. A folder that cannot be opened yields no entries and
        // is reported after the loop.
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            if (!entry.is_regular_file()) continue;
            Invoice invoice;
            invoice.name = entry.path().filename().string();
            // An unreadable file is logged and fails the run, but the other files are still read.
            if (!ReadFile(entry.path(), invoice.text)) {
                Report(mlWarning, mcModule, moPReader, 3, invoice.name, Message(30));
                failed_ = true;
                continue;
            }
            invoices.push_back(std::move(invoice));
        }
        if (error) {
            Report(mlError, mcModule, moPReader, 6, "", Message(48));
            failed_ = true;
        }
        // Sorting by name makes the processing order, and the numbered copies, independent of
        // directory order.
        std::sort(invoices.begin(), invoices.end(), [](const Invoice& a, const Invoice& b) { return a.name < b.name; });
        return invoices;
    }

    // The count goes in as the message code, and message 9 is formatted with it.
    void Count(int origin, int n) { Report(mlInfo, mcCount, origin, n, "", Message(9, n)); }

    // Each invoice finds its rule and must be valid against every schema of the rule.
    void Validate(std::vector<Invoice>& invoices) {
        const int origin = moPChecker;
        const std::string name = Message(19);
        StageStart(origin, name);
        Count(origin, static_cast<int>(invoices.size()));
        int copied = 0, faulty = 0;
        for (Invoice& invoice : invoices) {
            // The rule is chosen from the raw text, before parsing.
            invoice.rule = config_->FindRule(invoice.text);
            if (!invoice.rule) {
                Report(mlWarning, mcModule, origin, 26, invoice.name, Message(57));
                std::cout << invoice.name << ": no rule matches\n";
                ++faulty;
                continue;
            }
            invoice.document = std::make_shared<XmlDoc>(invoice.text);
            std::string failedSchema;
            // An unparsable document sets the marker, so the validator loop stops at once and no
            // schema is applied.
            if (!invoice.document->GetDoc()) {
                Report(mlDebug, mcModule, origin, 0, invoice.name, "unparsable XML");
                failedSchema = "(not well-formed)";
            }
            std::vector<std::string> schemas;
            for (const auto& validator : invoice.rule->GetValidators()) {
                // Once a schema fails, later validators are skipped. The failing schema is still
                // added to schemas.
                if (!failedSchema.empty()) break;
                if (!validator->Apply(invoice.document)) failedSchema = validator->GetName();
                schemas.push_back(validator->GetName());
            }
            if (!failedSchema.empty()) {
                Report(mlError, mcModule, origin, 10, invoice.name, Message(21));
                std::cout << invoice.name << ": rule " << invoice.rule->GetVersion() << ", NOT valid: "
                          << failedSchema << "\n";
                // Dropping the document makes Transform skip this invoice.
                invoice.document.reset();
                ++faulty;
                continue;
            }
            std::string keys;
            // The duplicate-check result only feeds the printed keys. If either the transformer or
            // the parser gives nothing, keys stays empty and the invoice still counts as valid.
            if (auto keysDocument = invoice.rule->get_duplicate_check_transformer()->Apply(invoice.document)) {
                if (auto simple = SimpleInvoiceXmlParser().Parse(keysDocument->ToString(nullptr)))
                    keys = ", invoice " + simple->GetId() + " amount " + simple->GetAmount();
            }
            Report(mlInfo, mcModule, origin, 2, invoice.name, Message(29));
            std::cout << invoice.name << ": rule " << invoice.rule->GetVersion() << ", valid against " << Join(schemas)
                      << keys << "\n";
            ++copied;
        }
        StageEnd(origin, name, copied, faulty);
    }

    // The rule's stylesheets in their order; every one of them must give a document.
    void Transform(std::vector<Invoice>& invoices) {
        const int origin = moPAnonymizer;
        const std::string name = Message(10);
        StageStart(origin, name);
        auto center = config_->GetTrustCenter();
        int n = 0;
        // Counts only the invoices that Validate kept.
        for (const Invoice& invoice : invoices) n += invoice.document ? 1 : 0;
        Count(origin, n);
        int copied = 0, faulty = 0;
        for (Invoice& invoice : invoices) {
            if (!invoice.document) continue;
            // Every stylesheet of the rule receives the same quoted parameters.
            const std::map<std::string, std::string> parameters = {
                {"libVersion", QuoteParam(engine_->GetLibVersion())},
                {"machineID", QuoteParam(engine_->GetMachineId())},
                {"rcpt", QuoteParam(center->GetRcpt())},
                {"filename", QuoteParam(invoice.name)},
                {"ruleName", QuoteParam(invoice.rule->GetVersion())}};
            std::shared_ptr<XmlDoc> document = invoice.document;
            std::vector<std::string> stylesheets;
            for (const auto& transformer : invoice.rule->GetTransformers()) {
                transformer->SetParams(parameters);
                // Each stylesheet gets the previous one's output, and the first gets the parsed
                // invoice. A null or unparsed result ends the chain.
                document = transformer->Apply(document);
                if (!document || !document->GetDoc()) {
                    document.reset();
                    break;
                }
                stylesheets.push_back(transformer->GetName());
            }
            // A rule with no stylesheets also counts as a failed transformation.
            if (!document || stylesheets.empty()) {
                Report(mlError, mcModule, origin, 15, invoice.name, Message(12));
                std::cout << invoice.name << ": transformation failed\n";
                ++faulty;
                continue;
            }
            // This text is serialised before encryption. It goes only to the plain folder and is
            // never uploaded.
            const std::string plain = document->ToString(nullptr);
            // The encryption stylesheet receives only the recipients, as rcpt.
            std::shared_ptr<XmlDoc> encrypted = encryptor_->Transform(document, {{"rcpt", QuoteParam(center->GetRcpt())}});
            if (!encrypted || !encrypted->GetDoc()) {
                Report(mlError, mcModule, origin, 15, invoice.name, Message(12));
                std::cout << invoice.name << ": transformed by " << Join(stylesheets) << ", encryption failed\n";
                ++faulty;
                continue;
            }
            invoice.submission = encrypted->ToString(nullptr);
            // The counter rises only after encryption succeeds, so the prefixes 01-, 02- follow
            // the encrypted invoices in sorted order. A copy that fails to write does not fail the
            // invoice.
            ++plainCopies_;
            char prefix[16];
            std::snprintf(prefix, sizeof prefix, "%02d-", plainCopies_);
            if (!WriteFileAtomically(fs::path(arguments_.plainDir) / (prefix + invoice.name), plain))
                std::cout << invoice.name << ": plaintext copy not kept in " << arguments_.plainDir << "\n";
            Report(mlInfo, mcModule, origin, 2, invoice.name, Message(11));
            std::cout << invoice.name << ": transformed by " << Join(stylesheets) << " (" << plain.size()
                      << " bytes), encrypted for " << center->GetRcpt() << " (" << invoice.submission.size()
                      << " bytes)\n";
            ++copied;
        }
        StageEnd(origin, name, copied, faulty);
    }

    void Send(std::vector<Invoice>& invoices) {
        const int origin = moPSender;
        const std::string name = Message(14);
        StageStart(origin, name);
        auto client = engine_->GetDropvaultClient();
        int n = 0;
        // Counts only the invoices that Transform encrypted.
        for (const Invoice& invoice : invoices) n += invoice.submission.empty() ? 0 : 1;
        Count(origin, n);
        int copied = 0, faulty = 0;
        try {
            // A false return from Connect is turned into the same exception that a thrown failure
            // raises, so both take the path below.
            if (!client->Connect(kProduct, kEdition)) throw velnor::common::RuntimeException("connection failed", 0);
        } catch (const velnor::common::RuntimeException& e) {
            Report(mlError, mcModule, origin, 16, "", Message(16));
            std::cout << "trust center: " << e.DisplayText() << "\n";
            // Without a session every waiting submission counts as faulty, and at least one does,
            // so the run fails even when there was nothing to send.
            StageEnd(origin, name, 0, n > 0 ? n : 1);
            return;
        }
        std::cout << "session opened at " << config_->GetTrustCenter()->GetUrl() << "\n";
        int sequence = 0;
        for (Invoice& invoice : invoices) {
            if (invoice.submission.empty()) continue;
            try {
                char prefix[16];
                std::snprintf(prefix, sizeof prefix, "%02d-", ++sequence);
                // The copy is written before the upload, so it exists even when the upload fails.
                // A copy that fails to write does not stop the upload.
                if (!WriteFileAtomically(fs::path(arguments_.sentDir) / (prefix + invoice.name), invoice.submission))
                    std::cout << invoice.name << ": copy of the upload not kept in " << arguments_.sentDir << "\n";
                auto messages = client->Write(invoice.submission);
                // Getting no messages at all counts as an unanswered upload.
                if (messages.empty()) {
                    Report(mlError, mcModule, origin, 17, invoice.name, Message(17));
                    Report(mlWarning, mcModule, origin, 3, invoice.name, Message(30));
                    std::cout << invoice.name << ": upload not answered\n";
                    ++faulty;
                    continue;
                }
                std::string answers;
                for (const auto& message : messages) {
                    // Every trust-center message is logged before the error check, so the reasons
                    // for a refusal reach the session log.
                    logger_->Log(message);
                    answers += (answers.empty() ? "" : "; ") + message->message +
                               (message->fileName.empty() ? "" : " (" + message->fileName + ")");
                }
                // The write error flag is read only after all the messages have been logged and
                // joined.
                if (client->HasWriteError()) {
                    Report(mlError, mcModule, origin, 17, invoice.name, Message(17));
                    std::cout << invoice.name << ": refused: " << answers << "\n";
                    ++faulty;
                    continue;
                }
                Report(mlInfo, mcModule, origin, 2, invoice.name, Message(29));
                std::cout << invoice.name << ": uploaded, trust center: " << answers << "\n";
                ++copied;
            } catch (const velnor::common::RuntimeException& e) {
                Report(mlError, mcModule, origin, 17, invoice.name, Message(17));
                std::cout << invoice.name << ": upload failed: " << e.DisplayText() << "\n";
                ++faulty;
            } catch (const char* text) {  // an answer of the wrong shape
                Report(mlError, mcModule, origin, 17, invoice.name, Message(17));
                std::cout << invoice.name << ": upload answer unreadable: " << text << "\n";
                ++faulty;
            }
        }
        // Responses are fetched inside the same session, before Close, even when some uploads
        // failed.
        FetchResponses(*client);
        try {
            client->Close();
            std::cout << "session closed\n";
        } catch (const velnor::common::RuntimeException& e) {
            std::cout << "closing the session failed: " << e.DisplayText() << "\n";
            // A failed close fails the run but leaves the stage's counts unchanged.
            failed_ = true;
        }
        StageEnd(origin, name, copied, faulty);
    }

    // Lists the waiting responses, stores each and acknowledges it only once it is stored.
    void FetchResponses(DropvaultClient& client) {
        const int origin = moPDownloader;
        const std::string filter = config_->GetZsrDownFilter();
        // An empty filter means no responses were asked for, which is not a failure.
        if (filter.empty()) {
            std::cout << "responses: none asked for (zsrDownFilter is empty)\n";
            return;
        }
        velnor::common::Path folderPath = config_->GetWorkDir();
        folderPath.PushDirectory("responses");
        const fs::path folder = folderPath.ToString();
        try {
            auto names = client.EnumResponses(kProduct, kEdition, filter);
            if (!names || names->empty()) {
                std::cout << "responses: none waiting\n";
                return;
            }
            Report(mlInfo, mcModule, origin, 0, "", Message(51));
            Report(mlInfo, mcCount, origin, static_cast<int>(names->size()), "", Message(9, static_cast<int>(names->size())));
            std::error_code error;
            // Errors here are ignored. If the folder is missing, each write fails and the response
            // stays at the trust center.
            fs::create_directories(folder, error);
            for (const std::string& responseName : *names) {
                const fs::path file = ResponseFile(folder, responseName);
                // When no file name can be made, the log uses the response name as received.
                const std::string fileName = file.empty() ? responseName : file.filename().string();
                Report(mlDebug, mcModule, origin, 0, fileName, "Download for file started");
                // Without a file name nothing is read, and the empty text takes the failure path
                // below.
                const std::string text = file.empty() ? std::string() : client.ReadResponse(kProduct, kEdition, responseName, false);
                // Empty text or a failed write means the response is not acknowledged and is left
                // waiting.
                if (text.empty() || !WriteFileAtomically(file, platform::ToTextMode(text))) {
                    Report(mlWarning, mcModule, origin, 3, fileName, Message(53));
                    std::cout << "response " << responseName << ": not stored, left at the trust center\n";
                    failed_ = true;
                    continue;
                }
                // The second read, with true, is the acknowledgement. It comes only after the
                // write succeeded, so each acknowledged response has a stored copy.
                client.ReadResponse(kProduct, kEdition, responseName, true);
                Report(mlInfo, mcModule, origin, 2, fileName, Message(52));
                std::cout << "response " << responseName << ": stored as " << file.string() << ", acknowledged\n";
            }
            // Code 1 closes the download step, as StageEnd does for a stage.
            Report(mlInfo, mcModule, origin, 1, "", Message(54));
        } catch (const velnor::common::RuntimeException& e) {
            // An exception ends the whole loop, and any responses not yet read stay at the trust
            // center.
            Report(mlError, mcModule, origin, 0, "", Message(53));
            std::cout << "responses: " << e.DisplayText() << "\n";
            failed_ = true;
        } catch (const char* text) {  // an answer of the wrong shape
            Report(mlError, mcModule, origin, 0, "", Message(53));
            std::cout << "responses: unreadable answer: " << text << "\n";
            failed_ = true;
        }
    }

    static std::string Join(const std::vector<std::string>& items) {
        std::string text;
        // For example, {"a.xsd", "b.xsd"} gives "a.xsd, b.xsd", and an empty list gives "".
        for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
        return text;
    }

    Arguments arguments_;
    std::shared_ptr<Zelvik> engine_;
    std::shared_ptr<ClientConfig> config_;
    std::shared_ptr<ZelvikLogger> logger_;
    std::unique_ptr<XslDoc> encryptor_;
    // Number used for the next plaintext copy's prefix; only Transform raises it.
    int plainCopies_ = 0;
    // Set by any failure in any stage and read by Run for the exit code.
    bool failed_ = false;
};

}  // namespace

// Exit code 2 for bad arguments, otherwise Run's result, and 1 when an exception escapes Run.
int main(int argc, char** argv) {
    Arguments arguments;
    if (!ParseArguments(argc, argv, arguments)) {
        std::cerr << "usage: zelvik_demo --hin-api-port PORT --sent-dir DIR --plain-dir DIR --encrypt-xsl FILE\n";
        return 2;
    }
    try {
        return Demo(std::move(arguments)).Run();
    } catch (const velnor::common::Exception& e) {
        std::cerr << "zelvik_demo: " << e.DisplayText() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "zelvik_demo: " << e.what() << "\n";
    } catch (const char* text) {
        std::cerr << "zelvik_demo: " << text << "\n";
    }
    return 1;
}
