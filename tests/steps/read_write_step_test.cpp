// The read and write steps: their directory tests with codes and texts, the moves, the archive
// copy of the responses and free names in the response directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "abstract_step.h"
#include "platform/file_io.h"
#include "read_step.h"
#include "step_fixture.h"
#include "write_step.h"

namespace {

using namespace velnor::zelvik;
using velnor::common::Path;
using steptest::Invoice;
using steptest::StepFixture;
using testing::ElementsAre;
using testing::UnorderedElementsAre;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

struct DirectoryCase {
    std::string label;
    std::function<void(StepFixture&)> arrange;
    std::string line;  // the one message before the request's summary
};

// Runs the step through its entry; every case stops before any file is touched.
void ExpectRefused(const std::vector<DirectoryCase>& cases, bool write) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        StepFixture f;
        WriteFileBytes(f.invoices + "/a.xml", Invoice("invoice_v1.xml"));
        WriteFileBytes(f.work + "/responses/r.xml", Invoice("invoice_v1.xml"));
        c.arrange(f);
        if (write)
            f.engine->Write();
        else
            f.engine->Read();
        const std::string name = write ? "Auslesen" : "Einlesen";
        const std::string origin = write ? "8" : "0";
        EXPECT_THAT(f.Lines(), ElementsAre("1|2|" + origin + "|0||" + name + " gestartet", c.line,
                                           "3|2|" + origin + "|1||" + name +
                                               " abgeschlossen: 0 kopiert, 0 fehlerhafte Rechnungsdateien"));
        EXPECT_TRUE(testsupport::PathExists(f.invoices + "/a.xml") || c.label.find("invoice directory ") == 0);
        EXPECT_TRUE(testsupport::PathExists(f.work + "/responses/r.xml") || c.label == "responses missing");
    }
}

TEST(ReadStep, DirectoryTestsStopTheStepBeforeAnyFile) {
    const std::string invoiceDir = "3|2|0|6||Rechnungsverzeichnis nicht gesetzt";
    ExpectRefused(
        {
            {"invoice directory unset", [](StepFixture& f) { f.config->SetInputDir(Path()); }, invoiceDir},
            {"invoice directory missing",
             [](StepFixture& f) { std::filesystem::remove_all(f.invoices); }, invoiceDir},
            {"invoice directory is a file",
             [](StepFixture& f) {
                 std::filesystem::remove_all(f.invoices);
                 WriteFileBytes(f.invoices, "x");
             },
             invoiceDir},
            {"work/input missing", [](StepFixture& f) { std::filesystem::remove_all(f.work + "/input"); },
             "3|2|0|7||Basisverzeichnis ung\xc3\xbcltig"},
        },
        false);
}

TEST(WriteStep, DirectoryTestsStopTheStepBeforeAnyFile) {
    const std::string responseDir = "3|2|8|7||Basisverzeichnis nicht gesetzt";
    ExpectRefused(
        {
            {"responses missing", [](StepFixture& f) { std::filesystem::remove_all(f.work + "/responses"); },
             "3|2|8|23||Antwortverzeichnis ung\xc3\xbcltig"},
            {"response directory unset", [](StepFixture& f) { f.config->SetOutputDir(Path()); }, responseDir},
            {"response directory missing", [](StepFixture& f) { std::filesystem::remove_all(f.responses); },
             responseDir},
        },
        true);
}

TEST(StepDirectories, LengthTestsLetTheRootPassAsADriveRoot) {
    EXPECT_FALSE(DirectoryTextTooShort(Path("/"), 3));
    EXPECT_FALSE(DirectoryTextTooShort(Path("/"), 2));
    EXPECT_TRUE(DirectoryTextTooShort(Path(), 2));
    EXPECT_TRUE(DirectoryTextTooShort(Path("a", true), 3));  // "a/"
    EXPECT_FALSE(DirectoryTextTooShort(Path("ab", true), 3));
}

TEST(ReadStep, MovesEveryInvoiceIntoTheWorkTree) {
    StepFixture f;
    WriteFileBytes(f.invoices + "/a.xml", Invoice("invoice_v1.xml"));
    WriteFileBytes(f.invoices + "/b.xml", Invoice("invoice_v2.xml"));
    WriteFileBytes(f.invoices + "/notes.txt", "left alone");
    WriteFileBytes(f.work + "/input/a.xml", "an older file of that name");
    f.engine->Read();
    EXPECT_THAT(StepFixture::Files(f.invoices), ElementsAre("notes.txt"));
    EXPECT_THAT(StepFixture::Files(f.work + "/input"), ElementsAre("a.1.xml", "a.xml", "b.xml"));
    EXPECT_EQ(ReadFileBytes(f.work + "/input/a.1.xml"), Invoice("invoice_v1.xml"));
    EXPECT_EQ(ReadFileBytes(f.work + "/input/b.xml"), Invoice("invoice_v2.xml"));
    const auto lines = f.Lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "1|3|0|2||2 Dateien werden bearbeitet");
    EXPECT_THAT(std::vector<std::string>(lines.begin() + 2, lines.begin() + 4),
                UnorderedElementsAre("1|2|0|2|a.xml|Datei erfolgreich kopiert", "1|2|0|2|b.xml|Datei erfolgreich kopiert"));
    EXPECT_EQ(lines[4], "1|2|0|1||Einlesen abgeschlossen: 2 kopiert, 0 fehlerhafte Rechnungsdateien");
}

