// The step run: collection of files, counting, start, count and summary messages, cancel,
// files no rule takes, unreadable files, single-file runs and the checks before any file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>

#include "abstract_step.h"
#include "common/exception.h"
#include "config_test_support.h"
#include "step_fixture.h"
#include "step_semaphore.h"
#include "step_work_object.h"

namespace {

using namespace velnor::zelvik;
using steptest::Invoice;
using steptest::StepFixture;
using testing::ElementsAre;
using testing::UnorderedElementsAre;
using testsupport::WriteFileBytes;

// A step over two folders of the fixture; Handle passes each file on unless told otherwise.
class ProbeStep : public AbstractStep {
public:
    // Takes its files under the limit of the input folder, as the read step does.
    ProbeStep(std::shared_ptr<Zelvik> engine, std::string source, std::string target)
        : AbstractStep(std::move(engine), moPReader, "Probe", "ok", "fail"), source_(std::move(source)),
          target_(std::move(target)) {
        // Tests that need another limit change it after construction through the public
        // SetFileSizeLimit.
        SetFileSizeLimit(kMaxInvoiceFileSize);
    }
    using AbstractStep::SetFileSizeLimit;

    // Source and target are set before AbstractStep::init runs, so the base class's init works
    // with them.
    bool init() override {
        SetSourceDir(velnor::common::Path(source_, true));
        SetTargetDir(velnor::common::Path(target_, true));
        return AbstractStep::init();
    }
    // Returning false makes Run skip the file loop yet still report the count and summary and call
    // Cleanup.
    bool PreHandle() override { return preHandle; }
    void Handle(const std::shared_ptr<StepWorkObject>& workObject) override {
        // The name is recorded before the handler runs, so handled lists a file even when onHandle
        // throws.
        handled.push_back(workObject->GetInputPath().GetFileName());
        if (onHandle)
            onHandle(*workObject);
        else
            workObject->MoveToTarget();
    }
    // One call after a finished run, none when a check or a thrown handler error ends the run.
    void Cleanup() override {
        ++cleanups;
        if (onCleanup) onCleanup();
    }

    bool preHandle = true;
    // onHandle replaces the default move to the target folder.
    std::function<void(StepWorkObject&)> onHandle;
    std::function<void()> onCleanup;
    std::vector<std::string> handled;
    int cleanups = 0;

private:
    std::string source_, target_;
};

class AbstractStepTest : public testing::Test {
protected:
    // Each step reads input and writes to valid below the fixture's work folder.
    std::shared_ptr<ProbeStep> MakeStep() {
        return std::make_shared<ProbeStep>(f.engine, f.work + "/input", f.work + "/valid");
    }
    // Every file PutInvoice writes is the same invoice, which a rule takes and the default Handle
    // moves to valid.
    void PutInvoice(const std::string& name) { WriteFileBytes(f.work + "/input/" + name, Invoice("invoice_v1.xml")); }
    // Expected message lines; End's first field is the level, 1 unless a test says otherwise, and
    // its text names the copied and faulty counts.
    std::string Start() const { return "1|2|0|0||Probe gestartet"; }
    std::string Count(int n) const { return "1|3|0|" + std::to_string(n) + "||" + std::to_string(n) + " Dateien werden bearbeitet"; }
    std::string End(int copied, int faulty, int level = 1) const {
        return std::to_string(level) + "|2|0|1||Probe abgeschlossen: " + std::to_string(copied) + " kopiert, " +
               std::to_string(faulty) + " fehlerhafte Rechnungsdateien";
    }

