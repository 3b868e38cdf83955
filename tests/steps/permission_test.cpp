// Read-only folders, as an unprivileged user (root may write anywhere): the steps stop with their
// directory messages before any file, and a move into a folder that refuses it keeps the input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "abstract_step.h"
#include "step_fixture.h"
#include "step_work_object.h"
#include "zk-client_config.h"

namespace {

using namespace velnor::zelvik;
using steptest::Invoice;
using steptest::StepFixture;
using testing::Contains;
using testing::ElementsAre;
using testsupport::WriteFileBytes;

// Keeps only the owner's read and search bits, so the folder can still be listed and entered, but
// no file can be created, renamed or removed in it.
void ReadOnly(const std::string& folder) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
}

TEST(StepPermissions, ReadOnlyFoldersStopTheStepsBeforeAnyFile) {
    // Root passes permission checks anyway, so as root the test reruns itself unprivileged and
    // passes only if that rerun exits with 0.
    if (testsupport::RunsAsRoot()) {
        EXPECT_EQ(testsupport::RerunUnprivileged(), 0);
        return;
    }
    struct Case {
        std::string label;
        std::string folder;  // below the fixture's root
        std::function<void(Zelvik&)> run;
        // The log line the step must write for this folder; outside the work case it must be the
        // middle line of exactly three.
        std::string line;
    };
    const std::vector<Case> cases = {
        {"invoice directory", "invoices", [](Zelvik& e) { e.Read(); }, "3|2|0|6||Rechnungsverzeichnis nicht gesetzt"},
        {"work/input for reading", "work/input", [](Zelvik& e) { e.Read(); }, "3|2|0|7||Basisverzeichnis ung\xc3\xbcltig"},
        {"work/input for checking", "work/input", [](Zelvik& e) { e.Validate(); },
         "3|2|1|7||Basisverzeichnis nicht gesetzt"},
        {"work/output", "work/output", [](Zelvik& e) { e.Transform(); }, "3|2|2|7||Basisverzeichnis nicht gesetzt"},
        {"work/responses", "work/responses", [](Zelvik& e) { e.Write(); }, "3|2|8|23||Antwortverzeichnis ung\xc3\xbcltig"},
        {"response directory", "responses", [](Zelvik& e) { e.Write(); }, "3|2|8|7||Basisverzeichnis nicht gesetzt"},
        {"work directory", "work", [](Zelvik& e) { e.Read(); }, "3|2|0|7||Basisverzeichnis ung\xc3\xbcltig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        StepFixture f;
        // An a.xml in each folder the steps read from lets the closing loop prove that no step
        // touched a file before it stopped.
        for (const std::string& folder : {f.invoices, f.work + "/input", f.work + "/valid", f.work + "/responses"})
            WriteFileBytes(folder + "/a.xml", Invoice("invoice_v1.xml"));
        // Only one folder per case loses its write bits, so the expected line names that folder
        // alone.
        ReadOnly(f.root / c.folder);
        c.run(*f.engine);
        const auto lines = f.Lines();
        // When the work folder itself refuses writes, only two lines come: the directory message
        // and a closing summary with zero counts.
        if (c.folder == "work") {
            EXPECT_THAT(lines, ElementsAre(c.line, testing::HasSubstr("abgeschlossen: 0 kopiert, 0 fehlerhafte")));
        } else {
            ASSERT_EQ(lines.size(), 3u);
            EXPECT_EQ(lines[1], c.line);
        }
        for (const std::string& folder : {f.invoices, f.work + "/input", f.work + "/valid", f.work + "/responses"})
            EXPECT_TRUE(testsupport::PathExists(folder + "/a.xml")) << folder;
    }
}

// A step whose Handle does nothing, so the work object has an owner whose "fail" text and copied
// count the test can check.
class PlainStep : public AbstractStep {
public:
    explicit PlainStep(std::shared_ptr<Zelvik> engine) : AbstractStep(std::move(engine), moPReader, "Plain", "ok", "fail") {}
    void Handle(const std::shared_ptr<StepWorkObject>&) override {}
};

TEST(StepPermissions, MoveIntoAFolderThatRefusesItKeepsTheInput) {
    if (testsupport::RunsAsRoot()) {
        EXPECT_EQ(testsupport::RerunUnprivileged(), 0);
        return;
    }
    StepFixture f;
    WriteFileBytes(f.work + "/input/a.xml", Invoice("invoice_v1.xml"));
    ReadOnly(f.work + "/valid");
    velnor::common::Path input(f.work + "/input/"), target(f.work + "/valid/");
    input.SetFileName("a.xml");
    target.SetFileName("a.xml");
    auto step = std::make_shared<PlainStep>(f.engine);
    // Both passes, one with the text unchanged ("renamed") and one with it changed ("written"),
    // must end in the same error and keep the input.
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "written" : "renamed");
        f.sink->Clear();
        auto workObject = std::make_shared<StepWorkObject>(f.engine, step, input, target);
        ASSERT_TRUE(workObject->Init());
        if (changed) workObject->SetText(workObject->GetText() + "\n");
        workObject->MoveToTarget();
        EXPECT_EQ(testsupport::ReadFileBytes(f.work + "/input/a.xml"), Invoice("invoice_v1.xml"));
        // System error 5 on the input path, then the step's own "fail" line for a.xml.
        EXPECT_THAT(f.Lines(), ElementsAre("3|0|0|5|" + f.work + "/input/a.xml|" + FormatSystemError(5),
                                           "2|2|0|3|a.xml|fail"));
    }
    // Neither failed move may count as copied.
    EXPECT_EQ(step->GetCopiedCount(), 0);
}

}  // namespace