// A move is a rename, atomic by itself: the folders it changed are synced once per run, after
// the last move and before the end of the step is reported. (Folders and files the step creates,
// its dated error folder and the session log, have their own syncs when they are made.)
TEST(ReadStep, SyncsEachFolderOnceBeforeTheEndIsReported) {
    StepFixture f;
    for (const char* name : {"a.xml", "b.xml", "c.xml"}) WriteFileBytes(f.invoices + "/" + name, Invoice("invoice_v1.xml"));
    auto normal = [](const std::string& folder) {
        std::string text = std::filesystem::path(folder).lexically_normal().string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return text;
    };
    const std::string source = normal(f.invoices), target = normal(f.work + "/input");
    struct Sync {
        std::string folder;
        size_t linesBefore;
        size_t filesLeft;
    };
    std::vector<Sync> syncs;
    platform::SetDirectorySyncObserverForTesting([&](const std::string& folder) {
        const std::string name = normal(folder);
        if (name != source && name != target) return;
        syncs.push_back({name, f.Lines().size(), StepFixture::Files(f.invoices).size()});
    });
    f.engine->Read();
    platform::SetDirectorySyncObserverForTesting(nullptr);
    EXPECT_THAT(StepFixture::Files(f.work + "/input"), ElementsAre("a.xml", "b.xml", "c.xml"));
    const auto lines = f.Lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines.back(), "1|2|0|1||Einlesen abgeschlossen: 3 kopiert, 0 fehlerhafte Rechnungsdateien");
    std::vector<std::string> folders;
    for (const Sync& sync : syncs) {
        folders.push_back(sync.folder);
        EXPECT_EQ(sync.filesLeft, 0u) << sync.folder;                  // after the last move
        EXPECT_EQ(sync.linesBefore, lines.size() - 1) << sync.folder;  // before the end
    }
    EXPECT_THAT(folders, UnorderedElementsAre(source, target));
}

TEST(ReadStep, TextsFollowTheLanguageSelectedWhenTheStepIsMade) {
    StepFixture f;
    f.engine->SetLanguage("fr");
    ReadStep step(f.engine);
    EXPECT_NE(step.GetName(), "Einlesen");
    EXPECT_NE(step.GetName(), "");
    f.engine->SetLanguage("de");
    EXPECT_EQ(ReadStep(f.engine).GetName(), "Einlesen");
    EXPECT_EQ(WriteStep(f.engine).GetName(), "Auslesen");
    EXPECT_EQ(WriteStep(f.engine).GetOrigin(), moPWriter);
}

