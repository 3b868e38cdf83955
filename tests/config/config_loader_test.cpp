// The configuration file grammar, the local loader and the online (zip) loader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "config.h"
#include "config_loader.h"
#include "config_test_support.h"
#include "foundation/compress/unzip.h"
#include "http_document_loader.h"
#include "peer_process.h"
#include "support/test_support.h"
#include "zip_config_loader.h"

using namespace velnor::zelvik;
using configtest::Fixture;
using configtest::FixturePath;
using configtest::LogCapture;
using testsupport::ShellQuote;
using testsupport::TempDir;
using testsupport::WriteFileBytes;

namespace {

// The lambda runs once during static initialization, before any test, and removes these proxy
// variables so requests to the local test site do not depend on proxy settings in the environment.
const bool kProxyFree = [] {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "no_proxy"}) unsetenv(name);
    return true;
}();

// Items are joined with commas, and an empty vector gives an empty string. The separator is chosen
// by whether the text built so far is empty, so an empty first item swallows the next comma: {"",
// "b"} gives "b", while {"a", "b"} gives "a,b".
std::string Join(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

// The model in one line: texts, then each rule and each center.
std::string Describe(const Config& config) {
    // The bracket holds cert URL, download URL, timestamp and package name, separated by '|'. A
    // fresh Config prints as "[|||zk-schemas.zip]", so the package name has a default and the
    // other three texts start empty.
    std::string text = "[" + config.GetUrlCert() + "|" + config.GetUrlDown() + "|" + config.GetTimestamp() + "|" +
                       config.GetPackageName() + "]";
    for (const auto& rule : config.GetRules()) {
        std::vector<std::string> validators;
        std::vector<std::string> transformers;
        for (const auto& v : rule->GetValidators()) validators.push_back(v->GetName());
        for (const auto& t : rule->GetTransformers()) transformers.push_back(t->GetName());
        auto select = rule->GetSelect();
        auto check = rule->get_duplicate_check_transformer();
        text += " rule(" + rule->GetVersion() + " re=" + (select ? select->GetExpression() : "<none>") +
                " v=" + Join(validators) + " t=" + Join(transformers) + " d=" + (check ? check->GetName() : "<none>") +
                ")";
    }
    // Each center prints its numeric id, both labels and the split recipient list, which is
    // comma-joined again, so "tc.nord.1,tc.nord.2" round-trips unchanged.
    for (const auto& center : config.GetTrustCenters())
        text += " center(" + std::to_string(center->GetTCid()) + " " + center->GetLabel() + "/" +
                center->GetLabelNEW() + " rcpt=" + Join(center->GetRcptItems()) + ")";
    return text;
}

// Each call parses into a brand-new Config, so defaults such as the package name appear in every
// result, and no case can see values left over from another case.
std::string Parsed(const std::string& xml) {
    auto config = std::make_shared<Config>();
    ConfigXmlParser parser;
    parser.Parse(xml, config);
    return Describe(*config);
}

// One rule that uses every child element. Parsed inside <config><rules> it describes as "rule(v1
// re=x v=a.xsd t=t.xsl d=k.xsl)", which is the expected model for the namespace cases below.
const char* kOneRule =
    R"(<rule version="v1"><select><regex expression="x"/></select><validators><validator name="a.xsd"/></validators>)"
    R"(<transformers><transformer name="t.xsl"/></transformers><duplicate_check><transformer name="k.xsl"/>)"
    R"(</duplicate_check></rule>)";

// Serves a site laid out as the trust center does: config/, schemas/, the package and certs/.
struct OnlineSite {
    // down is the download base with no trailing slash, for example site.url + "/zk", and every
    // loader URL and expected request is built from it.
    configtest::Site site = configtest::NewSite();
    std::string down = site.url + "/zk";

    // The constructor creates the config, schemas, transformers and certs folders under zk/,
    // publishes the fixture configuration and schema, and builds the package from the fixture
    // documents.
    OnlineSite() {
        for (const char* folder : {"/zk/config", "/zk/schemas", "/zk/transformers", "/zk/certs"})
            std::filesystem::create_directories(site.folder + folder);
        Put("config/zelvik.xml", Fixture("zelvik.xml"));
        Put("schemas/zelvik.xsd", Fixture("zelvik.xsd"));
        // The package as the trust center ships it: documents in folders, plus a folder entry.
        std::vector<std::string> entries = {"schemas/"};
        // Each entry reads "archive path=source file". Names containing ".xsd" go under schemas/
        // and all others under xsl/, so keys.xsl becomes "xsl/keys.xsl=<fixture path>". The bare
        // "schemas/" entry above is the folder entry.
        for (const std::string& name : configtest::kPackageNames)
            entries.push_back((name.find(".xsd") != std::string::npos ? "schemas/" : "xsl/") + name + "=" +
                              FixturePath("package/" + name));
        configtest::MakePackage(Path("zk-schemas.zip"), entries);
    }
    std::string Path(const std::string& relative) const { return site.folder + "/zk/" + relative; }
    void Put(const std::string& relative, const std::string& bytes) const { WriteFileBytes(Path(relative), bytes); }
    // Deleting a published file makes the site answer that request as missing, which the failure
    // table uses to produce its load errors.
    void Remove(const std::string& relative) const { std::filesystem::remove(Path(relative)); }

    // The loader of the online configuration over one client, as the engine builds it.
    ZipConfigLoader Loader(const std::string& downUrl = "") const {
        // All three document loaders share one client. They differ only in base URL: base +
        // "/config", base + "/schemas/" with a trailing slash, and the bare base for the package.
        auto client = std::make_shared<HttpClient>();
        // An empty argument means the default download base. Passing one lets a test try a
        // differently written base URL, such as one that ends in a slash.
        const std::string base = downUrl.empty() ? down : downUrl;
        return ZipConfigLoader(std::make_shared<HttpDocumentLoader>(client, base + "/config"),
                               std::make_shared<HttpDocumentLoader>(client, base + "/schemas/"),
                               std::make_shared<HttpDocumentLoader>(client, base));
    }
    // Requests come back in the order the site received them, so tests can compare the exact
    // sequence and count of downloads.
    std::vector<std::string> Requests() const { return site.Requests(); }
    // Builds the request line the site records, so expected values match exactly what Requests
    // returns.
    std::string Get(const std::string& relative) const { return "GET " + site.prefix + "/zk/" + relative; }
};

// Validates independently of the code under test. The paths are shell-quoted, stderr is discarded,
// and only the exit code is returned, where 0 means the document is valid against the schema.
int Xmllint(const std::string& schema, const std::string& document) {
    return testsupport::RunCommand("xmllint --noout --schema " + ShellQuote(schema) + " " + ShellQuote(document) +
                                   " 2>/dev/null")
        .exitCode;
}

}  // namespace

