// The plain classes behind the details, configuration and info pages and the viewer: the nine
// views over a real folder tree (orders checked against Python's listing), the session-log reader
// over lines a Python script writes, the combo selection rules, and the trash checked with
// Python's configparser.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>

#include "platform/mcom/bstr.h"
#include "support/test_support.h"
#include "ui/core/details_views.h"
#include "ui/core/selection_rules.h"
#include "ui/core/session_log.h"
#include "ui/core/trash.h"

namespace {

using namespace zelvikui;
using testsupport::RunCommand;
using testsupport::ScopedEnv;
using testsupport::ShellQuote;
using testsupport::TempDir;
namespace fs = std::filesystem;

// Test helpers that carry strings between the narrow fixtures and the UTF-16 strings the models
// take and return, through the mcom conversion pair; N is the way back for W.
std::u16string W(const std::string& text) { return mcom::Utf16FromAnsi(text); }
std::string N(const std::u16string& text) { return mcom::AnsiFromUtf16(text); }

// Converts each model line in order, so a whole listing can be compared with one EXPECT_EQ against
// a vector of std::string.
std::vector<std::string> Narrow(const std::vector<std::u16string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(N(line));
    return out;
}

// Only the existence of the entry matters to the views, so one byte of content is enough.
void Touch(const std::string& path) { testsupport::WriteFileBytes(path, "x"); }

// Python's own listings of several folders in one run, in the order the directory search gives
// (names compared in upper case, then as they are): for each folder its files, its sub-folders
// and all its names.
struct Listing {
    // Each of the three lists comes from one tab-joined line that the script prints.
    std::vector<std::string> files, folders, all;
};
// Runs one python3 process for all folders, each passed as a quoted argument, and reads back three
// lines per folder in argument order, so listings[i] belongs to dirs[i]. The sort key (upper, as
// is) puts "a.xml" before "B.xml" ("A.XML" < "B.XML") and breaks ties between names that differ
// only in case by their raw bytes.
std::vector<Listing> PythonListings(const std::vector<std::string>& dirs) {
    const std::string script =
        "import os,sys\nfor d in sys.argv[1:]:\n    n=sorted(os.listdir(d),key=lambda x:(x.upper(),x))\n"
        "    print('\\t'.join(x for x in n if os.path.isfile(os.path.join(d,x))))\n"
        "    print('\\t'.join(x for x in n if os.path.isdir(os.path.join(d,x))))\n"
        "    print('\\t'.join(n))\n";
    std::string command = "python3 -c " + ShellQuote(script);
    for (const std::string& dir : dirs) command += " " + ShellQuote(dir);
    const auto result = RunCommand(command);
    // An empty line gives an empty vector, because getline fails at once on an empty stream; so a
    // folder with no sub-folders yields no names rather than one empty name.
    auto split = [](const std::string& line) {
        std::vector<std::string> names;
        std::istringstream in(line);
        for (std::string name; std::getline(in, name, '\t');) names.push_back(name);
        return names;
    };
    std::vector<Listing> listings;
    std::istringstream in(result.output);
    // Three getline calls per folder, in the order the script prints files, folders and all names.
    for (size_t i = 0; i < dirs.size(); ++i) {
        Listing listing;
        std::string line;
        std::getline(in, line);
        listing.files = split(line);
        std::getline(in, line);
        listing.folders = split(line);
        std::getline(in, line);
        listing.all = split(line);
        listings.push_back(listing);
    }
    return listings;
}

// Builds a fresh tree under a temporary root for every test; the day folders, the stray file
// beside them and the odd log names are what the view tests below depend on.
class Tree : public ::testing::Test {
protected:
    void SetUp() override {
        // One of the error day folders gets no file at all, which AnEmptyDayShowsOnlyTheWayBack
        // relies on; "responses/sub" is a folder that the responses view must leave out, since it
        // lists files only.
        for (const char* folder : {"in/sub", "work/archive/2026-12-13", "work/archive/2026-12-14",
                                   "work/archive/2026-12-15/nested", "work/err/2026-12-15", "work/err/2026-12-14",
                                   "work/responses/sub", "work/responses-archive/2026-12-15", "work/logs"})
            fs::create_directories(root_ / folder);
        // "c.txt" shows the input view takes every file, not only ".xml"; "stray.xml" lies in the
        // archive beside the days and must not appear in the days list; "nodot" and "two.dots.log"
        // test where the log name is cut.
        for (const char* file : {"in/a.xml", "in/b.xml", "in/c.txt", "work/archive/stray.xml",
                                 "work/archive/2026-12-15/r1.xml", "work/archive/2026-12-15/r2.xml",
                                 "work/err/2026-12-15/bad.xml", "work/responses/answer.xml",
                                 "work/responses-archive/2026-12-15/old.xml", "work/logs/2026-12-14.log",
                                 "work/logs/2026-12-15.log", "work/logs/nodot", "work/logs/two.dots.log"})
            Touch(root_ / file);
    }
    // The work folder is handed over with a trailing slash and the input folder without one, so
    // paths built from both forms are checked against Work(). The lambdas capture this and are
    // called whenever the model asks.
    ServerFolders Folders() {
        return {[this] { return W(root_ / "work/"); }, [this] { return W(root_ / "in"); }};
    }
    // Joins a relative part under the work folder, the same form in which the model reports full
    // paths.
    std::string Work(const std::string& rest) const { return root_ / ("work/" + rest); }
    TempDir root_;
};

TEST_F(Tree, EachViewListsWhatItShouldInItsOrder) {
    // Takes its argument by value, so the Python listing stays untouched; the day views are
    // expected in reverse of Python's ascending order, newest first.
    auto reversed = [](std::vector<std::string> v) {
        std::reverse(v.begin(), v.end());
        return v;
    };
    // Index order here is the order used below: 0 input, 1 archive, 2 errors, 3 responses, 4
    // response archive, 5 logs.
    const auto py = PythonListings({root_ / "in", Work("archive"), Work("err"), Work("responses"),
                                    Work("responses-archive"), Work("logs")});
    // The logs cut before their last dot, newest enumerated first.
    std::vector<std::string> logs;
    // "two.dots.log" becomes "two.dots" (cut at the last dot) and "nodot" stays whole.
    for (const std::string& name : py[5].all)
        logs.push_back(name.rfind('.') == std::string::npos ? name : name.substr(0, name.rfind('.')));
    // radio is the control id passed to Choose, view the view constant the model must then report.
    struct Case {
        int radio;
        int view;
        std::vector<std::string> expected;
    } cases[] = {
        {detailsid::kNotSent, view::kInput, py[0].files},
        {detailsid::kArchive, view::kArchiveDays, reversed(py[1].folders)},
        {detailsid::kRejected, view::kErrorDays, reversed(py[2].folders)},
        {detailsid::kResponses, view::kResponses, py[3].files},
        {detailsid::kResponseArchive, view::kResponseDays, reversed(py[4].folders)},
        {detailsid::kLogs, view::kLogs, reversed(logs)},
    };
    // One model serves all cases; each Choose replaces the previous view and its lines.
    DetailsModel model(Folders());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.radio);
        model.Choose(c.radio);
        EXPECT_EQ(model.View(), c.view);
        EXPECT_EQ(Narrow(model.Lines()), c.expected);
    }
    // Sanity of the fixture: the orders are not empty and hold what the table means.
    EXPECT_EQ(cases[1].expected.size(), 3u);
    // Three files in the input folder; "sub" is a folder and stays out. The archive line above
    // counts the three day folders, without "stray.xml".
    EXPECT_EQ(cases[0].expected.size(), 3u);
    EXPECT_NE(std::find(logs.begin(), logs.end(), "nodot"), logs.end());
    EXPECT_NE(std::find(logs.begin(), logs.end(), "two.dots"), logs.end());
}

