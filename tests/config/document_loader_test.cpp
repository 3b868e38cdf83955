// Document loaders, the include callbacks and the document cache of the configuration.
#include <gtest/gtest.h>
#include <libxml/xmlIO.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "config.h"
#include "config_loader.h"
#include "config_test_support.h"
#include "http_document_loader.h"
#include "peer_process.h"
#include "support/test_support.h"

using namespace velnor::zelvik;
using configtest::Fixture;
using configtest::LogCapture;
using configtest::RecordingLoader;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

namespace {

// Proxies from the environment must not reach the loopback server.
const bool kProxyFree = [] {
    // The lambda runs during static initialisation, so these variables are already removed before
    // any test builds an HTTP client.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy"}) unsetenv(name);
    return true;
}();

// The version string doubles as the rule's select pattern. Validators and transformers get only a
// name; they have no document until the document cache is applied to the rule. An empty
// duplicateCheck leaves the rule without a duplicate-check transformer.
std::shared_ptr<Rule> RuleWith(const std::string& version, const std::vector<std::string>& validators,
                               const std::vector<std::string>& transformers, const std::string& duplicateCheck) {
    auto rule = std::make_shared<Rule>();
    rule->SetVersion(version);
    rule->SetSelect(std::make_shared<RuleRegex>(version));
    for (const std::string& name : validators) {
        auto validator = std::make_shared<Validator>();
        validator->SetName(name);
        rule->AddValidator(validator);
    }
    for (const std::string& name : transformers) {
        auto transformer = std::make_shared<Transformer>();
        transformer->SetName(name);
        rule->AddTransformer(transformer);
    }
    if (!duplicateCheck.empty()) {
        auto transformer = std::make_shared<Transformer>();
        transformer->SetName(duplicateCheck);
        rule->set_duplicate_check_transformer(transformer);
    }
    return rule;
}

// Rules keep the order given, which the tests rely on when they index GetRules()[0] and
// GetRules()[1].
std::shared_ptr<Config> ConfigWith(std::vector<std::shared_ptr<Rule>> rules) {
    auto config = std::make_shared<Config>();
    for (auto& rule : rules) config->AddRule(rule);
    return config;
}

// The element uses type T, which only the included schema defines, so the result compiles only
// when the include is actually resolved.
std::string SchemaIncluding(const std::string& location) {
    return R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:include schemaLocation=")" + location +
           R"("/><xs:element name="root" type="T"/></xs:schema>)";
}

// Defines the type T that SchemaIncluding needs. It is also the body the HTTP tests serve and
// compare byte for byte.
const char* kTypeSchema =
    R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:simpleType name="T">)"
    R"(<xs:restriction base="xs:string"/></xs:simpleType></xs:schema>)";

// Changes the working directory for its lifetime.
class ScopedCwd {
public:
    // The old directory is saved before the change so that the destructor can restore it; a
    // missing dir makes the filesystem call throw before anything changes.
    explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedCwd() { std::filesystem::current_path(old_); }

private:
    std::filesystem::path old_;
};

}  // namespace

// ---- file and map loaders