// ---- grammar

TEST(ConfigXmlParser, FixtureFillsTheModel) {
    // The fixture must be valid on its own, so the expectations below rest on a document that the
    // schema accepts.
    EXPECT_EQ(Xmllint(FixturePath("zelvik.xsd"), FixturePath("zelvik.xml")), 0);
    // The third center's label is split into "S\xC3\xBC" and "d" because a hex escape keeps
    // consuming hex digits, and 'd' is one. Without the split, the escape would absorb it and the
    // bytes would be wrong.
    EXPECT_EQ(Parsed(Fixture("zelvik.xml")),
              "[http://127.0.0.1:8080/zk/certs|http://127.0.0.1:8080/zk|1718000000|zk-schemas.zip]"
              " rule(invoice_v1 re=urn:zelvik:fixture:invoice:v1 v=invoice_v1.xsd t=submit_v1.xsl d=keys.xsl)"
              " rule(invoice_v2 re=urn:zelvik:fixture:invoice:v2 v=invoice_v2.xsd,invoice_v2_strict.xsd"
              " t=anonymise.xsl,submit_v2.xsl d=keys.xsl)"
              " rule(reminder_v1 re=<([A-Za-z0-9_]+:)?reminder[ >] v=reminder_v1.xsd t=submit_v1.xsl d=keys.xsl)"
              " center(1 tc-nord/Trust Center Nord rcpt=tc.nord.1,tc.nord.2)"
              " center(2 tc-west/Centre de confiance Ouest rcpt=tc.west)"
              " center(3 tc-sued/Trust Center S\xC3\xBC"
              "d rcpt=tc.sued.a,tc.sued.b,tc.sued.c)");
    // A second parse reaches center fields that Describe does not print. GetRcpt keeps the raw
    // comma text, while GetRcptItems, used by Describe, holds the split items.
    auto config = std::make_shared<Config>();
    ConfigXmlParser().Parse(Fixture("zelvik.xml"), config);
    const auto& center = *config->GetTrustCenters()[0];
    EXPECT_EQ(center.GetEsr(), "01-12345-6");
    EXPECT_EQ(center.GetEan(), "7601000000011");
    EXPECT_EQ(center.GetRcpt(), "tc.nord.1,tc.nord.2");
    EXPECT_EQ(center.GetUrl(), "http://127.0.0.1:8080/zk/dropvault");
    EXPECT_EQ(center.GetTel(), "+41 61 000 00 01");
    EXPECT_EQ(center.GetDvlog(), "https://tc-nord.example.invalid/log");
}