// Folders made in a scrambled order, with the server's hidden work files among the entries: every
// view lists in the platform's order (days newest first, names ascending without regard to case,
// ".." first in a day) and leaves out every name that begins with ".".
TEST(DetailsOrder, ScrambledFoldersListSortedWithoutHiddenNames) {
    // Unlike the Tree fixture, the creation order here is scrambled, so a listing that only kept
    // directory order would fail.
    TempDir root;
    const std::string work = root / "work";
    for (const char* folder :
         {"archive/2026-12-09", "archive/2026-12-07", "archive/.zelvik-upload", "archive/2026-12-14",
          "archive/2026-12-03", "archive/2026-12-10", "err/2026-12-02", "err/.zelvik-moving", "err/2026-12-11",
          "responses-archive/2026-11-30", "responses-archive/2026-12-01", "responses", "logs"})
        fs::create_directories(fs::path(work) / folder);
    // The input folder sits beside "work", not inside it.
    fs::create_directories(root / "in");
    for (const char* file :
         {"in/m.xml", "in/B.xml", "in/.zelvik-b.xml.upload", "in/.zelvik-a.xml.moving", "in/a.xml", "in/Z.xml",
          "in/.hidden.xml", "in/c.XML", "archive/2026-12-09/x2.xml", "archive/2026-12-09/.zelvik-x1.xml.upload",
          "archive/2026-12-09/X1.xml", "archive/2026-12-09/a0.xml", "err/2026-12-11/z.xml",
          "err/2026-12-11/.zelvik-b.xml.moving", "err/2026-12-11/B.xml", "responses/r2.xml", "responses/.r1.xml",
          "responses/R1.xml", "logs/2026-12-09.log", "logs/2026-12-07.log", "logs/.zelvik.log",
          "logs/2026-12-14.log", "logs/2026-12-03.log"}) {
        // An "in/" prefix (rfind at 0 is a prefix test) goes under the root, everything else under
        // the work folder.
        const std::string path = std::string(file).rfind("in/", 0) == 0 ? root / file : work + "/" + file;
        Touch(path);
    }
    // The lambdas capture locals by reference; the model lives in the same scope, so they stay
    // valid for every call.
    DetailsModel model({[&] { return W(work); }, [&] { return W(root / "in"); }});
    struct Case {
        const char* name;
        int radio;
        const char* day;  // opened by a double click after the radio, or null
        std::vector<std::string> expected;
    };
    // The expected orders compare without case, e.g. "X1.xml" before "x2.xml" and "c.XML" before
    // "m.xml", while every name starting with "." is absent from every list.
    const Case cases[] = {
        {"not sent", detailsid::kNotSent, nullptr, {"a.xml", "B.xml", "c.XML", "m.xml", "Z.xml"}},
        {"archive days", detailsid::kArchive, nullptr,
         {"2026-12-14", "2026-12-10", "2026-12-09", "2026-12-07", "2026-12-03"}},
        {"archive day", detailsid::kArchive, "2026-12-09", {"..", "a0.xml", "X1.xml", "x2.xml"}},
        {"error days", detailsid::kRejected, nullptr, {"2026-12-11", "2026-12-02"}},
        {"error day", detailsid::kRejected, "2026-12-11", {"..", "B.xml", "z.xml"}},
        {"responses", detailsid::kResponses, nullptr, {"R1.xml", "r2.xml"}},
        {"response days", detailsid::kResponseArchive, nullptr, {"2026-12-01", "2026-11-30"}},
        {"logs", detailsid::kLogs, nullptr, {"2026-12-14", "2026-12-09", "2026-12-07", "2026-12-03"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model.Choose(c.radio);
        // The day is looked up by name because its row depends on the sort; ASSERT stops this case
        // when the day is not listed.
        if (c.day != nullptr) {
            const auto days = Narrow(model.Lines());
            const auto at = std::find(days.begin(), days.end(), c.day);
            ASSERT_NE(at, days.end());
            // The row passed is the day's index in the listed lines.
            model.DoubleClick(static_cast<int>(at - days.begin()));
        }
        EXPECT_EQ(Narrow(model.Lines()), c.expected);
    }
}

TEST_F(Tree, DayFoldersOpenListDotDotAndLeadBack) {
    DetailsModel model(Folders());
    model.Choose(detailsid::kArchive);
    const auto days = Narrow(model.Lines());
    // row stays valid after going back, since the days list is rebuilt in the same order (checked
    // at the end).
    const int row = static_cast<int>(std::find(days.begin(), days.end(), "2026-12-15") - days.begin());
    // Opening a day gives no viewer request; it only switches to the day view.
    EXPECT_FALSE(model.DoubleClick(row).has_value());
    EXPECT_EQ(model.View(), view::kArchiveDay);
    EXPECT_EQ(N(model.Folder()), "2026-12-15");
    // The day holds r1.xml, r2.xml and the folder "nested", all expected as entries.
    std::vector<std::string> day = PythonListings({Work("archive/2026-12-15")})[0].all;
    day.push_back("..");  // Python leaves out "." and ".."; the day lists ".." too
    std::vector<std::string> shown = Narrow(model.Lines());
    // Compared as sorted sets: the order inside a day is checked in DetailsOrder.
    std::sort(day.begin(), day.end());
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, day);

    // A file opens the viewer with the day's log; a sub-folder is just an entry.
    const auto lines = Narrow(model.Lines());
    const int file = static_cast<int>(std::find(lines.begin(), lines.end(), "r1.xml") - lines.begin());
    // The request pairs the file's full path with the day's folder name as the log, so the viewer
    // can show that day's session log.
    std::optional<ViewerRequest> request = model.DoubleClick(file);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(N(request->file), Work("archive/2026-12-15/r1.xml"));
    EXPECT_EQ(N(request->log), "2026-12-15");
    // In a day the delete path is the full path of the row's file.
    EXPECT_EQ(N(*model.DeletePath(file)), Work("archive/2026-12-15/r1.xml"));

    // ".." still yields a path joined to the day; the double click on it returns to the days list
    // without a request.
    const int back = static_cast<int>(std::find(lines.begin(), lines.end(), "..") - lines.begin());
    EXPECT_EQ(N(*model.DeletePath(back)), Work("archive/2026-12-15/.."));  // refused by the recycle bin
    EXPECT_FALSE(model.DoubleClick(back).has_value());
    EXPECT_EQ(model.View(), view::kArchiveDays);
    // The restored list equals the one read before the day was opened, so the delete on the old
    // row that follows still refers to the same day folder.
    EXPECT_EQ(Narrow(model.Lines()), days);
    // In the days list, the delete takes the whole day's folder.
    EXPECT_EQ(N(*model.DeletePath(row)), Work("archive/2026-12-15"));
}

TEST_F(Tree, AnEmptyDayShowsOnlyTheWayBack) {
    DetailsModel model(Folders());
    model.Choose(detailsid::kRejected);
    const auto days = Narrow(model.Lines());
    const int row = static_cast<int>(std::find(days.begin(), days.end(), "2026-12-14") - days.begin());
    // The result is ignored; opening a day returns no request anyway.
    model.DoubleClick(row);
    EXPECT_EQ(model.View(), view::kErrorDay);
    EXPECT_EQ(Narrow(model.Lines()), std::vector<std::string>{".."});
}

TEST_F(Tree, DoubleClickAndDeleteByView) {
    DetailsModel model(Folders());
    // Nothing listed yet: nothing happens.
    EXPECT_FALSE(model.DoubleClick(0).has_value());
    EXPECT_FALSE(model.DeletePath(0).has_value());

    model.Choose(detailsid::kNotSent);
    const auto files = Narrow(model.Lines());
    auto request = model.DoubleClick(0);
    ASSERT_TRUE(request);
    EXPECT_EQ(N(request->file), root_ / ("in/" + files[0]));
    // Files of the input view carry no log name.
    EXPECT_TRUE(request->log.empty());
    EXPECT_EQ(N(*model.DeletePath(0)), root_ / ("in/" + files[0]));
    // Rows below zero or past the end give no request.
    EXPECT_FALSE(model.DoubleClick(-1).has_value());
    EXPECT_FALSE(model.DoubleClick(99).has_value());

    // Responses before any folder or log was opened: no log.
    model.Choose(detailsid::kResponses);
    request = model.DoubleClick(0);
    ASSERT_TRUE(request);
    EXPECT_EQ(N(request->file), Work("responses/answer.xml"));
    EXPECT_TRUE(request->log.empty());
    // Responses can be opened but not deleted.
    EXPECT_FALSE(model.DeletePath(0).has_value());

    // The logs: the viewer with the log alone; the delete appends ".log" also to a name without a dot.
    model.Choose(detailsid::kLogs);
    const auto logs = Narrow(model.Lines());
    // "nodot" has no dot, so its shown name equals its file name.
    const int nodot = static_cast<int>(std::find(logs.begin(), logs.end(), "nodot") - logs.begin());
    request = model.DoubleClick(nodot);
    ASSERT_TRUE(request);
    // A log row opens the viewer with the log alone and an empty file path.
    EXPECT_TRUE(request->file.empty());
    EXPECT_EQ(N(request->log), "nodot");
    // ".log" is appended even though the shown name had no dot cut off.
    EXPECT_EQ(N(*model.DeletePath(nodot)), Work("logs/nodot.log"));

    // The responses then take the log opened last.
    model.Choose(detailsid::kResponses);
    // The model keeps the last log opened across Choose calls and hands it to later response
    // requests.
    EXPECT_EQ(N(model.DoubleClick(0)->log), "nodot");

    // The response archive: opened and left, never deleted from.
    model.Choose(detailsid::kResponseArchive);
    // Neither the days of the response archive nor the rows inside a day give a delete path.
    EXPECT_FALSE(model.DeletePath(0).has_value());
    model.DoubleClick(0);
    EXPECT_EQ(model.View(), view::kResponseDay);
    // Every row of the opened day, ".." included, is refused.
    for (int row = 0; row < static_cast<int>(model.Lines().size()); ++row) EXPECT_FALSE(model.DeletePath(row));

    // The error days delete as the archive does.
    model.Choose(detailsid::kRejected);
    // The error days build their delete path like the archive days: the work folder, "err/" and
    // the day name.
    EXPECT_EQ(N(*model.DeletePath(0)), Work("err/" + N(model.Lines()[0])));

    // A removed line goes, the others stay.
    model.Choose(detailsid::kNotSent);
    // A copy, so the comparison below is against the lines as they were before the removal.
    const auto before = model.Lines();
    // Removing row 1 shifts the later rows up by one, so old row 2 becomes row 1.
    model.RemoveLine(1);
    ASSERT_EQ(model.Lines().size(), before.size() - 1);
    EXPECT_EQ(model.Lines()[0], before[0]);
    EXPECT_EQ(model.Lines()[1], before[2]);
}

TEST_F(Tree, AMissingFolderListsNothingAndAFailingServerReadChangesNothing) {
    bool fail = false;
    // The work folder points at a path that is never created; both readers throw once fail is set.
    DetailsModel model({[&]() -> std::u16string {
                            if (fail) throw std::runtime_error("server gone");
                            return W(root_ / "nowhere");
                        },
                        [&]() -> std::u16string {
                            if (fail) throw std::runtime_error("server gone");
                            return W(root_ / "in");
                        }});
    // A missing folder is not an error: the view switches and lists nothing.
    model.Choose(detailsid::kArchive);
    EXPECT_EQ(model.View(), view::kArchiveDays);
    EXPECT_TRUE(model.Lines().empty());
    model.Choose(detailsid::kNotSent);
    const auto listed = model.Lines();
    fail = true;
    // The server read fails before the model changes state, so the view and its lines stay as they
    // were.
    EXPECT_ANY_THROW(model.Choose(detailsid::kLogs));
    EXPECT_EQ(model.View(), view::kInput);
    EXPECT_EQ(model.Lines(), listed);
    // Opening an input file reads the input folder again, so the failure reaches DoubleClick as
    // well.
    EXPECT_ANY_THROW(model.DoubleClick(0));
}

// ---- Session log ----

class SessionLog : public ::testing::Test {
protected:
    // tz_ is built before SetUp runs, so tzset here picks up TZ=UTC and the times below format as
    // UTC.
    void SetUp() override { tzset(); }
    // The environment is restored first and tzset called after it; the other order would leave the
    // process on UTC for later tests.
    void TearDown() override {
        tz_.reset();
        tzset();
    }
    // Held in a unique_ptr so TearDown can restore TZ before calling tzset, ahead of the fixture's
    // own destruction.
    std::unique_ptr<ScopedEnv> tz_ = std::make_unique<ScopedEnv>("TZ", std::string("UTC"));
    TempDir dir_;
};

TEST_F(SessionLog, WordTablesGiveQuestionMarksOutsideThem) {
    EXPECT_EQ(OriginName(0), u"READ");
    EXPECT_EQ(OriginName(8), u"WRIT");
    EXPECT_EQ(OriginName(9), u"????");
    EXPECT_EQ(OriginName(-1), u"????");
    EXPECT_EQ(MsgClassName(3), u"COUN");
    EXPECT_EQ(MsgClassName(4), u"????");
    EXPECT_EQ(LevelName(4), u"FATALER FEHLER");
    EXPECT_EQ(LevelName(5), u"????");
}

TEST_F(SessionLog, LinesAsAPythonWriterPutsThem) {
    // 3723 seconds after 1970 is 01:02:03 UTC.
    const std::string path = dir_ / "2026-12-15.log";
    // The writer ends lines with CRLF and encodes cp1252, as the reader must expect. The comments
    // mark rows that must be skipped: the header, an empty file name, an empty field, an empty
    // text, only six fields and a time that does not fit 64 bits.
    const std::string script = R"PY(
import sys
rows = [
  "Zelvik session log",                                   # header: no separator
  "3723|1|2|0|2|a.xml|gelesen",
  "3723|3|2|1|5|b.xml|Schema verletzt: a|b|c",            # '|' in the text stays in it
  "3723|1|2|0|0||Einlesen gestartet",                     # no file name: skipped
  "3723|1||0|2|a.xml|empty class",                        # empty field: skipped
  "3723|1|2|0|2|a.xml|",                                  # empty text: skipped
  "3723|1|2|0|2|a.xml",                                   # six fields: skipped
  "99999999999999999999|1|2|0|2|a.xml|time beyond 64 bits",   # skipped
  "3723|7|9|12|2|a.xml|outside the tables",
  " 3723x|1|2|0|2|c.xml|atoi reads the digits",
  "3723|1|2|0|2|a.xml|" + "t" * (1023 - len("3723|1|2|0|2|a.xml|")),  # exactly 1023: shown whole
  "3723|1|2|0|2|a.xml|" + "u" * 600,                      # longer than 511: shown whole
  "3723|1|2|0|2|a.xml|" + "v" * 1500,                     # longer than the server writes: shown cut
  "3723|1|2|0|2|a.xml|after the long lines",
]
with open(sys.argv[1], "w", newline="\r\n", encoding="cp1252") as f:
    for r in rows:
        f.write(r + "\n")
)PY";
    // Without the file every expectation below would fail for the wrong reason, so a failed writer
    // stops the test.
    ASSERT_EQ(RunCommand("python3 -c " + ShellQuote(script) + " " + ShellQuote(path)).exitCode, 0);
    // The prefix is 19 characters, so the 't' row is exactly 1023 long with 1004 't'; the 'v' row
    // is cut to the same 1023, leaving 1004 'v'.
    const std::string prefix = "3723|1|2|0|2|a.xml|";
    // Traced from the first row "3723|1|2|0|2": field two 1 gives the level INFO, field three 2
    // the class MODU, field four 0 the origin READ, and the time 3723 gives 01:02:03; field five
    // does not appear in the line.
    const std::vector<std::string> expected = {
        "01:02:03 READ MODU INFO a.xml: gelesen",
        "01:02:03 CHEC MODU FEHLER b.xml: Schema verletzt: a|b|c",
        "01:02:03 ???? ???? ???? a.xml: outside the tables",
        "01:02:03 READ MODU INFO c.xml: atoi reads the digits",
        "01:02:03 READ MODU INFO a.xml: " + std::string(1023 - prefix.size(), 't'),
        "01:02:03 READ MODU INFO a.xml: " + std::string(600, 'u'),
        "01:02:03 READ MODU INFO a.xml: " + std::string(1023 - prefix.size(), 'v'),
        "01:02:03 READ MODU INFO a.xml: after the long lines",
    };
    // An empty filter keeps every line.
    EXPECT_EQ(Narrow(ReadSessionLog(path, u"")), expected);
    // A file filter keeps the lines of that file only (the name after the last separator).
    EXPECT_EQ(Narrow(ReadSessionLog(path, u"C:\\in\\b.xml")),
              std::vector<std::string>{"01:02:03 CHEC MODU FEHLER b.xml: Schema verletzt: a|b|c"});
    EXPECT_EQ(Narrow(ReadSessionLog(path, u"/work/err/2026-12-15/c.xml")),
              std::vector<std::string>{"01:02:03 READ MODU INFO c.xml: atoi reads the digits"});
    // Upper case does not match "b.xml", and the result is empty.
    EXPECT_TRUE(ReadSessionLog(path, u"B.XML").empty());  // case-sensitive
}