    StepFixture f;
};

TEST_F(AbstractStepTest, CollectsFilesWhoseExtensionIsXmlInAnyCase) {
    PutInvoice("INVOICE.XML");
    PutInvoice("a.Xml");
    // Only the last extension counts, and it must be xml in any case: '.bak' after it, a trailing
    // dot, no extension and a folder named b.xml all stay in input.
    PutInvoice("a.xml.bak");
    PutInvoice("c.xml.");
    PutInvoice("noextension");
    std::filesystem::create_directories(f.work + "/input/b.xml");
    auto step = MakeStep();
    step->Run();

    // handled and the per-file lines have no fixed order, so both are compared unordered.
    EXPECT_THAT(step->handled, UnorderedElementsAre("INVOICE.XML", "a.Xml"));
    EXPECT_THAT(StepFixture::Files(f.work + "/valid"), ElementsAre("INVOICE.XML", "a.Xml"));
    EXPECT_THAT(StepFixture::Files(f.work + "/input"), ElementsAre("a.xml.bak", "b.xml", "c.xml.", "noextension"));
    const auto lines = f.Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], Start());
    EXPECT_EQ(lines[1], Count(2));
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 2, lines.begin() + 4),
                UnorderedElementsAre("1|2|0|2|INVOICE.XML|ok", "1|2|0|2|a.Xml|ok"));
    EXPECT_EQ(lines[4], End(2, 0));
    // One Cleanup per run, and the queue is left empty.
    EXPECT_EQ(step->cleanups, 1);
    EXPECT_EQ(step->GetQueueSize(), 0u);
}

TEST_F(AbstractStepTest, EmptySourceReportsNoFileAndStillCleansUp) {
    auto step = MakeStep();
    step->Run();
    // An empty source adds a level-2 'no file' line between count and summary, and Cleanup still
    // runs.
    EXPECT_THAT(f.Lines(), ElementsAre(Start(), Count(0), "2|2|0|4||Keine Datei gefunden", End(0, 0)));
    EXPECT_EQ(step->cleanups, 1);
}

TEST_F(AbstractStepTest, PreHandleFalseSkipsTheLoopButCleansUp) {
    PutInvoice("a.xml");
    auto step = MakeStep();
    step->preHandle = false;
    step->Run();
    EXPECT_TRUE(step->handled.empty());
    EXPECT_THAT(f.Lines(), ElementsAre(Start(), Count(1), End(0, 0)));
    EXPECT_EQ(step->cleanups, 1);
    // The skipped file is neither moved nor reported on its own.
    EXPECT_THAT(StepFixture::Files(f.work + "/input"), ElementsAre("a.xml"));
}

TEST_F(AbstractStepTest, FileNoRuleTakesGoesToTheErrorDirectory) {
    // No rule takes this file, so Handle is never called; it goes unchanged to the error folder
    // and counts as faulty in the summary.
    WriteFileBytes(f.work + "/input/letter.xml", "<letter>no invoice</letter>");
    auto step = MakeStep();
    step->Run();
    EXPECT_TRUE(step->handled.empty());
    EXPECT_THAT(f.Lines(), ElementsAre(Start(), Count(1), "2|2|0|26|letter.xml|Rechnungsversion wird nicht unterst\xc3\xbctzt",
                                       End(0, 1)));
    EXPECT_THAT(StepFixture::Files(f.ErrorDir()), ElementsAre("letter.xml"));
    EXPECT_EQ(testsupport::ReadFileBytes(f.ErrorDir() + "/letter.xml"), "<letter>no invoice</letter>");
    EXPECT_TRUE(StepFixture::Files(f.work + "/input").empty());
}

TEST_F(AbstractStepTest, CancelBetweenFilesStopsBeforeTheNextAndCountsTheFirst) {
    PutInvoice("a.xml");
    PutInvoice("b.xml");
    PutInvoice("c.xml");
    auto step = MakeStep();
    // CancelRequested is set while the first file is handled; the run stops before the next, so
    // one file is copied and two stay in input.
    step->onHandle = [](StepWorkObject& workObject) {
        workObject.MoveToTarget();
        CancelRequested = true;
    };
    step->Run();
    ASSERT_EQ(step->handled.size(), 1u);
    const auto lines = f.Lines();
    ASSERT_EQ(lines.size(), 5u);
    // The cancel line follows the first file's line, and the summary still counts that file as
    // copied.
    EXPECT_EQ(lines[3], "2|2|0|5||Bearbeitung abgebrochen");
    EXPECT_EQ(lines[4], End(1, 0));
    EXPECT_EQ(step->cleanups, 1);
    EXPECT_EQ(StepFixture::Files(f.work + "/input").size(), 2u);
}