TEST(ConfigXmlParser, GrammarTable) {
    const std::string rule = kOneRule;
    // No attribute on <config> is set in these cases, so only the default package name fills the
    // bracket.
    const std::string plain = "[|||zk-schemas.zip] rule(v1 re=x v=a.xsd t=t.xsl d=k.xsl)";
    struct Case {
        const char* what;
        std::string xml;
        std::string model;
    };
    // Taken together, these cases expect that elements are matched by local name, and only inside
    // their expected parent. A later single-valued element overwrites an earlier one, list
    // elements keep file order and duplicates, a document that is not well-formed keeps everything
    // parsed before the error, and Parse itself does not throw. The unusual rows, such as the
    // repeated rule, record current behaviour.
    const std::vector<Case> cases = {
        {"plain", "<config><rules>" + rule + "</rules></config>", plain},
        {"namespace prefixes count for nothing",
         R"(<z:config xmlns:z="urn:x"><z:rules><z:rule version="v1"><z:select><z:regex expression="x"/></z:select>)"
         R"(<z:validators><z:validator name="a.xsd"/></z:validators><z:transformers><z:transformer name="t.xsl"/>)"
         R"(</z:transformers><z:duplicate_check><z:transformer name="k.xsl"/></z:duplicate_check></z:rule></z:rules>)"
         R"(</z:config>)",
         plain},
        {"default namespace", R"(<config xmlns="urn:zelvik"><rules>)" + rule + "</rules></config>", plain},
        {"center without centers is ignored",
         R"(<config><center TCid="1" label="x"/><centers><center TCid="2" label="y"/></centers></config>)",
         "[|||zk-schemas.zip] center(2 y/ rcpt=)"},
        {"validator without validators is ignored",
         R"(<config><rules><rule version="v"><validator name="lost.xsd"/><validators><validator name="a.xsd"/>)"
         R"(</validators></rule></rules></config>)",
         "[|||zk-schemas.zip] rule(v re=<none> v=a.xsd t= d=<none>)"},
        {"second duplicate_check transformer wins",
         R"(<config><rules><rule version="v"><duplicate_check><transformer name="k1.xsl"/>)"
         R"(<transformer name="k2.xsl"/></duplicate_check></rule></rules></config>)",
         "[|||zk-schemas.zip] rule(v re=<none> v= t= d=k2.xsl)"},
        {"transformers in file order with duplicates",
         R"(<config><rules><rule version="v"><transformers><transformer name="b.xsl"/><transformer name="a.xsl"/>)"
         R"(<transformer name="b.xsl"/></transformers></rule></rules></config>)",
         "[|||zk-schemas.zip] rule(v re=<none> v= t=b.xsl,a.xsl,b.xsl d=<none>)"},
        {"last regex wins; regex outside select is ignored",
         R"(<config><rules><rule version="v"><regex expression="out"/><select><regex expression="one"/>)"
         R"(<regex expression="two"/></select></rule></rules></config>)",
         "[|||zk-schemas.zip] rule(v re=two v= t= d=<none>)"},
        {"rule outside rules appends the previous rule again",
         R"(<config><rules><rule version="a"/></rules><rule version="b"/></config>)",
         "[|||zk-schemas.zip] rule(a re=<none> v= t= d=<none>) rule(a re=<none> v= t= d=<none>)"},
        {"rule ending where none started, none before", R"(<config><rule version="b"/></config>)",
         "[|||zk-schemas.zip]"},
        {"elements outside config are ignored", "<rules>" + rule + "</rules>", "[|||zk-schemas.zip]"},
        {"attribute values untrimmed",
         R"(<config package_name=" p.zip "><rules><rule version=" v "/></rules></config>)",
         "[||| p.zip ] rule( v  re=<none> v= t= d=<none>)"},
        {"config texts", R"(<config url_cert="c" url_down="d" timestamp="123456789" package_name="other.zip"/>)",
         "[c|d|123456789|other.zip]"},
        {"unknown elements and attributes are ignored",
         R"(<config extra="1"><note/><rules><rule version="v" other="x"><select><regex expression="e" x="y"/>)"
         R"(</select><comment/></rule></rules></config>)",
         "[|||zk-schemas.zip] rule(v re=e v= t= d=<none>)"},
        {"not well-formed keeps what came before the error",
         R"(<config><rules><rule version="a"/><rule version="b"></rules></config>)",
         "[|||zk-schemas.zip] rule(a re=<none> v= t= d=<none>)"},
        {"text up to the first zero byte", std::string("<config><rules><rule version=\"a\"/></rules></config>\0<x", 53),
         "[|||zk-schemas.zip] rule(a re=<none> v= t= d=<none>)"},
        {"empty text", "", "[|||zk-schemas.zip]"},
    };
    // SCOPED_TRACE adds the case description to any failure, so a mismatch names its row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Parsed(c.xml), c.model);
    }
}