// A name whose hidden forms in the work tree (".zelvik-unrecorded." + name, the longest) would
// pass the system's 255 bytes, counted as the system spells the name ("ü" takes two), is refused
// as it arrives: reported as a name too long and moved into the error folder. One that cannot be
// moved there either stays in the invoice directory, reported.
TEST(ReadStep, NamesTooLongForTheWorkTreesHiddenNamesGoToTheErrorFolder) {
    struct Case {
        std::string label;
        size_t osBytes;  // of the whole name
        size_t umlauts;  // "ü" at its start
        bool taken;
    };
    const std::vector<Case> cases = {
        {"236 bytes", 236, 0, true},
        {"236 bytes with umlauts", 236, 100, true},
        {"237 bytes", 237, 0, false},
        {"237 bytes, 137 letters with umlauts", 237, 100, false},
        {"255 bytes", 255, 0, false},
    };
    struct Name {
        std::string os, shown;  // as the system spells it, as the program does
    };
    auto named = [](const Case& c, char letter) {
        Name name;
        for (size_t i = 0; i < c.umlauts; ++i) {
            name.os += "\xc3\xbc";
            name.shown += "\xfc";
        }
        const std::string rest = std::string(c.osBytes - 4 - 2 * c.umlauts, letter) + ".xml";
        return Name{name.os + rest, name.shown + rest};
    };
    StepFixture f;
    std::vector<Name> names;
    char letter = 'a';
    for (const Case& c : cases) {
        names.push_back(named(c, letter++));
        ASSERT_EQ(names.back().os.size(), c.osBytes);
        WriteFileBytes(f.invoices + "/" + names.back().os, Invoice("invoice_v1.xml"));
    }
    f.engine->Read();
    const auto lines = f.Lines();
    const auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
    const std::string tooLong = "The filename or extension is too long.\r\n";
    int refused = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        const Name& name = names[i];
        EXPECT_EQ(testsupport::PathExists(f.work + "/input/" + name.os), cases[i].taken);
        EXPECT_EQ(testsupport::PathExists(f.ErrorDir() + "/" + name.os), !cases[i].taken);
        EXPECT_FALSE(testsupport::PathExists(f.invoices + "/" + name.os));
        EXPECT_EQ(count("1|2|0|2|" + name.shown + "|Datei erfolgreich kopiert"), cases[i].taken ? 1 : 0);
        EXPECT_EQ(count("3|0|0|206|" + f.invoices + "/" + name.shown + "|" + tooLong), cases[i].taken ? 0 : 1);
        EXPECT_EQ(count("2|2|0|3|" + name.shown + "|Datei nicht kopiert"), cases[i].taken ? 0 : 1);
        if (!cases[i].taken) {
            EXPECT_EQ(ReadFileBytes(f.ErrorDir() + "/" + name.os), Invoice("invoice_v1.xml"));
            ++refused;
        }
    }
    EXPECT_EQ(lines.back(), "1|2|0|1||Einlesen abgeschlossen: 2 kopiert, " + std::to_string(refused) +
                                " fehlerhafte Rechnungsdateien");

    // The same 255-byte name again: the error folder holds it, and a free name derived from it
    // would be longer still. It stays where the practice put it, reported with its path.
    const Name& longest = names.back();
    WriteFileBytes(f.invoices + "/" + longest.os, Invoice("invoice_v2.xml"));
    f.sink->Clear();
    f.engine->Read();
    EXPECT_EQ(ReadFileBytes(f.invoices + "/" + longest.os), Invoice("invoice_v2.xml"));
    EXPECT_EQ(ReadFileBytes(f.ErrorDir() + "/" + longest.os), Invoice("invoice_v1.xml"));
    EXPECT_THAT(StepFixture::Files(f.work + "/input"), testing::SizeIs(2));
    const auto again = f.Lines();
    EXPECT_EQ(std::count(again.begin(), again.end(), "3|0|0|206|" + f.invoices + "/" + longest.shown + "|" + tooLong), 1);
    EXPECT_EQ(std::count(again.begin(), again.end(), "2|2|0|3|" + f.invoices + "/" + longest.shown + "|Datei nicht kopiert"), 1);
    EXPECT_EQ(again.back(), "1|2|0|1||Einlesen abgeschlossen: 0 kopiert, 0 fehlerhafte Rechnungsdateien");
}

class WriteStepTest : public testing::TestWithParam<bool> {};

TEST_P(WriteStepTest, ResponsesGoToTheResponseDirectoryWithADatedCopyWhenArchiving) {
    const bool archive = GetParam();
    StepFixture f;
    f.config->SetArchive(archive);
    WriteFileBytes(f.work + "/responses/r1.xml", Invoice("invoice_v1.xml"));
    WriteFileBytes(f.work + "/responses/r2.xml", Invoice("reminder_v1.xml"));
    WriteFileBytes(f.responses + "/r1.xml", "the practice's own file");
    f.engine->Write();
    EXPECT_THAT(StepFixture::Files(f.work + "/responses"), ElementsAre());
    EXPECT_THAT(StepFixture::Files(f.responses), ElementsAre("r1.1.xml", "r1.xml", "r2.xml"));
    EXPECT_EQ(ReadFileBytes(f.responses + "/r1.xml"), "the practice's own file");
    EXPECT_EQ(ReadFileBytes(f.responses + "/r1.1.xml"), Invoice("invoice_v1.xml"));
    const std::string archiveDir = f.work + "/responses-archive/" + f.engine->GetSession();
    if (archive) {
        EXPECT_THAT(StepFixture::Files(archiveDir), ElementsAre("r1.xml", "r2.xml"));
        EXPECT_EQ(ReadFileBytes(archiveDir + "/r2.xml"), Invoice("reminder_v1.xml"));
    } else {
        EXPECT_FALSE(testsupport::PathExists(f.work + "/responses-archive"));
    }
    // A copy and a move are each reported; only the moves count.
    EXPECT_EQ(f.WithCode(2).size(), archive ? 4u : 2u);
    EXPECT_EQ(f.Lines().back(), "1|2|8|1||Auslesen abgeschlossen: 2 kopiert, 0 fehlerhafte Rechnungsdateien");
}

INSTANTIATE_TEST_SUITE_P(Archiving, WriteStepTest, testing::Bool());

}  // namespace
