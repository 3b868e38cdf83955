// The transform step against the simulated HIN Client and trust center, with certificates made at
// test time: encrypted output that `openssl cms` opens for every recipient, the strict certificate
// load before any file, and the files that cannot be transformed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "config_test_support.h"
#include "platform/file_io.h"
#include "crypto_test_support.h"
#include "rule.h"
#include "step_fixture.h"
#include "step_semaphore.h"
#include "support/hostile_stylesheets.h"
#include "step_work_object.h"
#include "transform_step.h"
#include "xml_doc.h"
#include "xslt_function.h"

namespace {

using namespace velnor::zelvik;
using steptest::Invoice;
using steptest::StepFixture;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

// The last stylesheet of the chain: the submission's payload encrypted for the recipients.
const char kEncrypt[] = R"xsl(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:zk="urn:zelvik.CCode" xmlns:s="urn:zelvik:fixture:submission" extension-element-prefixes="zk">
  <xsl:param name="rcpt"/>
  <xsl:template match="/">
    <encrypted rcpt="{$rcpt}"><xsl:copy-of select="/s:submission/s:header"/>
      <block><xsl:value-of select="zk:Encrypt(/s:submission/s:payload)"/></block></encrypted>
  </xsl:template>
</xsl:stylesheet>)xsl";

// An engine with the simulators, the encrypting stylesheet at the end of invoice_v1's chain.
class TransformBench {
public:
    explicit TransformBench(std::optional<std::vector<std::pair<std::string, std::string>>> certificates = std::nullopt) {
        f.StartPeers(std::move(certificates));
        XsltFunction::RegisterModule();
        XsltFunction::SetCredentialSource(f.config);
        auto encrypt = std::make_shared<Transformer>();
        encrypt->SetName("encrypt.xsl");
        encrypt->SetDocument(std::make_shared<XslDoc>(kEncrypt));
        RuleNamed("invoice_v1")->AddTransformer(encrypt);
    }
    ~TransformBench() { XsltFunction::SetCredentialSource(nullptr); }
    std::shared_ptr<Rule> RuleNamed(const std::string& version) {
        for (const auto& rule : f.config->GetRules())
            if (rule->GetVersion() == version) return rule;
        return nullptr;
    }
    void Put(const std::string& name, const std::string& bytes) { WriteFileBytes(f.work + "/valid/" + name, bytes); }
    static std::string End(int copied, int faulty, int level = 1) {
        return std::to_string(level) + "|2|2|1||Anonymisieren abgeschlossen: " + std::to_string(copied) + " kopiert, " +
               std::to_string(faulty) + " fehlerhafte Rechnungsdateien";
    }

    StepFixture f;
};

// The output's encrypted block opens with `openssl cms` for each recipient and holds the invoice.
void ExpectBlockOpensFor(const std::string& output, const std::vector<const cryptotest::Credential*>& recipients) {
    const size_t start = output.find("<block>");
    const size_t end = output.find("</block>");
    ASSERT_TRUE(start != std::string::npos && end > start);
    const std::string block = output.substr(start + 7, end - start - 7);
    for (const auto* recipient : recipients) {
        const std::string opened = cryptotest::OpensslDecrypt(block, *recipient);
        EXPECT_THAT(opened, HasSubstr("Muster Hans"));
        EXPECT_THAT(opened, HasSubstr("R-2024-0001"));
    }
}

TEST(TransformStep, OutputOpensForEveryRecipientAndHoldsNoClearText) {
    TransformBench t;
    StepFixture& f = t.f;
    t.Put("a.xml", Invoice("invoice_v1.xml"));
    f.engine->Transform();
    EXPECT_THAT(StepFixture::Files(f.work + "/valid"), ElementsAre());
    ASSERT_THAT(StepFixture::Files(f.work + "/output"), ElementsAre("a.xml"));
    EXPECT_THAT(f.Lines(), testing::Contains("1|2|2|2|a.xml|Datei anonymisiert"));
    EXPECT_EQ(f.Lines().back(), TransformBench::End(1, 0));

    const std::string output = ReadFileBytes(f.work + "/output/a.xml");
    EXPECT_THAT(output, Not(HasSubstr("Muster Hans")));
    EXPECT_THAT(output, Not(HasSubstr("1970-02-03")));
    EXPECT_THAT(output, HasSubstr("rule=\"invoice_v1\" file=\"a.xml\" recipients=\"tc.nord.1,tc.nord.2\""));
    EXPECT_THAT(output, HasSubstr("\r\n"));  // written in text mode
    const auto& credentials = cryptotest::Credentials();
    ExpectBlockOpensFor(output, {&credentials.a, &credentials.b});
}