// The expected ids read a base-10 integer after optional leading whitespace and an optional sign,
// and ignore trailing text, so "12abc" gives 12. Anything that does not start that way gives 0, as
// "0x10" shows. Values outside the int range also give 0, so 2147483648 becomes 0 while
// -2147483648 stays.
TEST(ConfigXmlParser, TCidTable) {
    struct Case {
        std::string value;
        int id;
    };
    const std::vector<Case> cases = {{"7", 7},       {"  7", 7},       {"12abc", 12},       {"abc", 0},
                                     {"", 0},        {"-3", -3},       {"+4", 4},           {"2147483647", 2147483647},
                                     {"-2147483648", -2147483648LL}, {"2147483648", 0}, {"99999999999", 0},
                                     {"\t\n5", 5},   {"- 5", 0},       {"0x10", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.value + "'");
        auto config = std::make_shared<Config>();
        // Each value is wrapped in a minimal config with one center, so exactly one center must
        // exist and its id is the only thing under test.
        ConfigXmlParser().Parse(R"(<config><centers><center TCid=")" + c.value + R"("/></centers></config>)", config);
        ASSERT_EQ(config->GetTrustCenters().size(), 1u);
        EXPECT_EQ(config->GetTrustCenters()[0]->GetTCid(), c.id);
    }
    // A center with no TCid attribute still gets id 0, the same as an unparseable value.
    auto config = std::make_shared<Config>();
    ConfigXmlParser().Parse(R"(<config><centers><center label="no id"/></centers></config>)", config);
    EXPECT_EQ(config->GetTrustCenters()[0]->GetTCid(), 0);
}

// Parse only writes the attributes that are present: url_cert is replaced, while the download URL
// and package name set beforehand survive. The timestamp stays empty because nothing ever set it.
TEST(ConfigXmlParser, AbsentAttributesKeepEarlierValues) {
    auto config = std::make_shared<Config>();
    config->SetPackageName("earlier.zip");
    config->SetUrlDown("http://earlier");
    ConfigXmlParser().Parse(R"(<config url_cert="http://new"/>)", config);
    EXPECT_EQ(Describe(*config), "[http://new|http://earlier||earlier.zip]");
}

// ---- the local loader

TEST(ConfigLoader, LocalLoadWithoutXslLoaderLoadsNoDocuments) {
    // One file loader rooted at the fixture folder serves both the configuration and the schema.
    // The third loader, for rule documents, is null.
    auto config = std::make_shared<Config>();
    auto files = std::make_shared<FileDocumentLoader>(FixturePath(""));
    ConfigLoader loader(files, files, nullptr);
    LogCapture log;
    // With no names given, Load reads zelvik.xml and zelvik.xsd, as the logged file paths show.
    loader.Load(config);
    // The exact log pins the order: load, then parse, then load schema, then validate. Because
    // parsing comes before validation, an invalid configuration still fills the model. Any added,
    // removed or reordered log line fails this test.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "ConfigLoader::Load", "ConfigLoader::Load", "ConfigLoader::Load: load config",
                               "FileDocumentLoader::LoadDocument ",
                               "FileDocumentLoader::LoadDocument: file=" + FixturePath("zelvik.xml"),
                               "FileDocumentLoader::LoadDocument: successful loaded " + FixturePath("zelvik.xml"),
                               "ConfigLoader::Load: parse config", "ConfigLoader::Load: load config schema",
                               "FileDocumentLoader::LoadDocument ",
                               "FileDocumentLoader::LoadDocument: file=" + FixturePath("zelvik.xsd"),
                               "FileDocumentLoader::LoadDocument: successful loaded " + FixturePath("zelvik.xsd"),
                               "ConfigLoader::Load: validate config", "ConfigLoader::Load: config validates"}));
    // The loader keeps the raw texts it downloaded, byte for byte.
    EXPECT_EQ(loader.GetConfigXml(), Fixture("zelvik.xml"));
    EXPECT_EQ(loader.GetSchemaXml(), Fixture("zelvik.xsd"));
    EXPECT_EQ(config->GetRules().size(), 3u);
    EXPECT_EQ(config->GetTrustCenters().size(), 3u);
    // Without a loader for rule documents, no validator or transformer gets a document, yet Load
    // still reports success.
    for (const auto& rule : config->GetRules()) {
        for (const auto& validator : rule->GetValidators()) EXPECT_FALSE(validator->GetDocument());
        for (const auto& transformer : rule->GetTransformers()) EXPECT_FALSE(transformer->GetDocument());
        EXPECT_FALSE(rule->get_duplicate_check_transformer()->GetDocument());
    }
    // The log is cleared so that only the lines from Good are compared. Good stops at the first
    // failing validator of the first rule, so exactly two lines appear.
    log.Clear();
    EXPECT_FALSE(config->Good());
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[Rule::Good][validator invoice_v1.xsd failed]",
                                                     "Config::Good invoice_v1 failed"}));
}