TEST_F(SessionLog, LastLineWithoutLineEndLatin1AndMissingLog) {
    const std::string path = dir_ / "x.log";
    // Two records, the second without a line end; the bytes above 0x7F in the name and text are
    // read as single-byte characters, with the expected code points given below.
    testsupport::WriteFileBytes(path, "0|1|0|4|3|k\xE4se.xml|gr\xFC\x9C\r\n60|1|0|4|3|k.xml|no line end");
    const auto lines = ReadSessionLog(path, u"");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], u"00:00:00 SEND SYST INFO k\u00E4se.xml: gr\u00FC\u0153");
    // Time 60 gives 00:01:00; the final record is read although no CRLF ends it.
    EXPECT_EQ(lines[1], u"00:01:00 SEND SYST INFO k.xml: no line end");
    // A missing file and an empty path both yield an empty list rather than an error.
    EXPECT_TRUE(ReadSessionLog(dir_ / "missing.log", u"").empty());
    EXPECT_TRUE(ReadSessionLog("", u"").empty());
    // The logs path is the same whether the work folder ends with a slash or not.
    EXPECT_EQ(N(SessionLogPath(u"/w/", u"2026-12-15")), "/w/logs/2026-12-15.log");
    EXPECT_EQ(N(SessionLogPath(u"/w", u"2026-12-15")), "/w/logs/2026-12-15.log");
}