TEST(FileDocumentLoader, PathsTable) {
    TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    // Each CRLF pair is expected back as a plain "\n", while the lone final "\r", having no
    // newline after it, is kept as is.
    WriteFileBytes(dir / "sub/doc.xml", "line1\r\nline2\r\n\r");
    WriteFileBytes(dir / "sub/empty.xml", "");
    struct Case {
        std::string base;
        std::string name;
        std::string path;  // logged and read
    };
    // Four spellings of the base must all resolve to the same file. An empty base takes the name
    // as a full path, and a trailing slash or backslash does not produce a doubled separator.
    const std::vector<Case> cases = {
        {"", dir / "sub/doc.xml", dir / "sub/doc.xml"},
        {dir / "sub", "doc.xml", dir / "sub/doc.xml"},
        {dir / "sub/", "doc.xml", dir / "sub/doc.xml"},
        {dir / "sub\\", "doc.xml", dir / "sub/doc.xml"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        LogCapture log;
        FileDocumentLoader loader(c.base);
        EXPECT_EQ(loader.LoadDocument(c.name), "line1\nline2\n\r");
        // The whole log is pinned, including the trailing space of the first line and the wording
        // of the success line.
        EXPECT_EQ(log.Lines(), (std::vector<std::string>{"FileDocumentLoader::LoadDocument ",
                                                         "FileDocumentLoader::LoadDocument: file=" + c.path,
                                                         "FileDocumentLoader::LoadDocument: successful loaded " +
                                                             c.path}));
    }
    // An empty file reads as an empty string, not as an error.
    EXPECT_EQ(FileDocumentLoader(dir / "sub").LoadDocument("empty.xml"), "");
}

TEST(FileDocumentLoader, MissingFileThrowsFileNotFound) {
    TempDir dir;
    FileDocumentLoader loader(dir.path());
    try {
        loader.LoadDocument("absent.xml");
        ADD_FAILURE() << "no exception";
    } catch (const velnor::common::FileNotFoundException& e) {
        // The message carries the joined path, and the exception code is 0.
        EXPECT_EQ(e.Message(), "FileDocumentLoader::LoadDocument: unable to read: " + (dir / "absent.xml"));
        EXPECT_EQ(e.Code(), 0);
    }
    // A default loader given a directory instead of a file still fails with a RuntimeException.
    EXPECT_THROW(FileDocumentLoader().LoadDocument(dir.path()), velnor::common::RuntimeException);
}

TEST(FileMapDocumentLoader, ExactNamesAndEmptyForUnknown) {
    LogCapture log;
    // Lookup is exact and case-sensitive. Unknown names give an empty string instead of throwing,
    // unlike RecordingLoader.
    FileMapDocumentLoader loader({{"a.xsd", "A"}, {"b.xsl", ""}});
    EXPECT_TRUE(log.Contains("[FileMapDocumentLoader::FileMapDocumentLoader][map size: 2]"));
    EXPECT_EQ(loader.LoadDocument("a.xsd"), "A");
    EXPECT_EQ(loader.LoadDocument("A.XSD"), "");
    EXPECT_EQ(loader.LoadDocument("missing.xsd"), "");
    EXPECT_EQ(loader.GetBasePath(), "");
}

// ---- HTTP loaders against the Python download server

class HttpDocumentLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own numbered folder and URL prefix on the one shared server, so the
        // request log can be filtered per test. The schema is written before any request is made.
        site_ = configtest::NewSite();
        std::filesystem::create_directories(site_.folder + "/zk/schemas");
        std::filesystem::create_directories(site_.folder + "/zk/certs");
        WriteFileBytes(site_.folder + "/zk/schemas/a.xsd", kTypeSchema);
        client_ = std::make_shared<HttpClient>();
    }

    configtest::Site site_;
    std::shared_ptr<HttpClient> client_;
};