// A trust center's self-signed certificates as "openssl req -x509" makes them (CA:TRUE, with or
// without a key usage allowing key encipherment) are recipients like any other.
TEST(TransformStep, SelfSignedCaCertificatesAreRecipients) {
    const auto& credentials = cryptotest::Credentials();
    TransformBench t(std::vector<std::pair<std::string, std::string>>{
        {"tc.nord.1", credentials.opensslDefaults.certificate}, {"tc.nord.2", credentials.caKeyEncipherment.certificate}});
    StepFixture& f = t.f;
    t.Put("a.xml", Invoice("invoice_v1.xml"));
    f.engine->Transform();
    EXPECT_EQ(f.Lines().back(), TransformBench::End(1, 0));
    ASSERT_THAT(StepFixture::Files(f.work + "/output"), ElementsAre("a.xml"));
    ExpectBlockOpensFor(ReadFileBytes(f.work + "/output/a.xml"),
                        {&credentials.opensslDefaults, &credentials.caKeyEncipherment});
}

// A transformed invoice replaces its input: the new file's folder is synced while the input is
// still there (set aside), so a power loss never leaves the input deleted and the new file unnamed.
TEST(TransformStep, TheNewFilesFolderIsSyncedBeforeTheInputGoes) {
    TransformBench t;
    StepFixture& f = t.f;
    t.Put("a.xml", Invoice("invoice_v1.xml"));
    t.Put("b.xml", Invoice("invoice_v1.xml"));
    auto normal = [](const std::string& folder) {
        std::string text = std::filesystem::path(folder).lexically_normal().string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return text;
    };
    const std::string output = normal(f.work + "/output");
    std::vector<std::vector<std::string>> inputsAtOutputSyncs;
    platform::SetDirectorySyncObserverForTesting([&](const std::string& folder) {
        if (normal(folder) != output) return;
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(f.work + "/valid"))
            names.push_back(entry.path().filename().string());
        inputsAtOutputSyncs.push_back(names);
    });
    f.engine->Transform();
    platform::SetDirectorySyncObserverForTesting(nullptr);
    ASSERT_THAT(StepFixture::Files(f.work + "/output"), ElementsAre("a.xml", "b.xml"));
    EXPECT_THAT(StepFixture::Files(f.work + "/valid"), ElementsAre());
    // Each new file's sync found its own input set aside, not yet deleted.
    std::vector<std::string> setAside;
    for (const auto& names : inputsAtOutputSyncs)
        for (const std::string& name : names)
            if (name.find(".moving.") != std::string::npos) setAside.push_back(name.substr(name.find(".moving.") + 8));
    EXPECT_THAT(setAside, testing::UnorderedElementsAre("a.xml", "b.xml"));
}

