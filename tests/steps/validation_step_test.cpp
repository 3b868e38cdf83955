// The validation step against the simulated HIN Client and trust center: schema, keys, the
// trust center's minimum version, completeness, duplicates and the move to work/valid.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "dropvault_client.h"
#include "duplicate_log.h"
#include "invoice_keys.h"
#include "rule.h"
#include "step_fixture.h"
#include "valid_step.h"
#include "xml_doc.h"

namespace {

using namespace velnor::zelvik;
using steptest::Invoice;
using steptest::StepFixture;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

// Each test starts the simulated peers, then loads the duplicate log from the configured path and
// gives that same object to the engine, so entries a test adds are the ones the validation step
// checks.
class ValidationStepTest : public testing::Test {
protected:
    void SetUp() override {
        f.StartPeers();
        duplicates = std::make_shared<DuplicateLog>(f.config->GetDuplicateLogPath());
        duplicates->Load();
        f.engine->SetDuplicateLog(duplicates);
    }
    // The trust center's minimum-version record, with a fresh client (a client keeps its first).
    void MinimumVersion(const std::string& date, const std::string& version) {
        // The record is a JSON array of date then version, each placed as a string even when
        // empty; a new DropvaultClient follows because a client keeps the first record it reads.
        f.center->Configure(R"({"min_version": [")" + date + R"(", ")" + version + R"("]})");
        f.engine->SetDropvaultClient(
            std::make_shared<DropvaultClient>(f.engine->GetSecurityClient(), f.center->Url("/zelvik/rpc")));
    }
    // Files go into work/input, the folder Validate reads and empties as it moves files on.
    void Put(const std::string& name, const std::string& bytes) { WriteFileBytes(f.work + "/input/" + name, bytes); }
    // Linear search by version; it returns null when no rule matches, and the callers below
    // dereference the result without a check.
    std::shared_ptr<Rule> RuleNamed(const std::string& version) {
        for (const auto& rule : f.config->GetRules())
            if (rule->GetVersion() == version) return rule;
        return nullptr;
    }
    // Expected closing line of the step; End(3, 0) ends in "3 kopiert, 0 fehlerhafte
    // Rechnungsdateien".
    std::string End(int copied, int faulty) const {
        return "1|2|1|1||\xc3\x9c" "berpr\xc3\xbc" "fen abgeschlossen: " + std::to_string(copied) + " kopiert, " +
               std::to_string(faulty) + " fehlerhafte Rechnungsdateien";
    }

