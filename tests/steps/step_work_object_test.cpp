// The work object: free names, the bytes it places, moves that are renames, a full disk, failed
// moves to the error directory, the transformer chain with its parameters and the rcpt test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

#include "abstract_step.h"
#include "config_test_support.h"
#include "invoice_keys.h"
#include "platform/last_error.h"
#include "rule.h"
#include "step_fixture.h"
#include "step_work_object.h"
#include "xml_doc.h"
#include "zk-client_config.h"

namespace {

using namespace velnor::zelvik;
using velnor::common::Path;
using steptest::Invoice;
using steptest::StepFixture;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

// Does nothing in Handle; it only gives work objects a step to report through. Its "ok" and "fail"
// texts show up in the expected lines, and its copied and faulty counters are what the tests
// check.
class PlainStep : public AbstractStep {
public:
    explicit PlainStep(std::shared_ptr<Zelvik> engine) : AbstractStep(std::move(engine), moPChecker, "Plain", "ok", "fail") {}
    void Handle(const std::shared_ptr<StepWorkObject>&) override {}
};

// Returns 0 when stat fails. Comparing inodes before and after a move tells a rename, which keeps
// the inode, from a written copy, which gets a new one.
ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class WorkObjectTest : public testing::Test {
protected:
    // A work object for work/input/name with target work/valid/name, read.
    // name as the system holds it (Windows-1252); osName as it is on disk, when it differs.
    std::shared_ptr<StepWorkObject> Read(const std::string& name, const std::string& bytes,
                                         const std::string& osName = "") {
        // The file lands on disk under osName when one is given, while both Paths carry name, so
        // Init must find the file across the two spellings.
        WriteFileBytes(f.work + "/input/" + (osName.empty() ? name : osName), bytes);
        Path input(f.work + "/input/");
        input.SetFileName(name);
        Path target(f.work + "/valid/");
        target.SetFileName(name);
        auto workObject = std::make_shared<StepWorkObject>(f.engine, step, input, target);
        workObject->Init();
        return workObject;
    }

    StepFixture f;
    // Declared after f, so f.engine already exists when the step is made.
    std::shared_ptr<PlainStep> step = std::make_shared<PlainStep>(f.engine);
};

TEST_F(WorkObjectTest, UniqueNamesCountFromTheNameGiven) {
    const std::string dir = f.root / "names";
    std::filesystem::create_directories(dir);
    struct Case {
        std::string name;
        std::vector<std::string> existing;
        std::string expected;
    };
    // The counter goes in before the last extension and starts at 1. "a.b.xml" keeps "a.b" as its
    // stem, and a name without an extension gets "name.1." with a trailing dot. error starts at 99
    // to prove a success sets it to 0.
    const std::vector<Case> cases = {
        {"a.xml", {}, "a.xml"},
        {"a.xml", {"a.xml"}, "a.1.xml"},
        {"a.xml", {"a.xml", "a.1.xml"}, "a.2.xml"},
        {"a.b.xml", {"a.b.xml"}, "a.b.1.xml"},
        {"name", {"name"}, "name.1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is emptied for each case, so files from earlier cases take no names.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        for (const auto& existing : c.existing) WriteFileBytes(dir + "/" + existing, "x");
        Path path(dir + "/");
        path.SetFileName(c.name);
        uint32_t error = 99;
        EXPECT_EQ(MakeUniquePath(path, &error).GetFileName(), c.expected);
        EXPECT_EQ(error, 0u);
    }
}

TEST_F(WorkObjectTest, UniqueNameSearchBelowARegularFileEndsWithAnError) {
    WriteFileBytes(f.root / "plain", "x");
    Path path(f.root / "plain/");
    path.SetFileName("a.xml");
    uint32_t error = 0;
    // "plain" is a regular file, so no free name can be searched below it.
    MakeUniquePath(path, &error);
    EXPECT_EQ(error, platform::winerr::kPathNotFound);

    // A target folder that is a file: the move fails, is reported, and the input stays.
    auto workObject = Read("a.xml", Invoice("invoice_v1.xml"));
    std::filesystem::remove_all(f.work + "/valid");
    WriteFileBytes(f.work + "/valid", "not a folder");
    workObject->MoveToTarget();
    EXPECT_TRUE(testsupport::PathExists(f.work + "/input/a.xml"));
    // A system error line (class 0, code 3) names the full input path, followed by the step's
    // "fail" line with the bare name; nothing is counted as copied.
    EXPECT_THAT(f.Lines(), ElementsAre("3|0|1|3|" + f.work + "/input/a.xml|" + FormatSystemError(3), "2|2|1|3|a.xml|fail"));
    EXPECT_EQ(step->GetCopiedCount(), 0);
}

TEST_F(WorkObjectTest, AMoveIsARenameThatKeepsTheBytesAndTakesAFreeName) {
    // LF line ends on purpose: an unchanged text is renamed byte for byte, with no CRLF
    // conversion.
    const std::string lf = "<?xml version=\"1.0\"?>\n<request xmlns=\"urn:zelvik:fixture:invoice:v1\"/>\n";
    // The occupied target name pushes the move to a.1.xml and leaves "older" untouched.
    WriteFileBytes(f.work + "/valid/a.xml", "older");
    auto workObject = Read("a.xml", lf);
    const ino_t before = Inode(f.work + "/input/a.xml");
    workObject->MoveToTarget();
    EXPECT_FALSE(testsupport::PathExists(f.work + "/input/a.xml"));
    EXPECT_EQ(ReadFileBytes(f.work + "/valid/a.1.xml"), lf);
    // The same inode shows the file itself was renamed, not rewritten.
    EXPECT_EQ(Inode(f.work + "/valid/a.1.xml"), before);
    EXPECT_EQ(workObject->GetTargetPath().GetFileName(), "a.1.xml");
    EXPECT_EQ(ReadFileBytes(f.work + "/valid/a.xml"), "older");
    EXPECT_THAT(f.Lines(), ElementsAre("1|2|1|2|a.xml|ok"));
    EXPECT_EQ(step->GetCopiedCount(), 1);
}

TEST_F(WorkObjectTest, WrittenTextHasCrLfLineEndsWithoutDoubledCarriageReturns) {
    const std::string crlf = "<?xml version=\"1.0\"?>\r\n<request xmlns=\"urn:zelvik:fixture:invoice:v1\">\r\n</request>\r\n";
    auto workObject = Read("a.xml", crlf);
    EXPECT_EQ(workObject->GetText().find('\r'), std::string::npos);
    // SetText marks the text as changed, so the move writes it instead of renaming. It is written
    // with CRLF and must come back exactly as crlf, without "\r\r\n".
    workObject->SetText(workObject->GetText());  // a changed text is written, not renamed
    workObject->MoveToTarget();
    EXPECT_EQ(ReadFileBytes(f.work + "/valid/a.xml"), crlf);
    EXPECT_FALSE(testsupport::PathExists(f.work + "/input/a.xml"));
    // hidden is true so that a dot-named temporary left behind would show up.
    EXPECT_THAT(StepFixture::Files(f.work + "/valid", true), ElementsAre("a.xml"));  // no temporary left
}

TEST_F(WorkObjectTest, FullDiskKeepsTheInputAndReportsAnError) {
    auto workObject = Read("a.xml", Invoice("invoice_v1.xml"));
    workObject->SetText(workObject->GetText() + "<!-- changed -->\n");
    int calls = 0;
    // The hook is static, so both calls below go through it. It must be cleared afterwards, or
    // later tests would write through it too.
    StepWorkObject::SetWriteFunctionForTesting([&calls](int, const void*, size_t size) -> ssize_t {
        // Half of the first piece goes out, then the disk is full.
        if (++calls == 1) return static_cast<ssize_t>(size / 2);
        errno = ENOSPC;
        return -1;
    });
    workObject->MoveToTarget();
    // WriteTo fails the same way, so the expected lines hold the system error (code 112, full
    // input path) and "fail" twice, once per call.
    workObject->WriteTo(Path(f.root / "archive/", true));
    StepWorkObject::SetWriteFunctionForTesting(nullptr);

    EXPECT_EQ(ReadFileBytes(f.work + "/input/a.xml"), Invoice("invoice_v1.xml"));
    EXPECT_THAT(StepFixture::Files(f.work + "/valid", true), ElementsAre());
    EXPECT_THAT(StepFixture::Files(f.root / "archive", true), ElementsAre());
    const std::string system = "3|0|1|112|" + f.work + "/input/a.xml|There is not enough space on the disk.\r\n";
    EXPECT_THAT(f.Lines(), ElementsAre(system, "2|2|1|3|a.xml|fail", system, "2|2|1|3|a.xml|fail"));
    EXPECT_EQ(step->GetCopiedCount(), 0);
}

TEST_F(WorkObjectTest, FailedMoveToTheErrorDirectoryNamesTheFullPathAndKeepsTheInput) {
    auto workObject = Read("a.xml", "<broken");
    // A file at work/err prevents the error folder from being created.
    WriteFileBytes(f.work + "/err", "a file where the error folder belongs");
    workObject->MoveToErrorDir();
    EXPECT_TRUE(testsupport::PathExists(f.work + "/input/a.xml"));
    // This failure line names the full input path, unlike the bare name of a successful report,
    // and the faulty counter is left at 0.
    EXPECT_THAT(f.Lines(), ElementsAre("2|2|1|3|" + f.work + "/input/a.xml|fail"));
    EXPECT_EQ(step->GetFaultyCount(), 0);
}

TEST_F(WorkObjectTest, FileChangedSinceItWasReadIsNotMovedOn) {
    auto workObject = Read("a.xml", Invoice("invoice_v1.xml"));
    // The bytes on disk no longer match what Init read and validated, so the move refuses and the
    // replacement stays in input.
    WriteFileBytes(f.work + "/input/a.xml", "<replaced meanwhile, never validated/>");
    workObject->MoveToTarget();
    EXPECT_EQ(ReadFileBytes(f.work + "/input/a.xml"), "<replaced meanwhile, never validated/>");
    EXPECT_THAT(StepFixture::Files(f.work + "/valid"), ElementsAre());
    EXPECT_EQ(f.WithCode(3).size(), 1u);
}

TEST_F(WorkObjectTest, CopyLeavesTheInputAndCountsNothing) {
    auto workObject = Read("a.xml", Invoice("invoice_v1.xml"));
    // WriteTo creates the nested folder and copies there. It logs "ok" but does not count the file
    // as copied, because the input stays.
    workObject->WriteTo(Path(f.root / "copies/dated/", true));
    EXPECT_EQ(ReadFileBytes(f.root / "copies/dated/a.xml"), Invoice("invoice_v1.xml"));
    EXPECT_TRUE(testsupport::PathExists(f.work + "/input/a.xml"));
    EXPECT_THAT(f.Lines(), ElementsAre("1|2|1|2|a.xml|ok"));
    EXPECT_EQ(step->GetCopiedCount(), 0);
}

TEST_F(WorkObjectTest, TextThatIsNoXmlButMatchesARuleIsUnparsable) {
    // Debug is on so the validation messages (level 0) are logged at all.
    f.config->SetDebug(true);
    auto workObject = Read("a.xml", "urn:zelvik:fixture:invoice:v1 but no markup");
    // The rule is chosen by its select pattern matching the namespace text, even though the text
    // is not XML; Validate then reports it as unparsable.
    EXPECT_EQ(workObject->GetRuleName(), "invoice_v1");
    EXPECT_FALSE(workObject->Validate());
    EXPECT_THAT(f.Lines(), ElementsAre("0|2|1|0|a.xml|unparsable XML"));
}

TEST_F(WorkObjectTest, ValidationReportsEachValidatorAndEachError) {
    f.config->SetDebug(true);
    auto good = Read("good.xml", Invoice("invoice_v2.xml"));
    EXPECT_TRUE(good->Validate());
    // One "valid XML" line for each validator of the rule.
    EXPECT_THAT(f.Lines(), ElementsAre("0|2|1|0|good.xml|valid XML", "0|2|1|0|good.xml|valid XML"));
    f.sink->Clear();

    std::string bad = Invoice("invoice_v1.xml");
    // 15 is the length of amount="125.40": 6 letters, '=', two quotes and 6 characters of value.
    bad.replace(bad.find("amount=\"125.40\""), 15, "amount=\"lots\"");
    auto workObject = Read("bad.xml", bad);
    EXPECT_FALSE(workObject->Validate());
    const auto lines = f.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("0|2|1|0|bad.xml|VALIDATION ERROR: line 3, column "));
    EXPECT_THAT(lines[0], HasSubstr("'lots'"));
    // The libxml2 error text keeps its own trailing newline, and a separate summary line follows
    // it.
    EXPECT_EQ(lines[0].back(), '\n');
    EXPECT_EQ(lines[1], "0|2|1|0|bad.xml|no valid XML");
}

// A rule of its own for the chain tests: an invoice element in a namespace of its own.
std::shared_ptr<Rule> ChainRule(const std::vector<std::string>& stylesheets) {
    auto rule = std::make_shared<Rule>();
    rule->SetVersion("chain_v1");
    rule->SetSelect(std::make_shared<RuleRegex>("urn:test:chain"));
    // Transformers run in the order given, so the first one's result is the second one's input.
    for (const auto& text : stylesheets) {
        auto transformer = std::make_shared<Transformer>();
        transformer->SetName("t.xsl");
        transformer->SetDocument(std::make_shared<XslDoc>(text));
        rule->AddTransformer(transformer);
    }
    return rule;
}

// Copies the root into a "tagged" element that carries the five parameters as attributes; two of
// them in a chain give two nested tagged elements.
const char kTagStylesheet[] = R"(<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:param name="libVersion"/><xsl:param name="machineID"/><xsl:param name="rcpt"/>
  <xsl:param name="filename"/><xsl:param name="ruleName"/>
  <xsl:template match="/"><tagged lib="{$libVersion}" machine="{$machineID}" rcpt="{$rcpt}" file="{$filename}"
    rule="{$ruleName}"><xsl:copy-of select="/*"/></tagged></xsl:template>
</xsl:stylesheet>)";