TEST_F(AbstractStepTest, CancelBeforeTheStepReportsNothingAndReleasesTheMark) {
    PutInvoice("a.xml");
    auto semaphore = f.engine->GetStepSemaphore();
    ASSERT_TRUE(semaphore->IsGreen());
    // A cancel set before Run makes the step write no line at all, not even the start line.
    CancelRequested = true;
    auto step = MakeStep();
    step->Run();
    EXPECT_TRUE(f.Lines().empty());
    EXPECT_TRUE(step->handled.empty());
    EXPECT_TRUE(semaphore->IsGreen());  // free again outside a request
    // Frees the mark whatever happened above, so later tests start with a free semaphore.
    semaphore->SetGreen();
}

TEST_F(AbstractStepTest, UnreadableFileIsReportedWithItsSystemErrorAndTheRunGoesOn) {
    PutInvoice("a.xml");
    ASSERT_EQ(::mkfifo((f.work + "/input/b.xml").c_str(), 0600), 0);  // would block a plain open
    PutInvoice("c.xml");
    auto step = MakeStep();
    step->Run();
    EXPECT_THAT(step->handled, UnorderedElementsAre("a.xml", "c.xml"));
    // The FIFO is reported with system error 87 at error level and its full path, then with a
    // code-3 fail line that shows only its name.
    const auto system = f.WithCode(87, 0);
    ASSERT_EQ(system.size(), 1u);
    EXPECT_EQ(system[0].level, mlError);
    EXPECT_EQ(system[0].fileName, f.work + "/input/b.xml");
    EXPECT_EQ(system[0].message, "The parameter is incorrect.\r\n");
    const auto notPassed = f.WithCode(3);
    ASSERT_EQ(notPassed.size(), 1u);
    EXPECT_EQ(steptest::Line(notPassed[0]), "2|2|0|3|b.xml|fail");
    // The unreadable file counts neither as copied nor as faulty, 2 and 0, and it stays in input.
    EXPECT_EQ(f.Lines().back(), End(2, 0));
    EXPECT_THAT(StepFixture::Files(f.work + "/input"), ElementsAre("b.xml"));
}

TEST_F(AbstractStepTest, FileVanishedBeforeItIsReadIsReportedAsMissing) {
    PutInvoice("a.xml");
    PutInvoice("b.xml");
    auto step = MakeStep();
    // Whichever file comes first deletes the other, so the second is gone before it is read.
    step->onHandle = [this](StepWorkObject& workObject) {
        const std::string other = workObject.GetInputPath().GetFileName() == "a.xml" ? "b.xml" : "a.xml";
        std::filesystem::remove(f.work + "/input/" + other);
        workObject.MoveToTarget();
    };
    step->Run();
    ASSERT_EQ(step->handled.size(), 1u);
    // The vanished file is reported with system error 2 and the not-found text; the summary counts
    // the one copied.
    const auto system = f.WithCode(2, 0);
    ASSERT_EQ(system.size(), 1u);
    EXPECT_EQ(system[0].message, "The system cannot find the file specified.\r\n");
    EXPECT_EQ(f.Lines().back(), End(1, 0));
}

// A name for single-file mode and whether the run must find it in the source folder.
struct SingleFileCase {
    std::string name;
    bool found;
};