// ---- Selection rules ----

TEST(SelectionRules, TrustCentersAndLogins) {
    const std::vector<std::u16string> centers = {u"Zentrum Nord", u"zentrum S\u00FCd", u"Ost"};
    struct Case {
        std::u16string stored;
        int center;
    } centerCases[] = {{u"Zentrum Nord", 0}, {u"ZENTRUM S\u00DCD", 1}, {u"zentrum", 0}, {u"West", -1}, {u"", -1}};
    for (const Case& c : centerCases) EXPECT_EQ(SelectTrustCenter(centers, c.stored), c.center) << N(c.stored);

    const std::vector<std::u16string> logins = {u"anna (Praxis)", u"anna.muster (Praxis Muster)", u"bert", u"anna.muster"};
    const Case loginCases[] = {
        {u"ANNA.MUSTER", 3},                 // equal to an entry (case-insensitive)
        {u"anna", 0},                        // no blank: the first that begins with "anna "
        {u"anna.muster (alt)", 1},           // with a blank: the first that begins with the part before it
        {u"bert (neu)", 2},                  // the part before the blank
        {u"carl", -1},
        {u"", -1},
    };
    // center holds the expected login index here; the Case type is reused.
    for (const Case& c : loginCases) EXPECT_EQ(SelectLogin(logins, c.stored), c.center) << N(c.stored);
}