TEST_F(WorkObjectTest, ChainPassesEachResultOnWithTheFiveParameters) {
    f.config->AddRule(ChainRule({kTagStylesheet, kTagStylesheet}));
    // The name as the system holds it (Windows-1252) is handed to the stylesheet in UTF-8.
    auto workObject = Read("rechnung-\xfc.xml", "<invoice xmlns=\"urn:test:chain\">it's \"quoted\"</invoice>",
                           "rechnung-\xc3\xbc.xml");
    ASSERT_EQ(workObject->GetRuleName(), "chain_v1");
    ASSERT_TRUE(workObject->Transform());
    XmlDoc result(workObject->GetText());
    ASSERT_NE(result.GetDoc(), nullptr);
    const std::string text = workObject->GetText();
    EXPECT_THAT(text, HasSubstr("<tagged lib=\"" + GetLibVersion() + "\" machine=\"" + GetMachineId() +
                                "\" rcpt=\"tc.nord.1,tc.nord.2\" file=\"rechnung-&#xFC;.xml\" rule=\"chain_v1\"><tagged "));
    // Quotes and apostrophes in text content pass through both transformations unescaped.
    EXPECT_THAT(text, HasSubstr("it's \"quoted\"</invoice></tagged></tagged>"));
}

TEST_F(WorkObjectTest, FailingSecondTransformerLeavesNothingHalfTransformed) {
    f.config->AddRule(ChainRule({kTagStylesheet, configtest::Fixture("../xml/terminate.xsl")}));
    const std::string original = "<invoice xmlns=\"urn:test:chain\">body</invoice>";
    auto workObject = Read("a.xml", original);
    EXPECT_FALSE(workObject->Transform());
    // A failing later stylesheet also discards the first one's result; the text stays as it was
    // read.
    EXPECT_EQ(workObject->GetText(), original);
    // Unchanged, so a move to the error directory is the file as read.
    workObject->MoveToErrorDir();
    EXPECT_EQ(ReadFileBytes(f.ErrorDir() + "/a.xml"), original);
    // The error-directory copy is the file as read, and this time the faulty counter goes up.
    EXPECT_EQ(step->GetFaultyCount(), 1);
}