TEST_F(AbstractStepTest, SingleFileRunTakesOnlyAPlainNameOfTheSourceDirectory) {
    // Names with either kind of separator, '.', '..', the empty name and one with an embedded NUL,
    // built with explicit length 10 to keep it, are all refused.
    const std::vector<SingleFileCase> cases = {
        {"a.xml", true},          {"missing.xml", false}, {"../outside.xml", false},
        {"..\\outside.xml", false}, {"sub/a.xml", false},  {".", false},
        {"..", false},            {"", false},            {std::string("a.xml\0.txt", 10), false},
    };
    // outside.xml and sub/a.xml are real files, so a refusal cannot come from a missing file, and
    // their survival shows no name reached them.
    WriteFileBytes(f.work + "/outside.xml", Invoice("invoice_v1.xml"));
    std::filesystem::create_directories(f.work + "/input/sub");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The input files are written again each round, since a found a.xml was moved out the
        // round before.
        PutInvoice("a.xml");
        PutInvoice("b.xml");
        WriteFileBytes(f.work + "/input/sub/a.xml", Invoice("invoice_v1.xml"));
        // Clearing the sink leaves Lines with this round's run alone.
        f.sink->Clear();
        SetSingleFile(true, c.name);
        auto step = MakeStep();
        step->Run();
        // Single-file mode is global: it is switched off right after the run so the next round and
        // later tests start without it.
        SetSingleFile(false, "");
        if (c.found) {
            EXPECT_THAT(step->handled, ElementsAre("a.xml"));
            EXPECT_EQ(f.Lines().back(), End(1, 0));
            // Removing the moved copy keeps valid empty for the next round.
            std::filesystem::remove(f.work + "/valid/a.xml");
        } else {
            EXPECT_TRUE(step->handled.empty());
            // A refused name gives the start line, one level-3 line with code 28 and the name, and
            // a summary of zeros; Cleanup is never called.
            EXPECT_THAT(f.Lines(), ElementsAre(Start(), "3|2|0|28|" + c.name + "|", End(0, 0)));
            EXPECT_EQ(step->cleanups, 0);
        }
        EXPECT_TRUE(testsupport::PathExists(f.work + "/outside.xml"));
        EXPECT_TRUE(testsupport::PathExists(f.work + "/input/sub/a.xml"));
    }
}

TEST(AbstractStepChecks, ChecksBeforeTheStepFailTheRunWithOneMessage) {
    struct Case {
        std::string label;
        std::function<void(StepFixture&)> arrange;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"no work directory", [](StepFixture& f) { f.config->set_path_work(velnor::common::Path()); },
         "4|2|0|7||Basisverzeichnis ung\xc3\xbcltig"},
        {"one-letter work directory", [](StepFixture& f) { f.config->set_path_work(velnor::common::Path("w")); },
         "4|2|0|7||Basisverzeichnis ung\xc3\xbcltig"},
        {"missing work directory",
         [](StepFixture& f) { f.config->set_path_work(velnor::common::Path(f.root / "nowhere", true)); },
         "3|2|0|7||Basisverzeichnis ung\xc3\xbcltig"},
        {"work directory is a file",
         [](StepFixture& f) {
             WriteFileBytes(f.root / "plain", "x");
             f.config->set_path_work(velnor::common::Path(f.root / "plain", true));
         },
         "3|2|0|7||Basisverzeichnis ung\xc3\xbcltig"},
        {"no trust center", [](StepFixture& f) { f.config->SetTrustCenter(std::shared_ptr<CenterInfo>()); },
         "3|2|0|9||Trust Center nicht gesetzt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case has a fixture of its own, so a broken configuration does not reach the next.
        StepFixture f;
        // Without a work directory the session log goes to a relative folder: keep it in the fixture.
        const auto cwd = std::filesystem::current_path();
        std::filesystem::current_path(f.root.path());
        WriteFileBytes(f.work + "/input/a.xml", Invoice("invoice_v1.xml"));
        // arrange breaks one part of the configuration after the invoice is in place.
        c.arrange(f);
        auto step = std::make_shared<ProbeStep>(f.engine, f.work + "/input", f.work + "/valid");
        std::weak_ptr<ProbeStep> weak = step;
        // Run must throw RuntimeException with a fixed text; returning normally fails the test.
        try {
            step->Run();
            ADD_FAILURE() << "the run did not fail";
        } catch (const velnor::common::RuntimeException& e) {
            EXPECT_EQ(e.DisplayText(), "Runtime exception: AbstractStep::Run failed");
        }
        // The only line is the check's message, level 4 for an empty or one-letter work path and 3
        // for the other cases; no start line comes before it.
        EXPECT_THAT(f.Lines(), ElementsAre(c.line));
        EXPECT_TRUE(step->handled.empty());
        EXPECT_TRUE(testsupport::PathExists(f.work + "/input/a.xml"));
        step.reset();
        EXPECT_TRUE(weak.expired());  // no work object keeps the step alive
        // Restores the process's working folder for the next case and later tests.
        std::filesystem::current_path(cwd);
    }
}