// ---- Trash ----

class Trash : public ::testing::Test {
protected:
    TempDir home_;
    TempDir data_;
    // HOME points at a temporary folder and XDG_DATA_HOME is unset, so the home trash is expected
    // under HOME/.local/share/Trash.
    ScopedEnv homeEnv_{"HOME", home_.path()};
    ScopedEnv dataEnv_{"XDG_DATA_HOME", std::nullopt};

    // Python's configparser reads an info file: the decoded path and the date.
    std::pair<std::string, std::string> ParseInfo(const std::string& infoPath) {
        // configparser fails on a malformed file, strptime raises on a date not in the form
        // %Y-%m-%dT%H:%M:%S, and either gives a nonzero exit code that the EXPECT below reports.
        // optionxform=str keeps key case; unquote decodes the percent-encoded Path.
        const std::string script =
            "import configparser,sys,urllib.parse,datetime\n"
            "c=configparser.ConfigParser(interpolation=None)\nc.optionxform=str\nc.read(sys.argv[1])\n"
            "s=c['Trash Info']\nd=s['DeletionDate']\ndatetime.datetime.strptime(d,'%Y-%m-%dT%H:%M:%S')\n"
            "print(urllib.parse.unquote(s['Path']))\nprint(d)\n";
        const auto result = RunCommand("python3 -c " + ShellQuote(script) + " " + ShellQuote(infoPath));
        EXPECT_EQ(result.exitCode, 0);
        std::istringstream in(result.output);
        std::string path, date;
        std::getline(in, path);
        std::getline(in, date);
        return {path, date};
    }
};