TEST_F(WorkObjectTest, RuleWithoutTransformersTransformsNothing) {
    f.config->AddRule(ChainRule({}));
    auto workObject = Read("a.xml", "<invoice xmlns=\"urn:test:chain\"/>");
    // An empty chain counts as a failed transformation, not as a no-op success.
    EXPECT_FALSE(workObject->Transform());
}

TEST_F(WorkObjectTest, RcptTestTakesTheLastCloseableValueAndComparesItExactly) {
    auto center = std::make_shared<CenterInfo>();
    // The value every case's rcpt is compared against, byte for byte.
    center->SetRcpt("tcnord1,tcnord2");
    struct Case {
        std::string text;
        bool result;
        std::string rcpt;
    };
    // As the cases show, the element name matches in any case and across a newline, but the value
    // is compared exactly, so "TCNORD1" fails. With two values, the later one is taken. Values
    // with '-' or a space, or no datatransfer element, match nothing and leave rcpt unchanged.
    const std::vector<Case> cases = {
        {"<zelvik:datatransfer rcpt=\"tcnord1,tcnord2\">", true, "tcnord1,tcnord2"},
        {"<ZELVIK:DataTransfer\nx=\"1\" rcpt=\"TCNORD1\">", false, "TCNORD1"},
        {"<zelvik:datatransfer rcpt=\"other\"/><a rcpt=\"tcnord1,tcnord2\"/>", true, "tcnord1,tcnord2"},
        {"<zelvik:datatransfer rcpt=\"tc-nord-1\">", false, "unchanged"},
        {"<zelvik:datatransfer rcpt=\"tc nord\">", false, "unchanged"},
        {"<other rcpt=\"tcnord1,tcnord2\">", false, "unchanged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto workObject = Read("a.xml", c.text);
        std::string rcpt = "unchanged";
        // A fresh capture per case, so the regex error is checked only where this case produced
        // it.
        configtest::LogCapture log;
        EXPECT_EQ(workObject->isTransformedForTrustCenter(center, rcpt), c.result);
        EXPECT_EQ(rcpt, c.rcpt);
        if (rcpt == "unchanged") {
            // Only the no-match cases expect the regex error in the program log.
            EXPECT_TRUE(log.Contains("[StepWorkObject::isTransformedForTrustCenter][regex error: No match]"));
        }
    }
}

TEST_F(WorkObjectTest, KeysComeFromTheDuplicateCheckTransformation) {
    auto workObject = Read("a.xml", Invoice("invoice_v2.xml"));
    // Id, amount, end date and storno come from the fixture invoice_v2.
    auto invoice = workObject->ExtractInvoice();
    ASSERT_NE(invoice, nullptr);
    EXPECT_EQ(invoice->GetId(), "R-2024-0002");
    EXPECT_EQ(invoice->GetAmount(), "89.00");
    EXPECT_EQ(invoice->GetDateEnd(), "2024-06-11");
    EXPECT_TRUE(invoice->IsStorno());
    // The extracted invoice is kept, and GetInvoice returns that same object.
    EXPECT_EQ(workObject->GetInvoice(), invoice);
}

TEST_F(WorkObjectTest, DeleteInputCountsTheFileAsPassedOn) {
    auto workObject = Read("a.xml", Invoice("invoice_v1.xml"));
    workObject->DeleteInput();
    EXPECT_FALSE(testsupport::PathExists(f.work + "/input/a.xml"));
    EXPECT_THAT(f.Lines(), ElementsAre("1|2|1|2|a.xml|ok"));
    // Deleting the input is reported as "ok" and counted as copied, like a successful move.
    EXPECT_EQ(step->GetCopiedCount(), 1);
}

}  // namespace