TEST(TransformStep, UnusableCertificateStopsTheStepBeforeAnyFileMoves) {
    const auto& credentials = cryptotest::Credentials();
    struct Case {
        std::string label;
        std::vector<std::pair<std::string, std::string>> certificates;
        std::vector<std::string> reasons;  // the lines between the start and the summary
    };
    // A refused certificate is named with the reason; one that cannot be had is not.
    auto refused = [](const std::string& name, const std::string& reason) {
        return std::vector<std::string>{"3|2|2|15|" + name + "|certificate refused: " + reason,
                                        "3|2|2|15|" + name + "|Datei kann nicht anonymisiert werden"};
    };
    const std::vector<Case> cases = {
        {"expired", {{"tc.nord.1", credentials.expired.certificate}, {"tc.nord.2", credentials.b.certificate}},
         refused("tc.nord.1.crt", "certificate expired")},
        {"not yet valid", {{"tc.nord.1", credentials.a.certificate}, {"tc.nord.2", credentials.notYetValid.certificate}},
         refused("tc.nord.2.crt", "certificate not yet valid")},
        {"signing only", {{"tc.nord.1", credentials.signingOnly.certificate}, {"tc.nord.2", credentials.b.certificate}},
         refused("tc.nord.1.crt", "certificate not usable for key encipherment")},
        {"RSA 1024", {{"tc.nord.1", credentials.a.certificate}, {"tc.nord.2", credentials.rsa1024.certificate}},
         refused("tc.nord.2.crt", "RSA key of 1024 bits, below 2048")},
        {"EC key", {{"tc.nord.1", credentials.a.certificate}, {"tc.nord.2", credentials.ec.certificate}},
         refused("tc.nord.2.crt", "certificate key is not an RSA key")},
        {"not served", {{"tc.nord.1", credentials.a.certificate}},
         {"0|2|2|15||can't download certificate for current trust center",
          "3|2|2|15||Datei kann nicht anonymisiert werden"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TransformBench t(c.certificates);
        StepFixture& f = t.f;
        f.config->SetDebug(true);
        t.Put("a.xml", Invoice("invoice_v1.xml"));
        t.Put("b.xml", Invoice("reminder_v1.xml"));
        f.engine->Transform();
        std::vector<std::string> expected = {"1|2|2|0||Anonymisieren gestartet"};
        expected.insert(expected.end(), c.reasons.begin(), c.reasons.end());
        expected.push_back(TransformBench::End(0, 0, 3));
        EXPECT_EQ(f.Lines(), expected);
        EXPECT_THAT(StepFixture::Files(f.work + "/valid"), ElementsAre("a.xml", "b.xml"));
        EXPECT_THAT(StepFixture::Files(f.work + "/output"), ElementsAre());
        EXPECT_FALSE(testsupport::PathExists(f.ErrorDir() + "/a.xml"));
    }
}

TEST(TransformStep, FilesThatCannotBeTransformedGoToTheErrorDirectory) {
    TransformBench t;
    StepFixture& f = t.f;
    // No longer valid since the validation step (a configuration reload may do that).
    std::string invalid = Invoice("invoice_v1.xml");
    invalid.replace(invalid.find("amount=\"125.40\""), 15, "amount=\"lots\"");
    t.Put("invalid.xml", invalid);
    // A stylesheet of the chain that stops itself.
    auto stop = std::make_shared<Transformer>();
    stop->SetName("terminate.xsl");
    stop->SetDocument(std::make_shared<XslDoc>(ReadFileBytes(testsupport::SourcePath("tests/fixtures/xml/terminate.xsl"))));
    t.RuleNamed("invoice_v2")->AddTransformer(stop);
    t.Put("stopped.xml", Invoice("invoice_v2.xml"));

    f.engine->Transform();
    const auto lines = f.Lines();
    EXPECT_THAT(lines, testing::Contains("3|2|2|10|invalid.xml|Unbekanntes Dateiformat"));
    EXPECT_THAT(lines, testing::Contains("3|2|2|15|stopped.xml|Datei kann nicht anonymisiert werden"));
    EXPECT_EQ(lines.back(), TransformBench::End(0, 2));
    EXPECT_THAT(StepFixture::Files(f.ErrorDir()), ElementsAre("invalid.xml", "stopped.xml"));
    // Nothing half-transformed: each file is in the error directory as it was read.
    EXPECT_EQ(ReadFileBytes(f.ErrorDir() + "/stopped.xml"), Invoice("invoice_v2.xml"));
    EXPECT_THAT(StepFixture::Files(f.work + "/output"), ElementsAre());
}

// A hostile stylesheet at the end of a rule's chain: each file of the rule fails at a limit of the
// transformation and goes to the error directory; nothing reaches work/output, nothing is sent.
TEST(TransformStep, HostileStylesheetsSendTheirFilesToTheErrorDirectoryAndNothingIsSent) {
    TransformLimits low;
    low.memoryLimit = size_t{32} << 20;
    low.xpathOperationLimit = 2'000'000;
    SetRequestTransformLimits(low);
    for (const hostiletest::Hostile& hostile : hostiletest::HostileStylesheets()) {
        SCOPED_TRACE(hostile.label);
        TransformBench t;
        StepFixture& f = t.f;
        auto transformer = std::make_shared<Transformer>();
        transformer->SetName("hostile.xsl");
        transformer->SetDocument(std::make_shared<XslDoc>(hostile.stylesheet));
        t.RuleNamed("invoice_v2")->AddTransformer(transformer);
        t.Put("hostile.xml", Invoice("invoice_v2.xml"));
        f.engine->Transform();
        EXPECT_THAT(f.Lines(), testing::Contains("3|2|2|15|hostile.xml|Datei kann nicht anonymisiert werden"));
        EXPECT_EQ(f.Lines().back(), TransformBench::End(0, 1));
        EXPECT_THAT(StepFixture::Files(f.ErrorDir()), ElementsAre("hostile.xml"));
        EXPECT_EQ(ReadFileBytes(f.ErrorDir() + "/hostile.xml"), Invoice("invoice_v2.xml"));
        EXPECT_THAT(StepFixture::Files(f.work + "/output"), ElementsAre());
        f.engine->Send();
        EXPECT_THAT(f.center->Calls(), Not(HasSubstr("write2")));
    }
    SetRequestTransformLimits(TransformLimits{});
}

// A stylesheet whose result grows past the limit of a transformation's result (within its memory
// limit): the file fails at this step, the limit named in the program log; one just below passes.
TEST(TransformStep, ResultBeyondTheResultLimitFailsItsFile) {
    struct Case {
        const char* label;
        int chunks;  // of 1 MiB
        bool passes;
    };
    const int limitChunks = static_cast<int>(kMaxTransformResultSize >> 20);
    const std::vector<Case> cases = {{"just below the limit", limitChunks - 1, true},
                                     {"beyond the limit", limitChunks + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TransformBench t;
        StepFixture& f = t.f;
        auto transformer = std::make_shared<Transformer>();
        transformer->SetName("large.xsl");
        transformer->SetDocument(std::make_shared<XslDoc>(hostiletest::LargeResult(c.chunks)));
        t.RuleNamed("invoice_v2")->AddTransformer(transformer);
        t.Put("large.xml", Invoice("invoice_v2.xml"));
        configtest::LogCapture log;
        f.engine->Transform();
        if (c.passes) {
            EXPECT_EQ(f.Lines().back(), TransformBench::End(1, 0));
            EXPECT_THAT(StepFixture::Files(f.work + "/output"), ElementsAre("large.xml"));
            EXPECT_GT(std::filesystem::file_size(f.work + "/output/large.xml"), static_cast<uintmax_t>(c.chunks - 1) << 20);
            continue;
        }
        EXPECT_THAT(f.Lines(), testing::Contains("3|2|2|15|large.xml|Datei kann nicht anonymisiert werden"));
        EXPECT_EQ(f.Lines().back(), TransformBench::End(0, 1));
        EXPECT_THAT(StepFixture::Files(f.ErrorDir()), ElementsAre("large.xml"));
        EXPECT_EQ(ReadFileBytes(f.ErrorDir() + "/large.xml"), Invoice("invoice_v2.xml"));
        EXPECT_THAT(StepFixture::Files(f.work + "/output"), ElementsAre());
        EXPECT_THAT(log.Lines(velnor::log::kError),
                    testing::Contains(HasSubstr("larger than the limit of " + std::to_string(kMaxTransformResultSize) + " bytes")));
    }
}

// Cancel while a file is transformed (an XPath expression that would run for days): the file was
// sound as far as anyone knows and stays in work/valid for the next run.
TEST(TransformStep, CancelledTransformationLeavesItsFileForTheNextRun) {
    TransformBench t;
    StepFixture& f = t.f;
    f.config->SetDebug(true);
    auto transformer = std::make_shared<Transformer>();
    transformer->SetName("slow.xsl");
    transformer->SetDocument(std::make_shared<XslDoc>(hostiletest::NestedCount()));
    t.RuleNamed("invoice_v2")->AddTransformer(transformer);
    t.Put("slow.xml", Invoice("invoice_v2.xml"));
    TransformLimits unbounded;
    unbounded.xpathOperationLimit = ~0UL;
    SetRequestTransformLimits(unbounded);
    // The file's schema test right before its transformation: the cancel comes from another
    // thread from then on, as the client's would.
    std::mutex mutex;
    std::condition_variable changed;
    bool validated = false;
    f.sink->onMessage = [&](const LogMessage& message) {
        if (message.fileName != "slow.xml" || message.message != "valid XML") return;
        std::lock_guard lock(mutex);
        validated = true;
        changed.notify_all();
    };
    std::thread canceller([&] {
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, std::chrono::seconds(120), [&] { return validated; })) f.engine->Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    f.engine->Transform();
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    f.sink->onMessage = nullptr;
    CancelRequested = false;
    SetRequestTransformLimits(TransformLimits{});
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_THAT(StepFixture::Files(f.work + "/valid"), ElementsAre("slow.xml"));
    EXPECT_EQ(ReadFileBytes(f.work + "/valid/slow.xml"), Invoice("invoice_v2.xml"));
    EXPECT_FALSE(testsupport::PathExists(f.ErrorDir() + "/slow.xml"));
    EXPECT_THAT(StepFixture::Files(f.work + "/output"), ElementsAre());
    EXPECT_THAT(f.Lines(), Not(testing::Contains(HasSubstr("Datei kann nicht anonymisiert werden"))));
}

// A file name holding a character XML cannot hold reaches the stylesheets with '?' in its place,
// so the invoice is transformed like any other; characters XML holds pass unchanged.
TEST(TransformStep, NameWithAControlCharacterIsTransformed) {
    struct Case {
        std::string name, inHeader;
    };
    const std::vector<Case> cases = {
        {"a\x01" "b.xml", "file=\"a?b.xml\""},
        {"\x1f" "c.xml", "file=\"?c.xml\""},
        {"d\x0b\x0c" "e.xml", "file=\"d??e.xml\""},
        {"f\tg.xml", "file=\"f&#9;g.xml\""},
        {"h\xc3\xa9.xml", "file=\"h&#xE9;.xml\""},
    };
    TransformBench t;
    StepFixture& f = t.f;
    for (const auto& c : cases) t.Put(c.name, Invoice("invoice_v1.xml"));
    f.engine->Transform();
    EXPECT_EQ(f.Lines().back(), TransformBench::End(static_cast<int>(cases.size()), 0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inHeader);
        ASSERT_TRUE(testsupport::PathExists(f.work + "/output/" + c.name));
        EXPECT_THAT(ReadFileBytes(f.work + "/output/" + c.name), HasSubstr(c.inHeader));
    }
}

TEST(TransformStep, MissingOutputFolderStopsTheStepBeforeTheCertificates) {
    TransformBench t;
    StepFixture& f = t.f;
    f.config->SetDebug(true);
    std::filesystem::remove_all(f.work + "/output");
    t.Put("a.xml", Invoice("invoice_v1.xml"));
    f.engine->Transform();
    EXPECT_THAT(f.Lines(), ElementsAre("1|2|2|0||Anonymisieren gestartet", "3|2|2|7||Basisverzeichnis nicht gesetzt",
                                       TransformBench::End(0, 0, 3)));
    EXPECT_THAT(StepFixture::Files(f.work + "/valid"), ElementsAre("a.xml"));
}

}  // namespace

namespace {

TEST(Pipeline, ReadValidateTransformPutsEveryFixtureInvoiceWhereItBelongs) {
    TransformBench t;
    StepFixture& f = t.f;
    for (const char* name : {"invoice_v1.xml", "invoice_v2.xml", "reminder_v1.xml"})
        WriteFileBytes(f.invoices + "/" + name, Invoice(name));
    std::string invalid = Invoice("invoice_v1.xml");
    invalid.replace(invalid.find("amount=\"125.40\""), 15, "amount=\"lots\"");
    WriteFileBytes(f.invoices + "/invalid.xml", invalid);
    WriteFileBytes(f.invoices + "/letter.xml", "<letter/>");
    auto semaphore = f.engine->GetStepSemaphore();
    ASSERT_TRUE(semaphore->IsGreen());
    PipelineMode = true;
    f.engine->Read();
    f.engine->Validate();
    f.engine->Transform();
    EXPECT_FALSE(semaphore->IsGreen());
    semaphore->SetGreen();

    EXPECT_THAT(StepFixture::Files(f.invoices), ElementsAre());
    EXPECT_THAT(StepFixture::Files(f.work + "/input"), ElementsAre());
    EXPECT_THAT(StepFixture::Files(f.work + "/valid"), ElementsAre());
    EXPECT_THAT(StepFixture::Files(f.work + "/output"), ElementsAre("invoice_v1.xml", "invoice_v2.xml", "reminder_v1.xml"));
    EXPECT_THAT(StepFixture::Files(f.ErrorDir()), ElementsAre("invalid.xml", "letter.xml"));
    EXPECT_THAT(ReadFileBytes(f.work + "/output/invoice_v2.xml"), HasSubstr("<submission"));
    EXPECT_THAT(ReadFileBytes(f.work + "/output/invoice_v2.xml"), Not(HasSubstr("Exemple Marie")));
    EXPECT_THAT(ReadFileBytes(f.work + "/output/invoice_v1.xml"), HasSubstr("<block>"));
    const auto ends = f.WithCode(1);
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends[0].message, "Einlesen abgeschlossen: 4 kopiert, 1 fehlerhafte Rechnungsdateien");
    EXPECT_EQ(ends[1].message, "\xc3\x9c" "berpr\xc3\xbc" "fen abgeschlossen: 3 kopiert, 1 fehlerhafte Rechnungsdateien");
    EXPECT_EQ(ends[2].message, "Anonymisieren abgeschlossen: 3 kopiert, 0 fehlerhafte Rechnungsdateien");
}

}  // namespace

namespace {

// The whole configuration from the trust center first, as the first step of a process loads it.
TEST(Pipeline, FirstStepLoadsTheOnlineConfigurationThenTheFilesRunThrough) {
    steptest::ServedConfiguration served;
    dvtest::TrustCenterSim& site = served.site;
    StepFixture f(served.Settings());
    f.StartPeers();
    f.engine->SetLastOnlineLoad(0);
    for (const char* name : {"invoice_v1.xml", "invoice_v2.xml", "reminder_v1.xml"})
        WriteFileBytes(f.invoices + "/" + name, Invoice(name));
    PipelineMode = true;
    f.engine->Read();
    f.engine->Validate();
    f.engine->Transform();
    PipelineMode = false;

    const auto lines = f.Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "1|2|0|0||Download Konfiguration");
    EXPECT_EQ(lines[1], "1|2|0|0||Konfiguration ist komplett");
    EXPECT_EQ(lines[2], "1|2|0|0||Einlesen gestartet");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "1|2|0|0||Download Konfiguration"), 1);
    EXPECT_THAT(StepFixture::Files(f.work + "/output"), ElementsAre("invoice_v1.xml", "invoice_v2.xml", "reminder_v1.xml"));
    EXPECT_THAT(site.Calls(), HasSubstr("zelvik.queryminversion"));  // the downloaded center's endpoint
    const auto ends = f.WithCode(1);
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends[2].message, "Anonymisieren abgeschlossen: 3 kopiert, 0 fehlerhafte Rechnungsdateien");
}

}  // namespace