TEST_F(AbstractStepTest, FailureInsideTheLoopEmptiesTheQueueAndKeepsTheRestInPlace) {
    PutInvoice("a.xml");
    PutInvoice("b.xml");
    auto step = MakeStep();
    // A handler that throws any std exception makes Run throw velnor's RuntimeException.
    step->onHandle = [](StepWorkObject&) { throw std::runtime_error("handler broke"); };
    std::weak_ptr<ProbeStep> weak = step;
    EXPECT_THROW(step->Run(), velnor::common::RuntimeException);
    // No Cleanup and an emptied queue, while both files stay in input.
    EXPECT_EQ(step->cleanups, 0);
    EXPECT_EQ(step->GetQueueSize(), 0u);
    EXPECT_EQ(StepFixture::Files(f.work + "/input").size(), 2u);
    const auto lines = f.Lines();
    ASSERT_EQ(lines.size(), 2u);  // start and count; the summary is the request's
    step.reset();
    EXPECT_TRUE(weak.expired());
}

TEST_F(AbstractStepTest, PipelineEndKeepsTheMarkOutsideARequestWhileACancelReleasesIt) {
    auto semaphore = f.engine->GetStepSemaphore();
    ASSERT_TRUE(semaphore->IsGreen());
    // PipelineMode is global; in it an empty run ends without freeing the step semaphore.
    PipelineMode = true;
    MakeStep()->Run();
    EXPECT_FALSE(semaphore->IsGreen());  // still held
    PutInvoice("a.xml");
    PutInvoice("b.xml");
    // A cancel inside a pipeline run frees the semaphore all the same.
    auto step = MakeStep();
    step->onHandle = [](StepWorkObject& workObject) {
        workObject.MoveToTarget();
        CancelRequested = true;
    };
    step->Run();
    EXPECT_TRUE(semaphore->IsGreen());
    // Frees the mark for the tests that follow.
    semaphore->SetGreen();
}