namespace {

TEST_F(WorkObjectTest, LinksAreNeitherMovedNorOverwritten) {
    // An input that is a link: its contents move on as a file, the link goes, its target stays.
    WriteFileBytes(f.root / "elsewhere.xml", Invoice("invoice_v1.xml"));
    std::filesystem::create_symlink(f.root / "elsewhere.xml", f.work + "/input/a.xml");
    // A link at the target name that points nowhere still takes that name.
    std::filesystem::create_symlink(f.root / "nowhere.xml", f.work + "/valid/a.xml");
    Path input(f.work + "/input/");
    input.SetFileName("a.xml");
    Path target(f.work + "/valid/");
    target.SetFileName("a.xml");
    auto workObject = std::make_shared<StepWorkObject>(f.engine, step, input, target);
    ASSERT_TRUE(workObject->Init());
    workObject->MoveToTarget();
    // symlink_status looks at the link itself: the input link is gone and a.1.xml is a regular
    // file, not a link.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(f.work + "/input/a.xml")));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(f.work + "/valid/a.1.xml")));
    EXPECT_EQ(ReadFileBytes(f.work + "/valid/a.1.xml"), Invoice("invoice_v1.xml"));
    // The link's target is read from but never removed or changed.
    EXPECT_EQ(ReadFileBytes(f.root / "elsewhere.xml"), Invoice("invoice_v1.xml"));
    EXPECT_FALSE(testsupport::PathExists(f.root / "nowhere.xml"));
}

// A name too long for the hidden form of a guarded move is still moved on, whole.
TEST_F(WorkObjectTest, ANameTooLongToGuardTheMoveStillMovesOn) {
    // 240 n's plus ".xml" makes 244 bytes. With the 16-byte ".zelvik-sending." prefix below that
    // is 260, over the 255-byte name limit of common Linux file systems.
    const std::string name = std::string(240, 'n') + ".xml";
    auto workObject = Read(name, Invoice("invoice_v1.xml"));
    // The changed text forces a write instead of a rename, which is the guarded move under test.
    workObject->SetText(workObject->GetText() + "<!-- changed -->\n");
    workObject->MoveToTarget();
    EXPECT_THAT(StepFixture::Files(f.work + "/input", true), ElementsAre());
    EXPECT_THAT(StepFixture::Files(f.work + "/valid", true), ElementsAre(name));
    EXPECT_THAT(ReadFileBytes(f.work + "/valid/" + name), HasSubstr("<!-- changed -->"));
    EXPECT_EQ(step->GetCopiedCount(), 1);
    // Such a name cannot be parked: the park fails with the name-too-long error, the file keeps
    // its name, and giving it back changes nothing.
    auto parked = Read(name, Invoice("invoice_v1.xml"));
    // Cleared first, so the check below sees only the error that ParkInput sets.
    platform::SetLastError(0);
    EXPECT_FALSE(parked->ParkInput(".zelvik-sending." + name));
    EXPECT_EQ(platform::GetLastError(), platform::winerr::kFilenameExceedRange);
    // Unparking a file that was never parked succeeds and leaves its name unchanged.
    EXPECT_TRUE(parked->UnparkInput());
    EXPECT_THAT(StepFixture::Files(f.work + "/input", true), ElementsAre(name));
}

}  // namespace