TEST_F(HttpDocumentLoaderTest, UrlCompositionTable) {
    const std::string base = site_.url;
    struct Case {
        std::string basePath;
        std::string name;
        std::string url;
        std::string successLine;
    };
    // The url column is what the loader logs as requested, and successLine is what it logs on
    // success. They differ: with a trailing slash the success text shows "//", and with an empty
    // base it starts with "/", so that text joins base, "/" and name unchanged.
    const std::vector<Case> cases = {
        {base + "/zk/schemas/", "a.xsd", base + "/zk/schemas/a.xsd", base + "/zk/schemas//a.xsd"},
        {base + "/zk/schemas", "a.xsd", base + "/zk/schemas/a.xsd", base + "/zk/schemas/a.xsd"},
        {"", base + "/zk/schemas/a.xsd", base + "/zk/schemas/a.xsd", "/" + base + "/zk/schemas/a.xsd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.basePath);
        LogCapture log;
        HttpDocumentLoader loader(client_, c.basePath);
        EXPECT_EQ(loader.LoadDocument(c.name), kTypeSchema);
        EXPECT_TRUE(log.Contains("[HttpDocumentLoader::HttpDocumentLoader][create: base_path_=" + c.basePath + "]"));
        EXPECT_TRUE(log.Contains("[HttpDocumentLoader::LoadDocument][url=" + c.url + "]"));
        EXPECT_TRUE(log.Contains("[HttpDocumentLoader::LoadDocument][http code=200]"));
        EXPECT_TRUE(log.Contains("[HttpDocumentLoader::LoadDocument][successful load: " + c.successLine + "]"));
    }
    // Each case fetched the same path once, so this site saw exactly three identical GETs.
    EXPECT_EQ(site_.Requests(), std::vector<std::string>(3, "GET " + site_.prefix + "/zk/schemas/a.xsd"));
}

TEST_F(HttpDocumentLoaderTest, FailuresTable) {
    // A port where nobody listens: bound, then closed again.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel for any free loopback port. getsockname reads the chosen
    // port back, and after close nobody listens there, so connecting is refused.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int closedPort = ntohs(address.sin_port);
    close(probe);

    struct Case {
        std::string base;
        std::string name;
        std::string status;
    };
    // The three failure kinds are: a file the server lacks (404), the canned answer the shared
    // server was started with for /fail/500 (500), and no connection at all, which is logged as
    // http code -1.
    const std::vector<Case> cases = {
        {site_.url + "/zk/schemas", "missing.xsd", "404"},
        {site_.server + "/fail", "500", "500"},
        {"http://127.0.0.1:" + std::to_string(closedPort) + "/zk", "a.xsd", "-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.status);
        LogCapture log;
        HttpDocumentLoader loader(client_, c.base);
        try {
            loader.LoadDocument(c.name);
            ADD_FAILURE() << "no exception";
        } catch (const velnor::common::RuntimeException& e) {
            EXPECT_STREQ(e.Name(), "Runtime exception");
            // In every case the message joins base and name with a single "/".
            EXPECT_EQ(e.Message(), "HttpDocumentLoader::LoadDocument: unable to load: " + c.base + "/" + c.name);
        }
        EXPECT_TRUE(log.Contains("[HttpDocumentLoader::LoadDocument][http code=" + c.status + "]"));
    }
    // An empty URL is the client's failure, reported the same way.
    HttpDocumentLoader empty(client_, "");
    // An empty base and an empty name give an empty URL.
    EXPECT_THROW(empty.LoadDocument(""), velnor::common::RuntimeException);
}

TEST_F(HttpDocumentLoaderTest, CredentialLoaderAppendsExtension) {
    const std::string certificate = site_.folder + "/zk/certs/tc-nord-1.crt";
    TempDir keys;
    // openssl writes a real certificate into the served folder, so the download can be compared
    // with the file on disk. The key goes to a separate temporary folder and is never served.
    auto made = testsupport::RunCommand(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
        testsupport::ShellQuote(keys / "key.pem") + " -out " + testsupport::ShellQuote(certificate) +
        " -subj /CN=tc-nord-1 -days 2 2>/dev/null");
    ASSERT_EQ(made.exitCode, 0);
    // The third argument is the extension. Asking for "tc-nord-1" makes the loader request
    // "tc-nord-1.crt", as the single logged request shows.
    CredentialHttpLoader loader(client_, "", "crt");
    loader.SetBasePath(site_.url + "/zk/certs");
    std::string pem = loader.LoadDocument("tc-nord-1");
    EXPECT_EQ(pem, testsupport::ReadFileBytes(certificate));
    EXPECT_NE(pem.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(site_.Requests(), std::vector<std::string>{"GET " + site_.prefix + "/zk/certs/tc-nord-1.crt"});
}

// ---- input callbacks

TEST(IncludeCallbacks, FileMatchTable) {
    struct Case {
        const char* uri;
        int match;
    };
    // Judging by the table, a URI matches when it contains ".xsd" or ".xsl" in all lower or all
    // upper case anywhere in the string: "dir.xsd/file" and "x.xslt" match. Mixed case, other
    // extensions, empty and null give 0.
    const std::vector<Case> cases = {
        {"a.xsd", 1},       {"A.XSD", 1},        {"b.xsl", 1},      {"B.XSL", 1},        {"a.Xsd", 0},
        {"b.xSl", 0},       {"a.xml", 0},        {"", 0},           {nullptr, 0},        {"dir.xsd/file", 1},
        {"x.xslt", 1},      {"http://h/a.xsd", 1}, {"plain", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri ? c.uri : "(null)");
        EXPECT_EQ(ConfigLoader::fileMatch(c.uri), c.match);
    }
}

TEST(IncludeCallbacks, InitRegistersOnce) {
    auto none = [](const char*) { return 0; };
    auto config = std::make_shared<Config>();
    // xmlRegisterInputCallbacks returns the index of the handler it just added. Registering a
    // do-nothing handler before and after each Init therefore measures how many handlers Init
    // added in between; each dummy itself adds one.
    int before = xmlRegisterInputCallbacks(none, nullptr, nullptr, nullptr);
    RefDocumentLoader::Init(config);
    int between = xmlRegisterInputCallbacks(none, nullptr, nullptr, nullptr);
    RefDocumentLoader::Init(config);
    RefDocumentLoader::Init(std::make_shared<Config>());
    int after = xmlRegisterInputCallbacks(none, nullptr, nullptr, nullptr);
    ASSERT_GE(before, 0);
    EXPECT_LE(between - before, 2);  // 2 when this was the first Init of the process
    // Only the dummy counts here, so neither a second Init nor an Init with another Config
    // registers anything.
    EXPECT_EQ(after - between, 1);
}

TEST(IncludeCallbacks, ReadAndCloseContracts) {
    char buffer[4];
    // With a null context, read fails with -1 and close still reports 0. Opening a null name gives
    // no context.
    EXPECT_EQ(ConfigLoader::fileRead(nullptr, buffer, 4), -1);
    EXPECT_EQ(ConfigLoader::fileClose(nullptr), 0);
    EXPECT_EQ(ConfigLoader::fileOpen(nullptr), nullptr);

    auto config = std::make_shared<Config>();
    RefDocumentLoader::Init(config);
    // The loader list is reached through static functions shared by all tests. Clearing it first
    // makes the map loader the only source, whatever earlier tests added.
    RefDocumentLoader::ClearLoaders();
    RefDocumentLoader::AddLoader(std::make_shared<FileMapDocumentLoader>(
        std::map<std::string, std::string>{{"t.xsd", kTypeSchema}}));
    void* context = ConfigLoader::fileOpen("t.xsd");
    ASSERT_NE(context, nullptr);
    // A null buffer is refused without consuming anything; the loop below still reads the document
    // from its start.
    EXPECT_EQ(ConfigLoader::fileRead(context, nullptr, 4), -1);
    std::string read;
    // Reading four bytes at a time checks that the context keeps its position between calls. The
    // loop stops at 0 or -1.
    for (int n; (n = ConfigLoader::fileRead(context, buffer, 4)) > 0;) read.append(buffer, n);
    EXPECT_EQ(read, kTypeSchema);
    EXPECT_EQ(ConfigLoader::fileClose(context), 0);
    // Opening through the callback also stores the document in the schema cache of the Config
    // passed to Init, under the name that was asked for.
    ASSERT_TRUE(config->GetXsdCache().at("t.xsd"));
    EXPECT_EQ(config->GetXsdCache().at("t.xsd")->GetText(), kTypeSchema);
}

// ---- the document cache

TEST(DocumentCache, SharedIncludeIsFetchedOnceAndCached) {
    auto config = ConfigWith({RuleWith("v2", {"invoice_v2.xsd"}, {}, ""),
                              RuleWith("v2s", {"invoice_v2_strict.xsd"}, {}, "")});
    auto xsd = std::make_shared<RecordingLoader>(configtest::PackageFiles());
    auto xsl = std::make_shared<RecordingLoader>(std::map<std::string, std::string>{});
    RefDocumentLoader::Init(config);
    LogCapture log;
    config->ReloadDocumentCache(xsd, xsl);
    // The order shows the include chain resolved while compiling invoice_v2.xsd. When
    // invoice_v2_strict.xsd is compiled, the shared includes come from the cache, so each name is
    // asked exactly once.
    EXPECT_EQ(xsd->asked, (std::vector<std::string>{"invoice_v2.xsd", "invoice_v2_body.xsd", "common_types.xsd",
                                                    "invoice_v2_strict.xsd"}));
    // No rule names a stylesheet, so the XSL loader is never asked.
    EXPECT_TRUE(xsl->asked.empty());
    // Included schemas get their own compiled cache slots too, not only the ones that rules name.
    for (const char* name : {"invoice_v2.xsd", "invoice_v2_strict.xsd", "invoice_v2_body.xsd", "common_types.xsd"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(config->GetXsdCache().at(name));
        EXPECT_NE(config->GetXsdCache().at(name)->GetDoc(), nullptr);
    }
    auto invoice = std::make_shared<XmlDoc>(Fixture("invoices/invoice_v2.xml"));
    EXPECT_TRUE(config->GetRules()[0]->GetValidators()[0]->Apply(invoice));
    EXPECT_TRUE(config->GetRules()[1]->GetValidators()[0]->Apply(invoice));
    // The exact lines fix the order of the reload steps, typo included.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Config::ReloadDocumentCache",
                                                     "Config::ReloadDocumentCache: clean an register RefDocLoader",
                                                     "Config::ReloadDocumentCache: load all XSD documents",
                                                     "Config::ReloadDocumentCache: load all XSL documents",
                                                     "Config::ApplyDocumentsToRules"}));
}

TEST(DocumentCache, StylesheetIncludesGoToTheXsdLoaderEachTime) {
    auto config = ConfigWith({RuleWith("v1", {}, {"submit_v1.xsl"}, "keys.xsl"),
                              RuleWith("v2", {}, {"submit_v2.xsl"}, "keys.xsl")});
    auto files = configtest::PackageFiles();
    auto xsd = std::make_shared<RecordingLoader>(files);
    auto xsl = std::make_shared<RecordingLoader>(files);
    RefDocumentLoader::Init(config);
    config->ReloadDocumentCache(xsd, xsl);
    // Each stylesheet is fetched once. keys.xsl comes first even though the rules name it after
    // their transformers.
    EXPECT_EQ(xsl->asked, (std::vector<std::string>{"keys.xsl", "submit_v1.xsl", "submit_v2.xsl"}));
    // Both submit stylesheets include common_output.xsl. Stylesheet includes go through the
    // include callbacks, and so to the XSD loader, once per including stylesheet; the cached slot
    // does not stop the second fetch.
    EXPECT_EQ(xsd->asked, (std::vector<std::string>{"common_output.xsl", "common_output.xsl"}));
    // Kept in the schema cache, but without text: it is no schema.
    ASSERT_TRUE(config->GetXsdCache().at("common_output.xsl"));
    EXPECT_EQ(config->GetXsdCache().at("common_output.xsl")->GetText(), "");
    for (const auto& rule : config->GetRules()) {
        EXPECT_TRUE(rule->GetTransformers()[0]->IsLoaded());
        EXPECT_TRUE(rule->get_duplicate_check_transformer()->IsLoaded());
        // The duplicate-check transformer holds the very object in the XSL cache, not a copy.
        EXPECT_EQ(rule->get_duplicate_check_transformer()->GetDocument(), config->GetXslCache().at("keys.xsl"));
    }
}

TEST(DocumentCache, SameNameGivesOneSlotOneLoadOneDocument) {
    auto config = ConfigWith({RuleWith("a", {"common_types.xsd"}, {"keys.xsl"}, "keys.xsl"),
                              RuleWith("b", {"common_types.xsd"}, {"keys.xsl"}, "keys.xsl")});
    // Preparing makes only empty slots, one per distinct name. keys.xsl is named four times across
    // the two rules, as transformer and as duplicate check, yet gets one slot.
    config->PrepareDocumentCache();
    EXPECT_EQ(config->GetXsdCache().size(), 1u);
    EXPECT_EQ(config->GetXslCache().size(), 1u);
    EXPECT_FALSE(config->GetXsdCache().at("common_types.xsd"));
    auto loader = std::make_shared<RecordingLoader>(configtest::PackageFiles());
    RefDocumentLoader::Init(config);
    config->ReloadDocumentCache(loader, loader);
    // One slot means one load per name, even though the same loader serves both kinds.
    EXPECT_EQ(loader->asked, (std::vector<std::string>{"common_types.xsd", "keys.xsl"}));
    const auto& rules = config->GetRules();
    EXPECT_EQ(rules[0]->GetValidators()[0]->GetDocument(), rules[1]->GetValidators()[0]->GetDocument());
    // A transformer in one rule and the duplicate check in the other share one document object.
    EXPECT_EQ(rules[0]->GetTransformers()[0]->GetDocument(), rules[1]->get_duplicate_check_transformer()->GetDocument());
}

TEST(DocumentCache, MutuallyImportingSchemasCompile) {
    auto config = ConfigWith({RuleWith("a", {"mutual_a.xsd"}, {}, ""), RuleWith("b", {"mutual_b.xsd"}, {}, "")});
    auto loader = std::make_shared<RecordingLoader>(std::map<std::string, std::string>{
        {"mutual_a.xsd", Fixture("mutual/mutual_a.xsd")}, {"mutual_b.xsd", Fixture("mutual/mutual_b.xsd")}});
    RefDocumentLoader::Init(config);
    config->ReloadDocumentCache(loader, loader);
    // Only an upper bound is checked: resolving the mutual imports has to stop after a few
    // requests.
    EXPECT_LE(loader->asked.size(), 6u);
    auto order = std::make_shared<XmlDoc>(Fixture("mutual/order.xml"));
    std::string wrong = Fixture("mutual/order.xml");
    // Lowering the first "ABC" makes the order invalid, so each validator is shown to reject as
    // well as accept.
    wrong.replace(wrong.find("ABC"), 3, "abc");
    for (const auto& rule : config->GetRules()) {
        SCOPED_TRACE(rule->GetVersion());
        ASSERT_TRUE(rule->GetValidators()[0]->IsLoaded());
        EXPECT_TRUE(rule->GetValidators()[0]->Apply(order));
        EXPECT_FALSE(rule->GetValidators()[0]->Apply(std::make_shared<XmlDoc>(wrong)));
    }
}

TEST(DocumentCache, IncludeCycleEnds) {
    // x includes y, y includes x: compiling ends, whatever libxml2 thinks of the result.
    auto config = ConfigWith({RuleWith("x", {"x.xsd"}, {}, "")});
    const std::string y = R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:include schemaLocation="x.xsd"/>)"
                          R"(<xs:simpleType name="T"><xs:restriction base="xs:string"/></xs:simpleType></xs:schema>)";
    auto loader = std::make_shared<RecordingLoader>(
        std::map<std::string, std::string>{{"x.xsd", SchemaIncluding("y.xsd")}, {"y.xsd", y}});
    RefDocumentLoader::Init(config);
    config->ReloadDocumentCache(loader, loader);
    // A cycle still ends with a slot for x.xsd, whether or not it compiled.
    EXPECT_LE(loader->asked.size(), 6u);
    EXPECT_TRUE(config->GetXsdCache().at("x.xsd"));
}