// Files at and above the size limit of an invoice file, in one run beside a plain invoice: the one
// above is refused unread with the file-too-large error and goes to the error folder (a link to
// one, which only a copy could move, stays); the one at the limit is read as any other file.
TEST_F(AbstractStepTest, FileAboveTheSizeLimitIsRefusedAloneAndTheRunGoesOn) {
    const std::string input = f.work + "/input/";
    PutInvoice("a.xml");
    // The comma operator creates the empty file first, then passes its path to resize_file, which
    // grows it to exactly the limit with zero bytes.
    std::filesystem::resize_file((WriteFileBytes(input + "at-limit.xml", ""), input + "at-limit.xml"),
                                 kMaxInvoiceFileSize);  // zero bytes: read, then no rule takes it
    // One byte past the limit is refused before it is read.
    WriteFileBytes(input + "too-large.xml", "");
    std::filesystem::resize_file(input + "too-large.xml", kMaxInvoiceFileSize + 1);
    WriteFileBytes(f.root / "elsewhere.xml", "");
    std::filesystem::resize_file(f.root / "elsewhere.xml", kMaxInvoiceFileSize + 1);
    // The link inside input points at an over-limit file outside it.
    std::filesystem::create_symlink(f.root / "elsewhere.xml", input + "link.xml");
    auto step = MakeStep();
    step->Run();

    EXPECT_THAT(step->handled, ElementsAre("a.xml"));
    EXPECT_THAT(StepFixture::Files(f.work + "/valid"), ElementsAre("a.xml"));
    // at-limit.xml was read and rejected by the rules, too-large.xml refused unread; both end in
    // the error folder, the large one at full size.
    EXPECT_THAT(StepFixture::Files(f.ErrorDir()), ElementsAre("at-limit.xml", "too-large.xml"));
    EXPECT_EQ(std::filesystem::file_size(f.ErrorDir() + "/too-large.xml"), static_cast<uintmax_t>(kMaxInvoiceFileSize + 1));
    EXPECT_THAT(StepFixture::Files(input), ElementsAre("link.xml"));
    struct Expected {
        std::string file;
        std::vector<std::string> lines;
    };
    const std::string tooLarge = "The file size exceeds the limit allowed and cannot be saved.\r\n";
    // For the link both the refusal and the fail line give the full input path, while the plain
    // file's fail line gives only its name.
    const std::vector<Expected> expected = {
        {"at-limit.xml", {"2|2|0|26|at-limit.xml|Rechnungsversion wird nicht unterst\xc3\xbctzt"}},
        {"too-large.xml", {"3|0|0|223|" + input + "too-large.xml|" + tooLarge, "2|2|0|3|too-large.xml|fail"}},
        {"link.xml", {"3|0|0|223|" + input + "link.xml|" + tooLarge, "2|2|0|3|" + input + "link.xml|fail"}},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(e.file);
        std::vector<std::string> lines;
        // Lines are picked by the file name inside them; the link's full path holds its name too.
        for (const auto& line : f.Lines())
            if (line.find(e.file) != std::string::npos) lines.push_back(line);
        EXPECT_EQ(lines, e.lines);
    }
    // a.xml is copied, at-limit.xml and too-large.xml are faulty, and the link counts as neither.
    EXPECT_EQ(f.Lines().back(), End(1, 2));
}

// A step after the first reads what the steps made of an accepted invoice beyond the invoice
// limit, up to the limit of a transformation's result; the read step's own limit stays.
TEST_F(AbstractStepTest, LaterStepsReadFilesUpToTheResultLimit) {
    struct Case {
        int64_t limit;
        int64_t size;
        int expectedCode;  // of the file's first line: 26 read (no rule takes zeros), 223 refused
    };
    // Under the invoice limit one byte over is refused (223); under the result limit both that
    // size and exactly the limit are read (26), and one byte over it is refused.
    const std::vector<Case> cases = {
        {kMaxInvoiceFileSize, kMaxInvoiceFileSize + 1, 223},
        {kMaxTransformResultSize, kMaxInvoiceFileSize + 1, 26},
        {kMaxTransformResultSize, kMaxTransformResultSize, 26},
        {kMaxTransformResultSize, kMaxTransformResultSize + 1, 223},
    };
    // The result limit is more than 137 percent of the invoice limit, so the second case's size
    // lies between the two.
    static_assert(kMaxTransformResultSize > kMaxInvoiceFileSize * 137 / 100);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // A new name per case, since each earlier file already sits in the error folder.
        const std::string name = "file" + std::to_string(++n) + ".xml";
        WriteFileBytes(f.work + "/input/" + name, "");
        std::filesystem::resize_file(f.work + "/input/" + name, static_cast<uintmax_t>(c.size));
        auto step = MakeStep();
        // Replaces the invoice limit the constructor set.
        step->SetFileSizeLimit(c.limit);
        step->Run();
        EXPECT_TRUE(step->handled.empty());
        std::vector<std::string> lines;
        for (const auto& line : f.Lines())
            if (line.find(name) != std::string::npos) lines.push_back(line);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.front().find("|" + std::to_string(c.expectedCode) + "|"), std::string::npos) << lines.front();
        // Read or refused, each file ends in the error folder at full size.
        EXPECT_EQ(std::filesystem::file_size(f.ErrorDir() + "/" + name), static_cast<uintmax_t>(c.size));
    }
}