TEST_F(Trash, AFileAndAWholeFolderLandInAFreshHomeTrash) {
    // The trash must not exist yet, so MoveToTrash has to create it.
    const std::string trash = home_ / ".local/share/Trash";
    ASSERT_FALSE(fs::exists(trash));
    fs::create_directories(home_ / "work/archive/2026-12-15");
    // The blank and the '%' in the name only round-trip through unquote if the info file encodes
    // them.
    const std::string file = home_ / "work/r chnung 100%.xml";
    testsupport::WriteFileBytes(file, "invoice");
    testsupport::WriteFileBytes(home_ / "work/archive/2026-12-15/a.xml", "a");

    std::string error;
    ASSERT_TRUE(MoveToTrash(file, &error)) << error;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(testsupport::ReadFileBytes(trash + "/files/r chnung 100%.xml"), "invoice");
    auto [path, date] = ParseInfo(trash + "/info/r chnung 100%.xml.trashinfo");
    EXPECT_EQ(path, file);
    // 19 characters is the length of "YYYY-MM-DDTHH:MM:SS", with no zone or fraction.
    EXPECT_EQ(date.size(), 19u);
    // The created trash folder is expected to be readable, writable and searchable by the owner
    // alone.
    EXPECT_EQ(fs::status(trash).permissions() & fs::perms::all, fs::perms::owner_all);

    // A folder moves whole, with its contents, and its info file is named after the folder's base
    // name.
    ASSERT_TRUE(MoveToTrash(home_ / "work/archive/2026-12-15", &error)) << error;
    EXPECT_FALSE(fs::exists(home_ / "work/archive/2026-12-15"));
    EXPECT_EQ(testsupport::ReadFileBytes(trash + "/files/2026-12-15/a.xml"), "a");
    EXPECT_EQ(ParseInfo(trash + "/info/2026-12-15.trashinfo").first, home_ / "work/archive/2026-12-15");
}