// The second and third loaders share one folder holding the schema and all package documents, so
// the rule documents can be attached and Good succeeds.
TEST(ConfigLoader, LocalLoadWithXslLoaderIsComplete) {
    TempDir dir;
    for (const std::string& name : configtest::kPackageNames)
        WriteFileBytes(dir / name, Fixture("package/" + name));
    WriteFileBytes(dir / "zelvik.xsd", Fixture("zelvik.xsd"));
    auto config = std::make_shared<Config>();
    auto documents = std::make_shared<FileDocumentLoader>(dir.path());
    ConfigLoader loader(std::make_shared<FileDocumentLoader>(FixturePath("")), documents, documents);
    loader.Load(config, "zelvik.xml", "zelvik.xsd");
    EXPECT_TRUE(config->Good());
}

// Every failure is expected to surface as the same ConfigLoadException, with a fixed message and
// code 0, and with the underlying error kept as the nested exception, whose message differs per
// case.
TEST(ConfigLoader, LocalFailuresTable) {
    TempDir dir;
    WriteFileBytes(dir / "zelvik.xml", Fixture("zelvik.xml"));
    WriteFileBytes(dir / "zelvik.xsd", Fixture("zelvik.xsd"));
    WriteFileBytes(dir / "empty.xsd", "");
    // A stylesheet used as the schema gives a parser context but no usable schema, which is a
    // different error from the empty file.
    WriteFileBytes(dir / "noschema.xsd", Fixture("package/keys.xsl"));
    WriteFileBytes(dir / "broken.xml", "<config><rules><rule version=\"a\"/>");
    std::string invalid = Fixture("zelvik.xml");
    // Eight characters is the length of TCid="2". The replacement keeps the file well-formed but
    // puts a non-numeric value where the schema expects a number.
    invalid.replace(invalid.find("TCid=\"2\""), 8, "TCid=\"two\"");
    WriteFileBytes(dir / "invalid.xml", invalid);
    struct Case {
        std::string xml;
        std::string xsd;
        std::string nested;
    };
    const std::vector<Case> cases = {
        {"absent.xml", "zelvik.xsd", "FileDocumentLoader::LoadDocument: unable to read: " + (dir / "absent.xml")},
        {"zelvik.xml", "absent.xsd", "FileDocumentLoader::LoadDocument: unable to read: " + (dir / "absent.xsd")},
        {"broken.xml", "zelvik.xsd", "XsdDoc::Validate: doc is not a valid xml document"},
        {"zelvik.xml", "empty.xsd", "XsdDoc::LoadFromMemory: unable to create schema parser context"},
        {"zelvik.xml", "noschema.xsd", "XsdDoc::Validate: no schem available"},
        {"invalid.xml", "zelvik.xsd", "ConfigLoader::Load: config.xml ist not valid"},
    };
    // One file loader serves every case. Each case builds a new ConfigLoader and a new Config, so
    // no case sees state from another.
    auto files = std::make_shared<FileDocumentLoader>(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml + " " + c.xsd);
        auto config = std::make_shared<Config>();
        ConfigLoader loader(files, files, nullptr);
        try {
            loader.Load(config, c.xml, c.xsd);
            ADD_FAILURE() << "no exception";
        } catch (const ConfigLoadException& e) {
            EXPECT_STREQ(e.Name(), "Zelvik Dorvan config load exception");
            EXPECT_EQ(e.Message(), "Unable to load a complete config");
            EXPECT_EQ(e.Code(), 0);
            ASSERT_NE(e.Nested(), nullptr);
            EXPECT_EQ(e.Nested()->Message(), c.nested);
        }
    }
    // xmllint agrees that the file is invalid; the parse filled the model all the same.
    EXPECT_NE(Xmllint(dir / "zelvik.xsd", dir / "invalid.xml"), 0);
    // Validation fails only after parsing, so the model already holds all three rules, and the
    // non-numeric TCid of the second center has become 0, as in the TCid table.
    auto config = std::make_shared<Config>();
    EXPECT_THROW(ConfigLoader(files, files, nullptr).Load(config, "invalid.xml", "zelvik.xsd"), ConfigLoadException);
    EXPECT_EQ(config->GetRules().size(), 3u);
    EXPECT_EQ(config->GetTrustCenters()[1]->GetTCid(), 0);
}

TEST(ConfigLoader, OtherExceptionsBecomeConfigLoadExceptionWithoutCause) {
    // An exception that is not one of the library's own is expected to be replaced by
    // ConfigLoadException, with no nested cause.
    struct Throwing : AbstractDocumentLoader {
        std::string LoadDocument(const std::string&) override { throw std::bad_alloc(); }
    };
    auto throwing = std::make_shared<Throwing>();
    try {
        ConfigLoader(throwing, throwing, nullptr).Load(std::make_shared<Config>());
        ADD_FAILURE() << "no exception";
    } catch (const ConfigLoadException& e) {
        EXPECT_EQ(e.Message(), "Unable to load a complete config");
        EXPECT_EQ(e.Nested(), nullptr);
    }
}

// ---- the online loader