TEST(DocumentCache, IncludeChainsBeyondTheDepthLimitAreRefused) {
    // s0 includes s1 includes s2 ...; the last one declares the element.
    auto chain = [](size_t length) {
        std::map<std::string, std::string> documents;
        // A chain of length n is s0 to s(n-1), where each s_i includes s_(i+1). For length 3 that
        // is s0 → s1 → s2, and s2 declares "end".
        for (size_t i = 0; i + 1 < length; ++i)
            documents["s" + std::to_string(i) + ".xsd"] =
                R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:include schemaLocation="s)" +
                std::to_string(i + 1) + R"(.xsd"/><xs:element name="e)" + std::to_string(i) + R"("/></xs:schema>)";
        documents["s" + std::to_string(length - 1) + ".xsd"] =
            R"(<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:element name="end"/></xs:schema>)";
        return documents;
    };
    const struct {
        size_t length;
        bool compiles;
    } rows[] = {{10, true}, {RefDocumentLoader::kMaxNestedCompileDepth, true}, {RefDocumentLoader::kMaxNestedCompileDepth + 1, false}, {300, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        auto config = ConfigWith({RuleWith("r", {"s0.xsd"}, {}, "")});
        auto loader = std::make_shared<RecordingLoader>(chain(row.length));
        // Init is called with each row's new Config, so the callbacks fill that row's cache.
        RefDocumentLoader::Init(config);
        LogCapture log;
        config->ReloadDocumentCache(loader, loader);
        ASSERT_TRUE(config->GetXsdCache().at("s0.xsd"));
        // A refused chain does not make the reload throw; it leaves the slot with no compiled
        // document.
        EXPECT_EQ(config->GetXsdCache().at("s0.xsd")->GetDoc() != nullptr, row.compiles);
        if (!row.compiles) {
            bool logged = false;
            // The refusal has to appear as an error-level line.
            for (const std::string& line : log.Lines(velnor::log::kError))
                logged = logged || line.find("includes nested deeper than") != std::string::npos;
            EXPECT_TRUE(logged);
        }
    }
}