TEST_F(Trash, ASecondEntryOfTheSameNameGetsItsOwn) {
    const std::string trash = home_ / ".local/share/Trash";
    for (const char* content : {"first", "second"}) {
        testsupport::WriteFileBytes(home_ / "a.xml", content);
        // The error output is optional; these calls pass none.
        ASSERT_TRUE(MoveToTrash(home_ / "a.xml"));
    }
    // The first entry keeps its name and the second gets ".2", with a matching info file.
    EXPECT_EQ(testsupport::ReadFileBytes(trash + "/files/a.xml"), "first");
    EXPECT_EQ(testsupport::ReadFileBytes(trash + "/files/a.xml.2"), "second");
    EXPECT_EQ(ParseInfo(trash + "/info/a.xml.2.trashinfo").first, home_ / "a.xml");
}

TEST_F(Trash, MissingEntriesAndDotNamesMoveNothing) {
    // A missing file, an empty path and a path ending in ".." are all refused, and "d" stays in
    // place.
    EXPECT_FALSE(MoveToTrash(home_ / "missing.xml"));
    EXPECT_FALSE(MoveToTrash(""));
    fs::create_directories(home_ / "d");
    EXPECT_FALSE(MoveToTrash(home_ / "d/.."));
    EXPECT_TRUE(fs::exists(home_ / "d"));
    // No info entry is left behind for what did not move.
    const std::string info = home_ / ".local/share/Trash/info";
    // The info folder may not exist at all; if it does, it must hold nothing.
    if (fs::exists(info)) {
        EXPECT_TRUE(fs::is_empty(info));
    }
}