TEST(ZipConfigLoader, FullLoadFromTheDownloadServer) {
    // The comparison of requests checks both the order and the count: the configuration, then the
    // schema, then the package, each fetched once.
    OnlineSite site;
    auto config = std::make_shared<Config>();
    ZipConfigLoader loader = site.Loader();
    LogCapture log;
    loader.Load(config);
    EXPECT_EQ(site.Requests(), (std::vector<std::string>{site.Get("config/zelvik.xml"), site.Get("schemas/zelvik.xsd"),
                                                         site.Get("zk-schemas.zip")}));
    // The logged archive size must equal the package file's byte count, so the whole download
    // reaches the unzip step.
    const std::string package = testsupport::ReadFileBytes(site.Path("zk-schemas.zip"));
    // Contains checks for presence, not order. The count of 11 belongs to the package that
    // OnlineSite builds.
    for (const std::string& line :
         {std::string("[ZipConfigLoader::Load]"), std::string("[ZipConfigLoader::Load][load config]"),
          std::string("[ZipConfigLoader::Load][parse config]"), std::string("[ZipConfigLoader::Load][load config schema]"),
          std::string("[ZipConfigLoader::Load][validate config]"), std::string("[ZipConfigLoader::Load][config validates]"),
          "[ZipConfigLoader::Load][open zip archive][size=" + std::to_string(package.size()) + "]",
          std::string("[ZipConfigLoader::Load][zip ectracted][total files=11]"),
          std::string("[FileMapDocumentLoader::FileMapDocumentLoader][map size: 11]")})
        EXPECT_TRUE(log.Contains(line)) << line;
    EXPECT_EQ(loader.GetConfigXml(), Fixture("zelvik.xml"));
    EXPECT_EQ(loader.GetSchemaXml(), Fixture("zelvik.xsd"));

    // Every validator, transformer and duplicate-check document must be loaded from the package,
    // even though its entries sit under schemas/ and xsl/ while the configuration names bare file
    // names.
    EXPECT_TRUE(config->Good());
    for (const auto& rule : config->GetRules()) {
        SCOPED_TRACE(rule->GetVersion());
        for (const auto& validator : rule->GetValidators()) EXPECT_TRUE(validator->IsLoaded()) << validator->GetName();
        for (const auto& transformer : rule->GetTransformers())
            EXPECT_TRUE(transformer->IsLoaded()) << transformer->GetName();
        EXPECT_TRUE(rule->get_duplicate_check_transformer()->IsLoaded());
    }

    // Each sample invoice finds its rule, validates, transforms and gives its keys.
    struct Sample {
        const char* file;
        const char* rule;
        const char* id;
    };
    for (const Sample& s : {Sample{"invoice_v1.xml", "invoice_v1", "R-2024-0001"},
                            Sample{"invoice_v2.xml", "invoice_v2", "R-2024-0002"},
                            Sample{"reminder_v1.xml", "reminder_v1", "R-2024-0001"}}) {
        SCOPED_TRACE(s.file);
        const std::string text = Fixture(std::string("invoices/") + s.file);
        // FindRule chooses the rule by its select expression against the raw text, so the three
        // samples must each hit a different rule.
        auto rule = config->FindRule(text);
        ASSERT_TRUE(rule);
        EXPECT_EQ(rule->GetVersion(), s.rule);
        auto invoice = std::make_shared<XmlDoc>(text);
        // Validators run on the original document. Only the transformers below form a chain.
        for (const auto& validator : rule->GetValidators()) EXPECT_TRUE(validator->Apply(invoice));
        auto document = invoice;
        // Each transformer's output feeds the next one. ruleName is passed quoted through
        // QuoteParam, and the final output must carry rule="<version>" to show the parameter
        // arrived.
        for (const auto& transformer : rule->GetTransformers()) {
            transformer->SetParams({{"ruleName", QuoteParam(rule->GetVersion())}});
            document = transformer->Apply(document);
            ASSERT_TRUE(document && document->GetDoc());
        }
        const std::string submitted = document->ToString(nullptr);
        EXPECT_NE(submitted.find("rule=\"" + std::string(s.rule) + "\""), std::string::npos);
        // The duplicate check runs on the original invoice, not on the transformed output, and
        // must produce an <ID> element with the sample's id.
        auto keys = rule->get_duplicate_check_transformer()->Apply(invoice);
        ASSERT_TRUE(keys);
        EXPECT_NE(keys->ToString(nullptr).find("<ID>" + std::string(s.id) + "</ID>"), std::string::npos);
    }
    // Rule 1 is invoice_v2 and its first transformer is anonymise.xsl, following the parse order
    // shown by Describe. After it runs, the person's name must be gone.
    auto anonymised = config->GetRules()[1]->GetTransformers()[0]->Apply(
        std::make_shared<XmlDoc>(Fixture("invoices/invoice_v2.xml")));
    ASSERT_TRUE(anonymised);
    EXPECT_EQ(anonymised->ToString(nullptr).find("Exemple Marie"), std::string::npos);
}