// Names the code page cannot hold (not UTF-8 as a Windows-1252 program writes them, or letters
// Windows-1252 lacks) are each reported with the invalid-name error and stay where they are; a
// real file under the name shown for one ("caf?.xml") is an invoice of its own.
TEST_F(AbstractStepTest, NamesTheCodePageCannotHoldAreReportedPerFileAndStay) {
    struct Case {
        std::string osName;  // as the system spells it
        std::string shown;   // "" when the run passes it over without a word
    };
    // Only .xml names are reported; the .txt name is passed over silently, and its shown form
    // serves only to check that nothing names it.
    const std::vector<Case> refused = {
        {"caf\xe9.xml", "caf?.xml"},
        {"\xc4\x80.xml", "?.xml"},
        {"smile \xf0\x9f\x98\x80.XML", "smile ?.XML"},
        {"caf\xe9.txt", ""},
    };
    const std::string input = f.work + "/input/";
    // Every refused file holds an invoice, so only its name keeps it from being taken.
    for (const auto& c : refused) WriteFileBytes(input + c.osName, Invoice("invoice_v1.xml"));
    // A folder with such a name is neither counted nor reported.
    std::filesystem::create_directories(input + "folder \xe9.xml");
    // caf?.xml is spelled exactly as one refused name is shown, yet it is a file of its own and is
    // handled.
    PutInvoice("caf?.xml");
    PutInvoice("\xe2\x82\xac.xml");  // the euro sign: Windows-1252 holds it
    auto step = MakeStep();
    step->Run();

    // handled gets the euro name in the Windows-1252 spelling, while the valid folder holds it
    // under its UTF-8 name.
    EXPECT_THAT(step->handled, UnorderedElementsAre("caf?.xml", "\x80.xml"));
    EXPECT_THAT(StepFixture::Files(f.work + "/valid"), ElementsAre("caf?.xml", "\xe2\x82\xac.xml"));
    std::vector<std::string> staying = {"folder \xe9.xml"};
    for (const auto& c : refused) staying.push_back(c.osName);
    EXPECT_THAT(StepFixture::Files(input), testing::UnorderedElementsAreArray(staying));
    const auto lines = f.Lines();
    // Five counted: the three refused .xml names, caf?.xml and the euro name; neither the folder
    // nor the .txt file counts.
    EXPECT_EQ(lines[1], Count(5));
    const std::string invalidName = "The filename, directory name, or volume label syntax is incorrect.\r\n";
    for (const auto& c : refused) {
        SCOPED_TRACE(c.osName);
        // Counts exact matches, so each refused .xml name must be reported once and the .txt name
        // never.
        const auto reported = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
        const std::string shown = c.shown.empty() ? "caf?.txt" : c.shown;
        // Code 123 with the invalid-name text and the full path in its shown spelling, then a
        // code-3 fail line with the shown name.
        EXPECT_EQ(reported("3|0|0|123|" + input + shown + "|" + invalidName), c.shown.empty() ? 0 : 1);
        EXPECT_EQ(reported("2|2|0|3|" + shown + "|fail"), c.shown.empty() ? 0 : 1);
    }
    // Refused names count neither as copied nor as faulty: the summary shows 2 and 0.
    EXPECT_EQ(lines.back(), End(2, 0));

    // Once only such names are left, they are reported all the same.
    f.sink->Clear();
    // The second run finds only the three refused .xml names and still counts and reports each.
    MakeStep()->Run();
    EXPECT_EQ(f.Lines()[1], Count(3));
    EXPECT_EQ(f.WithCode(123, 0).size(), 3u);
    EXPECT_EQ(f.WithCode(3).size(), 3u);
    EXPECT_THAT(StepFixture::Files(input), testing::UnorderedElementsAreArray(staying));
}

}  // namespace