TEST_F(Trash, AnEntryTheUserMayNotMoveStaysAndLeavesNoInfo) {
    // As an unprivileged user: a file in a folder it cannot write.
    fs::create_directories(home_ / "locked");
    testsupport::WriteFileBytes(home_ / "locked/a.xml", "keep");
    fs::create_directories(home_ / "nobody");
    // Needs a process allowed to chown: the "nobody" folder goes to uid and gid 65534, while
    // "locked" stays with the test's user at mode 755, readable and searchable but not writable
    // for the other uid.
    ASSERT_EQ(RunCommand("chown 65534:65534 " + ShellQuote(home_ / "nobody") + " && chmod 755 " +
                         ShellQuote(home_.path()) + " " + ShellQuote(home_ / "locked"))
                  .exitCode,
              0);
    // setpriv runs the trash tool as that uid with no supplementary groups and HOME set to its own
    // folder, so its trash lands there.
    const std::string command = "HOME=" + ShellQuote(home_ / "nobody") +
                                " setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                ShellQuote(testsupport::BinaryPath("tests/ui/ui_trash_tool")) + " " +
                                ShellQuote(home_ / "locked/a.xml");
    const auto result = RunCommand(command);
    // The tool fails, the file keeps its content, and the info folder it created stays empty.
    EXPECT_NE(result.exitCode, 0);
    EXPECT_EQ(testsupport::ReadFileBytes(home_ / "locked/a.xml"), "keep");
    EXPECT_TRUE(fs::is_empty(home_ / "nobody/.local/share/Trash/info"));
    // The same user moves its own file.
    testsupport::WriteFileBytes(home_ / "nobody/own.xml", "own");
    // Owning both the file and its folder, the same uid can move it.
    RunCommand("chown 65534:65534 " + ShellQuote(home_ / "nobody/own.xml"));
    const auto own = RunCommand("HOME=" + ShellQuote(home_ / "nobody") +
                                " setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                ShellQuote(testsupport::BinaryPath("tests/ui/ui_trash_tool")) + " " +
                                ShellQuote(home_ / "nobody/own.xml"));
    // The own file reaches that uid's home trash with its content.
    EXPECT_EQ(own.exitCode, 0);
    EXPECT_EQ(testsupport::ReadFileBytes(home_ / "nobody/.local/share/Trash/files/own.xml"), "own");
}

}  // namespace