TEST(ZipConfigLoader, PackageNameFromTheConfiguration) {
    OnlineSite site;
    std::string xml = Fixture("zelvik.xml");
    // Replacing zero characters inserts the package_name attribute just before timestamp, and the
    // package is renamed to match, so only the name from the configuration can find it.
    xml.replace(xml.find("timestamp="), 0, "package_name=\"zk-alt.zip\" ");
    site.Put("config/zelvik.xml", xml);
    std::filesystem::rename(site.Path("zk-schemas.zip"), site.Path("zk-alt.zip"));
    auto config = std::make_shared<Config>();
    // A download URL that ends in a slash gets no second one before the package.
    site.Loader(site.down + "/").Load(config);
    EXPECT_EQ(config->GetPackageName(), "zk-alt.zip");
    // The last request must be exactly one GET for zk-alt.zip under /zk/, with no doubled slash
    // even though the base ended in one.
    EXPECT_EQ(site.Requests().back(), site.Get("zk-alt.zip"));
    EXPECT_TRUE(config->Good());
}

TEST(ZipConfigLoader, LaterEntryOfTheSameNameWins) {
    OnlineSite site;
    TempDir dir;
    WriteFileBytes(dir / "broken.xsl", "<not-a-stylesheet/>");
    std::vector<std::string> entries;
    // Every entry sits under docs/, so the folder part of an entry does not matter for lookup. The
    // cases below show that the name alone counts, and that the later entry of a name replaces the
    // earlier one.
    for (const std::string& name : configtest::kPackageNames)
        entries.push_back("docs/" + name + "=" + FixturePath("package/" + name));
    struct Case {
        std::vector<std::string> extra;
        bool loads;
    };
    // When the broken keys.xsl goes first, the good one that follows replaces it and the load
    // succeeds. When it goes last, it replaces the good one and the load throws.
    for (const Case& c : {Case{{"old/keys.xsl=" + (dir / "broken.xsl")}, true},
                          Case{{"new/keys.xsl=" + (dir / "broken.xsl")}, false}}) {
        // "old/" goes first, "new/" last.
        std::vector<std::string> all = entries;
        if (c.loads)
            all.insert(all.begin(), c.extra.begin(), c.extra.end());
        else
            all.insert(all.end(), c.extra.begin(), c.extra.end());
        configtest::MakePackage(site.Path("zk-schemas.zip"), all);
        auto config = std::make_shared<Config>();
        if (c.loads) {
            site.Loader().Load(config);
            EXPECT_TRUE(config->Good());
        } else {
            EXPECT_THROW(site.Loader().Load(config), ConfigLoadException);
        }
    }
}