    StepFixture f;
    std::shared_ptr<DuplicateLog> duplicates;
};

// Two invoice versions and a reminder all pass: input ends empty, the moved file is
// byte-identical, and the trust center was asked for its minimum version.
TEST_F(ValidationStepTest, ValidInvoicesMoveToWorkValid) {
    Put("a.xml", Invoice("invoice_v1.xml"));
    Put("b.xml", Invoice("invoice_v2.xml"));
    Put("c.xml", Invoice("reminder_v1.xml"));
    f.engine->Validate();
    EXPECT_THAT(StepFixture::Files(f.work + "/valid"), ElementsAre("a.xml", "b.xml", "c.xml"));
    EXPECT_THAT(StepFixture::Files(f.work + "/input"), ElementsAre());
    EXPECT_EQ(ReadFileBytes(f.work + "/valid/b.xml"), Invoice("invoice_v2.xml"));
    EXPECT_EQ(f.Lines().back(), End(3, 0));
    EXPECT_THAT(f.center->Calls(), HasSubstr("zelvik.queryminversion"));
}

// The callback checks, at the moment the code-10 message is logged, whether the file already sits
// in the error directory, so the move must come before the report.
TEST_F(ValidationStepTest, SchemaFailureIsInTheErrorDirectoryWhenItIsReported) {
    f.config->SetDebug(true);
    std::string bad = Invoice("invoice_v1.xml");
    // amount="125.40" is exactly 15 characters; the non-numeric value breaks the schema while the
    // XML stays well formed.
    bad.replace(bad.find("amount=\"125.40\""), 15, "amount=\"lots\"");
    Put("bad.xml", bad);
    bool inErrorDir = false;
    f.sink->onMessage = [this, &inErrorDir](const LogMessage& message) {
        if (message.code == 10) inErrorDir = testsupport::PathExists(f.ErrorDir() + "/bad.xml");
    };
    f.engine->Validate();
    // The callback holds inErrorDir by reference, so it is cleared before that local goes out of
    // scope.
    f.sink->onMessage = nullptr;
    EXPECT_TRUE(inErrorDir);
    EXPECT_EQ(ReadFileBytes(f.ErrorDir() + "/bad.xml"), bad);
    const auto lines = f.Lines();
    EXPECT_THAT(lines, testing::Contains("3|2|1|10|bad.xml|Unbekanntes Dateiformat"));
    EXPECT_THAT(lines, testing::Contains(testing::HasSubstr("0|2|1|0|bad.xml|VALIDATION ERROR: line 3, column ")));
    EXPECT_EQ(lines.back(), End(0, 1));
}

TEST_F(ValidationStepTest, MinimumVersionIsComparedNumerically) {
    // The program is 4.2.25 and the invoice ends 2024-06-10. A record rejects only when its date
    // is before that end and its version is higher, compared part by part: 4.10.0 beats 4.2.25 but
    // 4.2.3 does not. A date equal to the end, a later date, or an empty field rejects nothing,
    // and 2024-6-9 still counts as earlier.
    struct Case {
        std::string date, version;
        bool rejected;
    };
    // The invoice ends 2024-06-10; this program is 4.2.25.
    const std::vector<Case> cases = {
        {"2015-01-01", "4.3.0", true},   {"2024-06-10", "4.3.0", false}, {"2025-01-01", "4.3.0", false},
        {"2015-01-01", "4.2.25", false}, {"2015-01-01", "4.10.0", true}, {"2015-01-01", "4.2.3", false},
        {"2015-01-01", "", false},       {"", "9.0", false},            {"2024-6-9", "5", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date + " " + c.version);
        // Each case gets its own record and a new client, because a client keeps the first record
        // it reads.
        MinimumVersion(c.date, c.version);
        f.sink->Clear();
        // Clearing valid and err keeps the previous case's a.xml out of this case's ElementsAre
        // checks.
        std::filesystem::remove_all(f.work + "/valid");
        std::filesystem::remove_all(f.work + "/err");
        Put("a.xml", Invoice("invoice_v1.xml"));
        f.engine->Validate();
        if (c.rejected) {
            EXPECT_THAT(f.Lines(), testing::Contains("3|2|1|25|a.xml|Diese Zelvik Dorvan Version ist zu alt, bitte upgraden."));
            EXPECT_THAT(StepFixture::Files(f.ErrorDir()), ElementsAre("a.xml"));
            EXPECT_EQ(f.Lines().back(), End(0, 1));
        } else {
            EXPECT_THAT(StepFixture::Files(f.work + "/valid"), ElementsAre("a.xml"));
            EXPECT_EQ(f.Lines().back(), End(1, 0));
        }
    }
}

TEST(NumberParts, ComparePartByPart) {
    // Dots and dashes both split parts. Leading zeros and a missing trailing zero part change
    // nothing, and a twenty-digit part, beyond a 64-bit integer, still compares by value.
    EXPECT_GT(CompareNumberParts("4.10.0", "4.2.25"), 0);
    EXPECT_LT(CompareNumberParts("4.2.3", "4.2.25"), 0);
    EXPECT_EQ(CompareNumberParts("4.2", "4.2.0"), 0);
    EXPECT_EQ(CompareNumberParts("04.002.25", "4.2.25"), 0);
    EXPECT_LT(CompareNumberParts("2015-01-01", "2015-02-01"), 0);
    EXPECT_GT(CompareNumberParts("99999999999999999999.1", "99999999999999999998.9"), 0);
}

// A keys stylesheet that leaves out one key, or makes no document at all.
std::shared_ptr<Transformer> KeysWithout(const std::string& element) {
    std::string text = testsupport::ReadFileBytes(testsupport::SourcePath("tests/fixtures/config/package/keys.xsl"));
    const size_t start = text.find("<" + element + ">");
    // The closing tag is element.size() + 3 characters long, so for ID the cut runs through the
    // five characters of </ID>. Both tags must exist in keys.xsl, or find returns npos.
    const size_t end = text.find("</" + element + ">") + element.size() + 3;
    text.erase(start, end - start);
    auto transformer = std::make_shared<Transformer>();
    transformer->SetName("keys.xsl");
    transformer->SetDocument(std::make_shared<XslDoc>(text));
    return transformer;
}

// Each of three keys stylesheets, one without ID, one without Amount, and one that makes no
// document, must give code 11 and send the file to the error directory. The rule is shared
// configuration, so its original transformer is put back at the end.
TEST_F(ValidationStepTest, InvoiceWithoutIdOrAmountOrKeysIsIncomplete) {
    const auto original = RuleNamed("invoice_v1")->get_duplicate_check_transformer();
    auto terminate = std::make_shared<Transformer>();
    terminate->SetName("keys.xsl");
    terminate->SetDocument(std::make_shared<XslDoc>(
        testsupport::ReadFileBytes(testsupport::SourcePath("tests/fixtures/xml/terminate.xsl"))));
    for (const auto& keys : {KeysWithout("ID"), KeysWithout("Amount"), terminate}) {
        RuleNamed("invoice_v1")->set_duplicate_check_transformer(keys);
        f.sink->Clear();
        std::filesystem::remove_all(f.work + "/err");
        Put("a.xml", Invoice("invoice_v1.xml"));
        f.engine->Validate();
        EXPECT_THAT(f.Lines(), testing::Contains("3|2|1|11|a.xml|Unvollst\xc3\xa4ndige Rechnung"));
        EXPECT_THAT(StepFixture::Files(f.ErrorDir()), ElementsAre("a.xml"));
        EXPECT_THAT(StepFixture::Files(f.work + "/valid"), ElementsAre());
    }
    RuleNamed("invoice_v1")->set_duplicate_check_transformer(original);
}

TEST_F(ValidationStepTest, InvoiceInTheDuplicateLogIsRefusedAndAChangedStornoPasses) {
    // The log entry matches invoice_v2 field by field with storno true, so an unchanged copy is a
    // duplicate.
    auto sent = std::make_shared<SimpleInvoice>();
    sent->SetId("R-2024-0002");
    sent->SetAmount("89.00");
    sent->SetTimestamp("1718000200");
    sent->SetEan("7601000000110");
    sent->SetZsr("Z654321");
    sent->SetStorno(true);
    duplicates->Add(sent);
    Put("again.xml", Invoice("invoice_v2.xml"));
    std::string cancelled = Invoice("invoice_v2.xml");
    // storno="true" is 13 characters; with storno false the second file no longer matches the
    // logged entry and passes.
    cancelled.replace(cancelled.find("storno=\"true\""), 13, "storno=\"false\"");
    Put("other.xml", cancelled);
    f.engine->Validate();
    EXPECT_THAT(f.Lines(), testing::Contains("3|2|1|12|again.xml|Doppelte Rechnung"));
    EXPECT_THAT(StepFixture::Files(f.ErrorDir()), ElementsAre("again.xml"));
    EXPECT_THAT(StepFixture::Files(f.work + "/valid"), ElementsAre("other.xml"));
    EXPECT_EQ(f.Lines().back(), End(1, 1));
}

TEST_F(ValidationStepTest, NoUsableMinimumVersionLeavesEveryInvoiceWithAnError) {
    // A record with a date but no version, an RPC fault and an HTTP 500 all leave no usable
    // minimum version.
    const std::vector<std::string> answers = {
        R"({"answer": {"zelvik.queryminversion": {"minDate": "2015-01-01"}}})",
        R"({"fault": {"zelvik.queryminversion": [4, "no such method"]}})",
        R"({"status": {"zelvik.queryminversion": [500, "broken"]}})",
    };
    for (const auto& answer : answers) {
        SCOPED_TRACE(answer);
        // Reset swaps the canned answer, and a new client is needed because a client keeps the
        // first record it reads.
        f.center->Reset(answer);
        f.engine->SetDropvaultClient(
            std::make_shared<DropvaultClient>(f.engine->GetSecurityClient(), f.center->Url("/zelvik/rpc")));
        f.sink->Clear();
        Put("a.xml", Invoice("invoice_v1.xml"));
        f.engine->Validate();
        // The missing version is reported once, with no file name, counts no file either way, and
        // leaves a.xml in input.
        EXPECT_THAT(f.Lines(), testing::Contains("3|2|1|16||Keine Verbindung"));
        EXPECT_EQ(f.Lines().back(), End(0, 0));
        EXPECT_THAT(StepFixture::Files(f.work + "/input"), ElementsAre("a.xml"));
    }
}

TEST_F(ValidationStepTest, WorkInputMissingStopsTheStep) {
    // Without work/input the step logs only its start, code 7 and a closing line with zero counts.
    std::filesystem::remove_all(f.work + "/input");
    f.engine->Validate();
    EXPECT_THAT(f.Lines(), ElementsAre("1|2|1|0||\xc3\x9c" "berpr\xc3\xbc" "fen gestartet",
                                       "3|2|1|7||Basisverzeichnis nicht gesetzt",
                                       "3|2|1|1||\xc3\x9c" "berpr\xc3\xbc" "fen abgeschlossen: 0 kopiert, 0 fehlerhafte Rechnungsdateien"));
}

}  // namespace