TEST(DocumentCache, MissingIncludeIsAnErrorNotALocalFile) {
    TempDir cwd;
    WriteFileBytes(cwd / "local_types.xsd", kTypeSchema);  // would satisfy the include if it were read
    ScopedCwd inside(cwd.path());
    auto config = ConfigWith({RuleWith("r", {"main.xsd"}, {}, "")});
    auto loader = std::make_shared<RecordingLoader>(
        std::map<std::string, std::string>{{"main.xsd", SchemaIncluding("local_types.xsd")}});
    RefDocumentLoader::Init(config);
    LogCapture log;
    config->ReloadDocumentCache(loader, loader);
    // The callback reports the missing name and does not fall back to the working directory, even
    // though a file of that name is there.
    EXPECT_TRUE(log.Contains("ConfigLoader::fileOpen: file not found: local_types.xsd"));
    ASSERT_TRUE(config->GetXsdCache().at("main.xsd"));
    // The slot exists but holds no compiled schema, and the rule reports itself as not good.
    EXPECT_EQ(config->GetXsdCache().at("main.xsd")->GetDoc(), nullptr);
    EXPECT_FALSE(config->GetRules()[0]->Good());

    // A stylesheet include is no different.
    WriteFileBytes(cwd / "local_common.xsl", Fixture("package/common_output.xsl"));
    auto styled = ConfigWith({RuleWith("s", {}, {"main.xsl"}, "")});
    auto styles = std::make_shared<RecordingLoader>(std::map<std::string, std::string>{
        {"main.xsl", R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">)"
                     R"(<xsl:include href="local_common.xsl"/></xsl:stylesheet>)"}});
    RefDocumentLoader::Init(styled);
    try {
        styled->ReloadDocumentCache(styles, styles);
        ADD_FAILURE() << "no exception";
    } catch (const velnor::common::RuntimeException& e) {
        // Unlike a schema that does not compile, a stylesheet that fails to build aborts the whole
        // reload. The outer message ends right after the colon.
        EXPECT_EQ(e.Message(), "Config::ReloadDocumentCache load xsl document main.xsl failed: ");
    }
    // The include was asked from the loader, here the same object as for stylesheets, and was not
    // read from disk.
    EXPECT_EQ(styles->asked, (std::vector<std::string>{"main.xsl", "local_common.xsl"}));

    // Nor when the configuration the callbacks served is gone.
    config.reset();
    XsdDoc orphan(SchemaIncluding("local_types.xsd"));
    EXPECT_EQ(orphan.GetDoc(), nullptr);
}