// The failure stages run in order: fetch the configuration, parse, fetch the schema, validate,
// fetch and unzip the package, then fill the document cache. keepsParse is false only for the
// configuration 404, since every other failure happens after parsing.
TEST(ZipConfigLoader, FailureTable) {
    struct Case {
        const char* what;
        std::function<void(OnlineSite&)> change;
        std::function<std::string(const OnlineSite&)> nested;
        bool keepsParse;  // the configuration holds the parsed rules afterwards
    };
    // fixed returns a constant message. missing builds the message from the site's own download
    // URL, so it depends on the site's port.
    auto fixed = [](std::string text) { return [text](const OnlineSite&) { return text; }; };
    auto missing = [](std::string relative) {
        return [relative](const OnlineSite& s) {
            return "HttpDocumentLoader::LoadDocument: unable to load: " + s.down + "/" + relative;
        };
    };
    // The rebuilt package places every entry at the archive root, skipping one name, so the load
    // fails only when that document is looked up.
    auto withoutEntry = [](std::string name) {
        return [name](OnlineSite& s) {
            std::vector<std::string> entries;
            for (const std::string& n : configtest::kPackageNames)
                if (n != name) entries.push_back(n + "=" + FixturePath("package/" + n));
            configtest::MakePackage(s.Path("zk-schemas.zip"), entries);
        };
    };
    const std::vector<Case> cases = {
        {"configuration 404", [](OnlineSite& s) { s.Remove("config/zelvik.xml"); }, missing("config/zelvik.xml"), false},
        {"schema 404", [](OnlineSite& s) { s.Remove("schemas/zelvik.xsd"); }, missing("schemas/zelvik.xsd"), true},
        {"package 404", [](OnlineSite& s) { s.Remove("zk-schemas.zip"); }, missing("zk-schemas.zip"), true},
        {"configuration not well-formed",
         [](OnlineSite& s) {
             std::string xml = Fixture("zelvik.xml");
             // The text is cut off at the second rule's opening tag, so it is not well-formed, yet
             // the first rule is already parsed, which is why keepsParse is true.
             s.Put("config/zelvik.xml", xml.substr(0, xml.find("<rule version=\"invoice_v2\"")) + "<rule");
         },
         fixed("XsdDoc::Validate: doc is not a valid xml document"), true},
        {"configuration schema-invalid",
         [](OnlineSite& s) {
             std::string xml = Fixture("zelvik.xml");
             // Inserting an unknown element keeps the document well-formed but makes it fail the
             // schema.
             xml.replace(xml.find("<validators>"), 0, "<unexpected/>");
             s.Put("config/zelvik.xml", xml);
         },
         fixed("ConfigLoader::Load: config.xml ist not valid"), true},
        {"schema empty", [](OnlineSite& s) { s.Put("schemas/zelvik.xsd", ""); },
         fixed("XsdDoc::LoadFromMemory: unable to create schema parser context"), true},
        {"schema does not compile", [](OnlineSite& s) { s.Put("schemas/zelvik.xsd", "<xs:schema/>"); },
         fixed("XsdDoc::Validate: no schem available"), true},
        {"package no zip", [](OnlineSite& s) { s.Put("zk-schemas.zip", "<html><body>moved</body></html>"); },
         fixed("No valid zip file content"), true},
        {"package empty", [](OnlineSite& s) { s.Put("zk-schemas.zip", ""); }, fixed("No valid zip file content"), true},
        {"schema missing from the package", withoutEntry("reminder_v1.xsd"),
         fixed("Config::ReloadDocumentCache load xsd document reminder_v1.xsd failed: "), true},
        {"stylesheet missing from the package", withoutEntry("keys.xsl"),
         fixed("Config::ReloadDocumentCache load xsl document keys.xsl failed: "), true},
    };
    // Each case builds its own site, so one change never carries over into another case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OnlineSite site;
        c.change(site);
        auto config = std::make_shared<Config>();
        try {
            site.Loader().Load(config);
            ADD_FAILURE() << "no exception";
        } catch (const ConfigLoadException& e) {
            EXPECT_EQ(e.Message(), "Unable to load a complete config");
            EXPECT_EQ(e.Code(), 0);
            ASSERT_NE(e.Nested(), nullptr);
            EXPECT_EQ(e.Nested()->Message(), c.nested(site));
        }
        // Rules exist afterwards exactly when parsing ran before the failure.
        EXPECT_EQ(!config->GetRules().empty(), c.keepsParse);
        // For the schema-invalid case, xmllint must agree that the file is invalid, and the model
        // must still hold all three rules.
        if (std::string(c.what) == "configuration schema-invalid") {
            EXPECT_NE(Xmllint(site.Path("schemas/zelvik.xsd"), site.Path("config/zelvik.xml")), 0);
            EXPECT_EQ(config->GetRules().size(), 3u);
        }
    }
}

TEST(ZipConfigLoader, IncludeMissingFromThePackageLeavesTheConfigIncomplete) {
    OnlineSite site;
    std::vector<std::string> entries;
    for (const std::string& name : configtest::kPackageNames)
        if (name != "common_types.xsd") entries.push_back(name + "=" + FixturePath("package/" + name));
    configtest::MakePackage(site.Path("zk-schemas.zip"), entries);
    // Even when a copy lies in the working directory, it is not read.
    TempDir cwd;
    WriteFileBytes(cwd / "common_types.xsd", Fixture("package/common_types.xsd"));
    const auto old = std::filesystem::current_path();
    // The working directory is changed to a folder holding the missing file, to show that the
    // loader does not fall back to reading it from there, and is restored right after Load.
    std::filesystem::current_path(cwd.path());
    auto config = std::make_shared<Config>();
    site.Loader().Load(config);
    std::filesystem::current_path(old);
    // The capture starts after loading, so only the two lines from Good are compared, ending at
    // the first failing rule.
    LogCapture log;
    EXPECT_FALSE(config->Good());
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[Rule::Good][validator invoice_v1.xsd failed]",
                                                     "Config::Good invoice_v1 failed"}));
}

TEST(ZipConfigLoader, ReloadAfterClearReplacesTheModel) {
    OnlineSite site;
    auto config = std::make_shared<Config>();
    site.Loader().Load(config);
    // The selected center is held as a shared pointer, which stays valid after Clear.
    config->SetTrustCenter(2);
    auto selected = config->GetTrustCenter();
    config->Clear();
    // Clear followed by Load rebuilds the rules and centers as new objects from the same site,
    // giving three of each again.
    site.Loader().Load(config);
    EXPECT_EQ(config->GetRules().size(), 3u);
    EXPECT_EQ(config->GetTrustCenters().size(), 3u);
    EXPECT_TRUE(config->Good());
    // The selection still points at the center of the earlier load until the engine selects again.
    EXPECT_EQ(config->GetTrustCenter(), selected);
    // The new center at index 1 is a different object from the one selected before, so the old
    // selection is not updated by reloading.
    EXPECT_NE(config->GetTrustCenters()[1], selected);
}
