// Moves cut off by a process that ended half-way: every state such a move can leave is finished
// or undone by the next run, so that each file ends in exactly one folder and nothing is lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "interrupted_moves.h"
#include "step_fixture.h"
#include "step_work_object.h"

namespace {

using namespace velnor::zelvik;
using velnor::common::Path;
using steptest::Invoice;
using steptest::StepFixture;
using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

using Folder = std::map<std::string, std::string>;  // file name -> bytes

Folder Contents(const std::string& folder) {
    Folder contents;
    for (const std::string& name : StepFixture::Files(folder, true)) contents[name] = ReadFileBytes(folder + "/" + name);
    return contents;
}

void Fill(const std::string& folder, const Folder& files) {
    std::filesystem::create_directories(folder);
    for (const auto& [name, bytes] : files) WriteFileBytes(folder + "/" + name, bytes);
}

TEST(InterruptedMoves, EveryStateACutOffMoveLeavesIsFinishedOrUndone) {
    const std::string tag = "1f-2a-3";
    const std::string part = PartFileName(tag);
    const std::string moving = MovingFileName(tag, "a.xml");
    struct Case {
        const char* label;
        Folder source, target, error;
        Folder expectedSource, expectedTarget, expectedError;
        int restored;
    };
    const std::vector<Case> cases = {
        {"cut off while the new file was written",
         {{"a.xml", "old"}}, {{part, "ne"}}, {},
         {{"a.xml", "old"}}, {}, {}, 0},
        {"cut off after the input stepped aside",
         {{moving, "old"}}, {{part, "new"}}, {},
         {{"a.xml", "old"}}, {}, {}, 1},
        {"a new file of the same name arrived meanwhile",
         {{moving, "old"}, {"a.xml", "newer input"}}, {{part, "new"}}, {},
         {{"a.xml", "newer input"}, {"a.1.xml", "old"}}, {}, {}, 1},
        {"cut off after the new file got its name",
         {{moving, "old"}}, {{"a.xml", "new"}}, {},
         {}, {{"a.xml", "new"}}, {}, 0},
        {"a move into the error folder, cut off after the input stepped aside",
         {{moving, "old"}}, {}, {{part, "new"}},
         {{"a.xml", "old"}}, {}, {}, 1},
        {"another step's part in the shared error folder stays",
         {{"b.xml", "b"}}, {}, {{PartFileName("9-9-9"), "other"}},
         {{"b.xml", "b"}}, {}, {{PartFileName("9-9-9"), "other"}}, 0},
        {"other hidden files are no business of the moves",
         {{".hidden.xml", "x"}}, {{".zelvik-notes", "y"}}, {},
         {{".hidden.xml", "x"}}, {{".zelvik-notes", "y"}}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::TempDir root;
        const std::string source = root / "source", target = root / "target", error = root / "err";
        Fill(source, c.source);
        Fill(target, c.target);
        Fill(error, c.error);
        const int restored = RecoverInterruptedMoves(Path(source + "/", true), {Path(target + "/", true), Path(error + "/", true)},
                                                     {Path(target + "/", true)});
        EXPECT_EQ(restored, c.restored);
        EXPECT_EQ(Contents(source), c.expectedSource);
        EXPECT_EQ(Contents(target), c.expectedTarget);
        EXPECT_EQ(Contents(error), c.expectedError);
    }
}

TEST(InterruptedMoves, ReservedNamesAreNoInvoices) {
    EXPECT_TRUE(IsReservedFileName(".zelvik-sending.a.xml"));
    EXPECT_TRUE(IsReservedFileName(MovingFileName("t", "a.xml")));
    EXPECT_FALSE(IsReservedFileName("a.xml"));
    EXPECT_FALSE(IsReservedFileName(".zelvik"));
    EXPECT_EQ(NameOfSendingFile(SendingFileName("a b.xml")), "a b.xml");
    EXPECT_EQ(NameOfSendingFile("a.xml"), "");
    EXPECT_NE(NewMoveTag(), NewMoveTag());
}

// The read step finds what a run cut off during its copy from the invoice folder left behind and
// takes each invoice on exactly once; hidden names never enter its queue.
TEST(InterruptedMoves, TheNextStepRunTidiesUpBeforeItCollects) {
    StepFixture f;
    const std::string invoice = Invoice("invoice_v1.xml");
    // a.xml: the copy was complete, only the old file was left. b.xml: the copy never got its name.
    WriteFileBytes(f.invoices + "/" + MovingFileName("1-1-1", "a.xml"), invoice);
    WriteFileBytes(f.work + "/input/a.xml", invoice);
    WriteFileBytes(f.invoices + "/" + MovingFileName("1-1-2", "b.xml"), invoice);
    WriteFileBytes(f.work + "/input/" + PartFileName("1-1-2"), invoice.substr(0, 10));
    f.engine->Read();
    EXPECT_THAT(StepFixture::Files(f.invoices, true), IsEmpty());
    EXPECT_THAT(StepFixture::Files(f.work + "/input", true), ElementsAre("a.xml", "b.xml"));
    EXPECT_EQ(ReadFileBytes(f.work + "/input/b.xml"), invoice);
    EXPECT_THAT(StepFixture::Files(f.ErrorDir(), true), IsEmpty());
}

// A move cut off after its input stepped aside, with its part in a dated folder (the error folder)
// or in an undated one (the read step's target), found by a run of the same day or of a later one:
// the invoice always comes back and goes on, and no hidden file is left anywhere.
TEST(InterruptedMoves, ACutOffMoveIsUndoneWhateverDayTheNextRunIsOn) {
    struct Case {
        const char* label;
        bool dated;
        bool laterDay;
    };
    const std::vector<Case> cases = {
        {"undated target, same day", false, false},
        {"undated target, a later day", false, true},
        {"dated target, same day", true, false},
        {"dated target, a later day", true, true},
    };
    const std::string invoice = Invoice("invoice_v1.xml");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        StepFixture f;
        f.engine->Read();  // the session of today
        const std::string today = f.ErrorDir();
        const std::string dated = c.laterDay ? f.work + "/err/2020-01-31" : today;
        const std::string partFolder = c.dated ? dated : f.work + "/input";
        std::filesystem::create_directories(partFolder);
        WriteFileBytes(f.invoices + "/" + MovingFileName("1-1-7", "a.xml"), invoice);
        WriteFileBytes(partFolder + "/" + PartFileName("1-1-7"), invoice);
        f.sink->Clear();
        f.engine->Read();
        EXPECT_THAT(StepFixture::Files(f.invoices, true), IsEmpty());
        EXPECT_THAT(StepFixture::Files(f.work + "/input", true), ElementsAre("a.xml"));
        EXPECT_EQ(ReadFileBytes(f.work + "/input/a.xml"), invoice);
        EXPECT_EQ(StepFixture::Files(partFolder, true), c.dated ? std::vector<std::string>{} : std::vector<std::string>{"a.xml"});
        EXPECT_THAT(StepFixture::Files(today, true), IsEmpty());
    }
}

// The dated folders of every day are searched for the part of a cut-off move.
TEST(InterruptedMoves, PartsInDatedFoldersOfEarlierDaysAreFound) {
    testsupport::TempDir root;
    const std::string source = root / "source", target = root / "archive/2026-01-02", err = root / "err/2026-01-02";
    const std::string moving = MovingFileName("5-5-5", "a.xml");
    Fill(source, {{moving, "old"}});
    Fill(root / "archive/2025-12-31", {{PartFileName("5-5-5"), "new"}});
    Fill(target, {});
    Fill(err, {});
    const std::vector<Path> roots = {Path(root / "err/", true), Path(root / "archive/", true)};
    const int restored = RecoverInterruptedMoves(Path(source + "/", true), {Path(target + "/", true), Path(err + "/", true)},
                                                 {Path(target + "/", true)}, roots);
    EXPECT_EQ(restored, 1);
    EXPECT_EQ(Contents(source), (Folder{{"a.xml", "old"}}));
    EXPECT_THAT(Contents(root / "archive/2025-12-31"), IsEmpty());
}

}  // namespace