TEST(DocumentCache, SchemaThatDoesNotCompileIsNoReloadFailure) {
    // bad.xsd is given a stylesheet's text, which is well-formed XML but no schema. The reload
    // still succeeds, and only Good reports the failure.
    auto config = ConfigWith({RuleWith("r", {"bad.xsd"}, {"keys.xsl"}, "keys.xsl")});
    config->AddTrustCenter(std::make_shared<CenterInfo>());
    auto files = configtest::PackageFiles();
    files["bad.xsd"] = Fixture("package/keys.xsl");
    auto loader = std::make_shared<RecordingLoader>(files);
    RefDocumentLoader::Init(config);
    config->ReloadDocumentCache(loader, loader);
    // The capture starts after the reload, so only Good's lines are compared.
    LogCapture log;
    EXPECT_FALSE(config->Good());
    // Rule::Good names the failing validator, and Config::Good names the failing rule by its
    // version.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[Rule::Good][validator bad.xsd failed]", "Config::Good r failed"}));
}

TEST(DocumentCache, FailedReloadTable) {
    struct Case {
        const char* what;
        std::function<void(std::map<std::string, std::string>&)> change;
        std::string message;
        std::string nested;
    };
    // The nested messages come from the loader or from the parser, spelled as the code logs them.
    // The first two cases fail while loading schemas, the other three while loading stylesheets.
    const std::vector<Case> cases = {
        {"schema missing", [](auto& f) { f.erase("invoice_v2.xsd"); },
         "Config::ReloadDocumentCache load xsd document invoice_v2.xsd failed: ",
         "RecordingLoader: no document: invoice_v2.xsd"},
        {"schema empty", [](auto& f) { f["invoice_v2.xsd"] = ""; },
         "Config::ReloadDocumentCache load xsd document invoice_v2.xsd failed: ",
         "XsdDoc::LoadFromMemory: unable to create schema parser context"},
        {"stylesheet missing", [](auto& f) { f.erase("submit_v1.xsl"); },
         "Config::ReloadDocumentCache load xsl document submit_v1.xsl failed: ",
         "RecordingLoader: no document: submit_v1.xsl"},
        {"stylesheet not well-formed", [](auto& f) { f["submit_v1.xsl"] = "<xsl:stylesheet"; },
         "Config::ReloadDocumentCache load xsl document submit_v1.xsl failed: ",
         "XslDoc::LoadFromMemeory: unable to parse xsl from memory"},
        {"stylesheet no stylesheet", [](auto& f) { f["submit_v1.xsl"] = "<doc/>"; },
         "Config::ReloadDocumentCache load xsl document submit_v1.xsl failed: ",
         "XslDoc::LoadFromDoc: unable to parse xsl from doc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With two validators, invoice_v1.xsd loads before invoice_v2.xsd can fail, which lets the
        // test see what a failed reload leaves in the cache.
        auto config = ConfigWith({RuleWith("r", {"invoice_v1.xsd", "invoice_v2.xsd"}, {"submit_v1.xsl"}, "keys.xsl")});
        RefDocumentLoader::Init(config);
        auto good = std::make_shared<RecordingLoader>(configtest::PackageFiles());
        // A first, successful reload gives the rules documents to compare against after the
        // failing one.
        config->ReloadDocumentCache(good, good);
        const auto rule = config->GetRules()[0];
        auto oldValidator = rule->GetValidators()[1]->GetDocument();
        auto oldTransformer = rule->GetTransformers()[0]->GetDocument();
        ASSERT_TRUE(oldValidator && oldTransformer);

        auto files = configtest::PackageFiles();
        c.change(files);
        auto bad = std::make_shared<RecordingLoader>(files);
        LogCapture log;
        try {
            config->ReloadDocumentCache(bad, bad);
            ADD_FAILURE() << "no exception";
        } catch (const velnor::common::RuntimeException& e) {
            EXPECT_EQ(e.Message(), c.message);
            ASSERT_NE(e.Nested(), nullptr);
            EXPECT_EQ(e.Nested()->Message(), c.nested);
        }
        // Exactly one error line is written: the outer message, without the nested one.
        EXPECT_EQ(log.Lines(velnor::log::kError), std::vector<std::string>{c.message});
        // The apply step never runs after a failure.
        EXPECT_FALSE(log.Contains("Config::ApplyDocumentsToRules"));
        // The rules keep what they had; the cache holds what loaded before the failure.
        EXPECT_EQ(rule->GetValidators()[1]->GetDocument(), oldValidator);
        EXPECT_EQ(rule->GetTransformers()[0]->GetDocument(), oldTransformer);
        ASSERT_TRUE(config->GetXsdCache().at("invoice_v1.xsd"));
        // The cache already holds a new invoice_v1.xsd object while the rule keeps the old one. So
        // the failed reload refilled the cache but was never applied.
        EXPECT_NE(config->GetXsdCache().at("invoice_v1.xsd"), rule->GetValidators()[0]->GetDocument());
        // Schemas load before stylesheets. A schema failure therefore leaves keys.xsl unloaded,
        // while a stylesheet failure comes after keys.xsl and before submit_v1.xsl.
        if (c.message.find("xsd document") != std::string::npos) {
            EXPECT_FALSE(config->GetXsdCache().at("invoice_v2.xsd"));
            EXPECT_FALSE(config->GetXslCache().at("keys.xsl"));
        } else {
            EXPECT_TRUE(config->GetXslCache().at("keys.xsl"));
            EXPECT_FALSE(config->GetXslCache().at("submit_v1.xsl"));
        }
    }
}

TEST(DocumentCache, ApplyMakesSlotsForUnknownNames) {
    auto config = ConfigWith({});
    config->PrepareDocumentCache();
    // The rule is added after the slots were prepared. Applying creates empty slots for its three
    // unknown names and leaves the rule without documents.
    config->AddRule(RuleWith("late", {"late.xsd"}, {"late.xsl"}, "late_keys.xsl"));
    LogCapture log;
    config->ApplyDocumentsToRules();
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Config::ApplyDocumentsToRules"});
    EXPECT_EQ(config->GetXsdCache().count("late.xsd"), 1u);
    EXPECT_EQ(config->GetXslCache().count("late.xsl"), 1u);
    EXPECT_EQ(config->GetXslCache().count("late_keys.xsl"), 1u);
    EXPECT_FALSE(config->GetRules()[0]->GetValidators()[0]->GetDocument());
}
