// The desktop program's plain classes, without a display.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/mcom/mcom.h"
#include "platform/ui_language.h"
#include "support/test_support.h"
#include "tests/mcom/contract_fakes.h"
#include "ui/core/activity_monitor.h"
#include "ui/core/com_error.h"
#include "ui/core/event_sink.h"
#include "ui/core/layout.h"
#include "ui/core/main_actions.h"
#include "ui/core/message_line.h"
#include "ui/core/progress_model.h"
#include "ui/core/server.h"
#include "ui/core/single_instance.h"
#include "ui/core/string_table.h"

namespace {

using namespace zelvikui;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// ---- String tables and the interface language ----

TEST(StringTable, TextsInBothLanguagesByteForByte) {
    // Each row holds one string id with the German and French text expected for it, compared as
    // whole UTF-16 strings, so every accented character, every "%s" and every CR LF must match
    // exactly.
    struct Row {
        int id;
        std::u16string german, french;
    };
    const Row rows[] = {
        {110, u"Zelvik Dorvan", u"Zelvik Dorvan"},
        {111, u"\u00DCbersicht", u"Aper\u00E7u"},
        {116, u"Beenden", u"Terminer"},
        {117, u"Bei Fragen wenden Sie sich bitte an Ihr TrustCenter",
         u"Pour toute question merci de contacter votre TrustCenter"},
        {119, u"Sind Sie sicher, dass Sie Rechnungen ans '%s' \u00FCbermitteln wollen?",
         u"Voulez vous vraiment envoyer des factures \u00E0 '%s'?"},
        {122, u"\u00DCberpr\u00FCfen", u"V\u00E9rifier"},
        {125, u"Abbrechen", u"Interrompre"},
        {140, u"Arzt:\r\n", u"M\u00E9decin:\r\n"},
        {143, u"\r\nRechnung-Nr: ", u"\r\nNum\u00E9ro de facture: "},
        {145, u"Unbekanntes Dateiformat", u"Format de fichier inconu"},
        {148, u"WARNUNG", u"ATTENTION"},
        {150, u"FATALER FEHLER", u"ERREUR FATALE"},
        {206, u"Auslesen", u"D\u00E9placer"},
        {207, u"Rechnungsantworten empfangen f\u00FCr folgende ZSR-Nummer:",
         u"Recevoir r\u00E9ponses pour les RCC suivants:"},
        {208, u"AutoOne", u"AutoOne"},
    };
    // Each id is read three ways: with the language flag false, with it true, and from the plain
    // table at the id moved by kFrenchOffset. The last two must give the same French text.
    for (const Row& row : rows) {
        EXPECT_EQ(LoadStringFor(row.id, false), row.german) << row.id;
        EXPECT_EQ(LoadStringFor(row.id, true), row.french) << row.id;
        EXPECT_EQ(LoadPlainString(row.id + kFrenchOffset), row.french) << row.id;
    }
}

// Ids 101 and 106 have an entry only in the plain table. Ids with no entry, including zero,
// negative ids and ids past the table, read as an empty string rather than failing.
TEST(StringTable, ClassNamesHaveNoFrenchIdAndGapsAreEmpty) {
    EXPECT_EQ(LoadPlainString(101), u"ZELVIKUI");
    EXPECT_EQ(LoadPlainString(106), u"ZELVIKPRGRS");
    for (int missing : {2101, 2108, 109, 154, 156, 200, 209, 2109, 0, -1, 4000})
        EXPECT_EQ(LoadPlainString(missing), u"") << missing;
}

// A null member of a row means that variable is unset. french is whether the row must select the
// French interface.
TEST(StringTable, LanguageFromTheEnvironmentAtEveryCall) {
    struct Row {
        const char* language;
        const char* lcAll;
        const char* lang;
        bool french;
    };
    // The rows show the order: a non-empty LANGUAGE wins, then LC_ALL, then LANG, and empty values
    // count as unset. Only the first entry of a colon list decides ("fr:de" is French, "de_CH:fr"
    // is not). "C" in LANGUAGE hides a French LANG. "FR" counts but "fra" does not, so only the
    // two letters fr, in any case, select French.
    const Row rows[] = {
        {"fr_CH.UTF-8", nullptr, nullptr, true}, {nullptr, "fr_BE", "de_CH", true},
        {nullptr, nullptr, "fr_CA.UTF-8", true}, {"fr:de", nullptr, nullptr, true},
        {"", "", "fr_FR@euro", true},            {"de_CH:fr", nullptr, nullptr, false},
        {nullptr, nullptr, "it_CH", false},      {nullptr, nullptr, nullptr, false},
        {"C", nullptr, "fr_FR", false},          {"fra", nullptr, nullptr, false},
        {"FR", nullptr, nullptr, true},
    };
    // LC_MESSAGES stays unset for the whole test, so a value from the machine running it cannot
    // decide any row.
    ScopedEnv messages("LC_MESSAGES", std::nullopt);
    for (const Row& row : rows) {
        // Each ScopedEnv restores its variable at the end of the iteration, so no row sees the
        // variables of the row before it.
        ScopedEnv language("LANGUAGE", row.language ? std::optional<std::string>(row.language) : std::nullopt);
        ScopedEnv all("LC_ALL", row.lcAll ? std::optional<std::string>(row.lcAll) : std::nullopt);
        ScopedEnv lang("LANG", row.lang ? std::optional<std::string>(row.lang) : std::nullopt);
        // The variables change between calls with nothing reset, so this passes only if
        // UserUiLanguage reads the environment on every call rather than keeping an earlier
        // answer.
        EXPECT_EQ(platform::UserUiLanguage() == platform::UiLanguage::kFrench, row.french)
            << (row.language ? row.language : "-") << " " << (row.lcAll ? row.lcAll : "-") << " "
            << (row.lang ? row.lang : "-");
        // LoadLocalizedString follows the same environment: sid::kWrite switches between
        // "Auslesen" and "Déplacer" with the row.
        EXPECT_EQ(LoadLocalizedString(sid::kWrite), row.french ? u"D\u00E9placer" : u"Auslesen");
        // Never localised: the title.
        EXPECT_EQ(LoadPlainString(sid::kTitle), u"Zelvik Dorvan");
    }
}

// ---- Message list lines ----

TEST(MessageLine, LinesFollowClassAndLevelRules) {
    // The loaders fix the language, so FormatListLine's output does not depend on the environment
    // set by the test before.
    const StringLoader german = [](int id) { return LoadStringFor(id, false); };
    const StringLoader french = [](int id) { return LoadStringFor(id, true); };
    struct Row {
        int32_t level, mclass, code;
        std::u16string file;
        std::optional<std::u16string> line;
        bool inFrench = false;
    };
    // The rows trace the rules. Class 0 is prefixed "SYSTEM" and class 1 "ASAS". Other classes
    // have no prefix, only the level word. A file name is followed by ": ". Level 5 has no level
    // word. Class 1 below warning and class 3 give no line. Class-2 info events with codes below 2
    // stand unindented at the margin; all other lines are indented by four blanks.
    const Row rows[] = {
        {2, 0, 5, u"a.xml", u"    SYSTEM WARNUNG: a.xml: T"},
        {1, 2, 0, u"", u"T"},
        {1, 2, 1, u"", u"T"},
        {1, 2, 2, u"a.xml", u"    a.xml: T"},
        {1, 2, -1, u"", u"T"},               // signed: below 2
        {2, 2, 0, u"", u"    WARNUNG: T"},   // only info starts stand at the margin
        {0, 1, 0, u"", std::nullopt},
        {1, 1, 0, u"", std::nullopt},
        {2, 1, 0, u"", u"    ASAS WARNUNG: T"},
        {3, 1, 0, u"x", u"    ASAS FEHLER: x: T"},
        {4, 0, 0, u"", u"    SYSTEM FATALER FEHLER: T"},
        {3, 3, 7, u"a.xml", std::nullopt},
        {1, 3, 0, u"", std::nullopt},
        {3, 7, 0, u"b.xml", u"    FEHLER: b.xml: T"},
        {5, 0, 0, u"", u"    SYSTEM T"},
        {0, 2, 3, u"", u"    T"},
        {3, 0, 0, u"f.xml", u"    SYSTEM ERREUR: f.xml: T", true},
        {2, 1, 0, u"", u"    ASAS ATTENTION: T", true},
    };
    for (const Row& row : rows) {
        std::optional<ListLine> got = FormatListLine(row.level, row.mclass, row.code, row.file, u"T",
                                                     row.inFrench ? french : german);
        // Presence is asserted before the dereference below, so a missing line never touches an
        // empty optional. The message names the failing level, class and code.
        ASSERT_EQ(got.has_value(), row.line.has_value()) << row.level << "/" << row.mclass << "/" << row.code;
        if (!got) continue;
        EXPECT_EQ(got->text, *row.line);
        // The file name passes unchanged into the line's filename field, empty or not.
        EXPECT_EQ(got->filename, row.file);
    }
}

// ---- Activity monitor ----

struct MonitorFixture {
    // Declared before monitor, sink and calls exist when the monitor is built with references to
    // them, and they outlive it at destruction. calls records each enable flag passed to the
    // callback, in order.
    mcom::Object<ZelvikEventsHandler> sink;
    std::vector<bool> calls;
    ActivityMonitor monitor{sink, [this](bool enable) { calls.push_back(enable); }};
};

// With nothing awaited, a class-2 step start (code 0) disables the buttons and a step end (code 1)
// enables them. File events, class-3 counts, code -1 and other classes make no call.
TEST(ActivityMonitor, IdleFollowsEveryStepStartAndEnd) {
    MonitorFixture f;
    f.sink.zkEvent(1, 2, 0, 0, u"", u"start");
    f.sink.zkEvent(1, 2, 0, 2, u"a", u"file");
    f.sink.zkEvent(1, 3, 0, 0, u"", u"count");
    f.sink.zkEvent(1, 2, 0, 1, u"", u"end");
    f.sink.zkEvent(1, 2, 1, -1, u"", u"negative code: unsigned, not a start");
    f.sink.zkEvent(1, 0, 1, 0, u"", u"not a step");
    EXPECT_EQ(f.calls, (std::vector<bool>{false, true}));
}

// While the send step's end is awaited, every start and end of origins 0 to 2 is ignored, and so
// is the send start at origin 4. Only the class-2 end at origin 4 enables the buttons and clears
// Awaited.
TEST(ActivityMonitor, AutoWaitsForTheSendStepEndOnly) {
    MonitorFixture f;
    f.monitor.Await(moPSender);
    for (int origin : {0, 1, 2}) {
        f.sink.zkEvent(1, 2, origin, 0, u"", u"start");
        f.sink.zkEvent(1, 2, origin, 1, u"", u"end");
    }
    f.sink.zkEvent(1, 2, 4, 0, u"", u"send start");
    f.sink.zkEvent(1, 0, 4, 1, u"", u"not module class");
    EXPECT_TRUE(f.calls.empty());
    f.sink.zkEvent(1, 2, 4, 1, u"", u"send end");
    EXPECT_EQ(f.calls, (std::vector<bool>{true}));
    EXPECT_EQ(f.monitor.Awaited(), ActivityMonitor::kNone);
    // Idle again afterwards.
    f.sink.zkEvent(1, 2, 8, 0, u"", u"write start");
    EXPECT_EQ(f.calls, (std::vector<bool>{true, false}));
}

// An Auto pass that another client cancels: the buttons come back at the end of the step that
// reported "Bearbeitung abgebrochen" (class 2, code 5), or at the send step's end when no running
// step reported it, never earlier; afterwards the monitor follows every step start and end again.
TEST(ActivityMonitor, AutoCancelledByAnotherClientGivesTheButtonsBack) {
    // The buttons come back no earlier than the first marked event and are back at the kBack one.
    enum Mark { kNoMark, kMayBeBack, kBack };
    // An event is level, class, origin and code as given to zkEvent. A code of 5 at level 2 in
    // class 2 is the "Bearbeitung abgebrochen" report.
    struct Event {
        int32_t level, mclass, origin, code;
        Mark mark = kNoMark;
    };
    using Events = std::vector<Event>;
    // A whole step at the origin: start, a count of 2, two file events and the end.
    const auto step = [](int32_t origin) {
        return Events{{1, 2, origin, 0}, {1, 3, origin, 2}, {1, 2, origin, 2}, {1, 2, origin, 2}, {1, 2, origin, 1}};
    };
    const auto join = [](std::initializer_list<Events> parts) {
        Events all;
        for (const Events& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // Steps cut off before their end: a start, a count and some file events, with no end.
    const Events readStarted = {{1, 2, 0, 0}, {1, 3, 0, 300}, {1, 2, 0, 2}, {1, 2, 0, 2}};
    const Events checkStarted = {{1, 2, 1, 0}, {1, 3, 1, 300}, {1, 2, 1, 2}};
    const Events sendStarted = {{1, 2, 4, 0}, {1, 3, 4, 2}, {1, 2, 4, 2}};
    const Events earlierSteps = join({step(0), step(1), step(2)});
    struct Case {
        const char* name;
        Events events;
    };
    // kBack falls on the end of the step that reported the cancel, or on the send end when the
    // report came from origin 4. In the download case either the origin-7 end or the send end may
    // give the buttons back. The last two cases end without any origin-4 event, so the cancelled
    // step's own end must do it.
    const Case cases[] = {
        {"in the read step", join({readStarted, {{2, 2, 0, 5}, {1, 2, 0, 1, kBack}, {2, 2, 4, 5}, {1, 2, 4, 1}}})},
        {"in the check step",
         join({step(0), checkStarted, {{2, 2, 1, 5}, {1, 2, 1, 1, kBack}, {2, 2, 4, 5}, {1, 2, 4, 1}}})},
        {"in the read step's last file", join({step(0), {{2, 2, 4, 5}, {1, 2, 4, 1, kBack}}})},
        {"between the check and the anonymise step", join({step(0), step(1), {{2, 2, 4, 5}, {1, 2, 4, 1, kBack}}})},
        {"in the send step's file loop", join({earlierSteps, sendStarted, {{2, 2, 4, 5}, {1, 2, 4, 1, kBack}}})},
        {"in the response download",
         join({earlierSteps, sendStarted, {{1, 2, 7, 0}, {1, 3, 7, 2}, {1, 2, 7, 2}, {2, 2, 7, 5}},
               {{1, 2, 7, 1, kMayBeBack}, {1, 2, 4, 1, kBack}}})},
        {"in the send step after the download", join({earlierSteps, sendStarted, {{1, 2, 4, 1, kBack}}})},
        // A server that reports nothing of the send step once a step was cancelled.
        {"in the read step, no send step events", join({readStarted, {{2, 2, 0, 5}, {1, 2, 0, 1, kBack}}})},
        {"in the check step, no send step events",
         join({step(0), checkStarted, {{2, 2, 1, 5}, {1, 2, 1, 1, kBack}}})},
    };
    // One case; a failed assertion ends only its own case.
    auto run = [](const Case& c) {
        // A fresh fixture per case keeps one case's awaited state and calls out of the next.
        MonitorFixture f;
        f.monitor.Await(moPSender);
        bool mayBeBack = false;
        for (size_t i = 0; i < c.events.size(); ++i) {
            const Event& e = c.events[i];
            f.sink.zkEvent(e.level, e.mclass, e.origin, e.code, u"", u"event");
            // Once a marked event has passed, mayBeBack stays true. Before that, a recorded
            // disable is allowed, but any enable fails the case.
            mayBeBack = mayBeBack || e.mark != kNoMark;
            if (!mayBeBack) {
                ASSERT_EQ(std::count(f.calls.begin(), f.calls.end(), true), 0) << "back early, at event " << i;
            } else if (e.mark == kBack) {
                // At a kBack event the latest call must be an enable. A later disable would show
                // the buttons taken away again.
                ASSERT_TRUE(!f.calls.empty() && f.calls.back()) << "not back at the step end, event " << i;
            }
        }
        // Checked after the loop as well, in case no event of the case carried kBack.
        ASSERT_TRUE(!f.calls.empty() && f.calls.back()) << "not back at the pass's end";
        EXPECT_EQ(f.monitor.Awaited(), ActivityMonitor::kNone);
        // Idle afterwards: the next step start disables, its end enables.
        f.sink.zkEvent(1, 2, 0, 0, u"", u"read start");
        EXPECT_FALSE(f.calls.back());
        f.sink.zkEvent(1, 2, 0, 1, u"", u"read end");
        EXPECT_TRUE(f.calls.back());
    };
    for (const Case& c : cases) {
        // The case name appears in every failure inside run.
        SCOPED_TRACE(c.name);
        run(c);
    }
}

// ---- Progress model ----

TEST(ProgressModel, AutoRunFillsTheSegmentsInTurn) {
    // A step start and a count ask for an erasing repaint, a counted file or a step end asks to
    // keep the picture, and an event that changes nothing asks for none.
    ProgressModel m;
    EXPECT_EQ(m.OnEvent(1, 2, 0, 0, u""), Repaint::kErase);
    EXPECT_EQ(m.OnEvent(1, 3, 0, 3, u""), Repaint::kErase);
    EXPECT_EQ(m.Total(0), 3);
    EXPECT_EQ(m.OnEvent(1, 2, 0, 2, u"a.xml"), Repaint::kKeep);
    // A second event for a.xml, here a warning with code 5, does not count the file again.
    EXPECT_EQ(m.OnEvent(2, 2, 0, 5, u"a.xml"), Repaint::kNone);  // same file counts once
    EXPECT_EQ(m.OnEvent(1, 2, 0, 2, u"b.xml"), Repaint::kKeep);
    EXPECT_EQ(m.Done(0), 2);
    // The step's end sets the segment to 1 of 1: full, whatever count and files came before.
    EXPECT_EQ(m.OnEvent(1, 2, 0, 1, u""), Repaint::kKeep);
    EXPECT_EQ(m.Done(0), 1);
    EXPECT_EQ(m.Total(0), 1);
    // The check step's first file equals the read step's last: not counted.
    m.OnEvent(1, 2, 1, 0, u"");
    m.OnEvent(1, 3, 1, 2, u"");
    // b.xml was the read step's last file, so its event at the check step adds nothing: Done(1)
    // stays 0.
    m.OnEvent(1, 2, 1, 2, u"b.xml");
    EXPECT_EQ(m.Done(1), 0);
    m.OnEvent(1, 2, 1, 2, u"c.xml");
    m.OnEvent(1, 2, 1, 2, u"d.xml");
    // Three new files against a count of 2 leave Done(1) at 2, since done is capped at the total.
    m.OnEvent(1, 2, 1, 2, u"e.xml");  // more files than announced: done stops at total
    EXPECT_EQ(m.Done(1), 2);
    // Stage is the running step's segment, here 1 for origin 1.
    EXPECT_EQ(m.Stage(), 1);
}

TEST(ProgressModel, ErrorsMarkTheRunningStep) {
    ProgressModel m;
    // A level-3 event before any step marks segment 0 red.
    m.OnEvent(3, 0, 7, 0, u"");  // before any step: segment 0
    EXPECT_TRUE(m.Error(0));
    m.OnEvent(1, 2, 0, 0, u"");  // the read step's start clears it
    EXPECT_FALSE(m.Error(0));
    m.OnEvent(1, 2, 2, 0, u"");
    // The class-1 error comes from origin 3 but marks segment 2, the running anonymise step, not a
    // segment taken from its origin.
    m.OnEvent(5, 1, 3, 0, u"");  // encryption error while anonymising
    EXPECT_TRUE(m.Error(2));
    EXPECT_FALSE(m.Error(0));
    // Debug messages change nothing, whatever they carry.
    ProgressModel before = m;
    for (int mclass = 0; mclass < 4; ++mclass) m.OnEvent(0, mclass, 2, 0, u"z.xml");
    for (int s = 0; s < kSegments; ++s) {
        EXPECT_EQ(m.Done(s), before.Done(s));
        EXPECT_EQ(m.Total(s), before.Total(s));
        EXPECT_EQ(m.Error(s), before.Error(s));
    }
    // A count of an earlier segment clears the later ones.
    m.OnEvent(1, 2, 4, 0, u"");
    m.OnEvent(3, 2, 4, 2, u"s.xml");
    EXPECT_TRUE(m.Error(3));
    // A count for origin 1 resets every later segment: segment 3 loses its error and total,
    // segment 2 its error, and segment 1 gets a total of 4.
    m.OnEvent(1, 3, 1, 4, u"");
    EXPECT_FALSE(m.Error(3));
    EXPECT_FALSE(m.Error(2));
    EXPECT_EQ(m.Total(3), 0);
    EXPECT_EQ(m.Total(1), 4);
}

TEST(ProgressModel, PaintPlanForWidths) {
    ProgressModel m;
    m.OnEvent(1, 2, 0, 0, u"");
    m.OnEvent(1, 2, 0, 1, u"");           // segment 0 full
    m.OnEvent(1, 2, 1, 0, u"");
    m.OnEvent(1, 3, 1, 3, u"");
    m.OnEvent(1, 2, 1, 2, u"a.xml");      // segment 1: 1 of 3
    m.OnEvent(3, 2, 1, 2, u"b.xml");      // 2 of 3, red
    // A count of 0 leaves segment 2 without a fill, and the plan never divides by its total.
    m.OnEvent(1, 3, 2, 0, u"");           // count 0: empty, never divided by

    // For 98 pixels each segment is 20 wide. Segment 0 is full, 0 to 20. Segment 1 ends at 20 +
    // 2*20/3 = 33, while 2/3*20 in integers would give 0.
    PaintPlan plan = m.Plan(98, 8);       // w = 20
    ASSERT_EQ(plan.fills.size(), 2u);
    EXPECT_EQ(plan.fills[0].left, 0);
    EXPECT_EQ(plan.fills[0].right, 20);
    EXPECT_FALSE(plan.fills[0].red);
    EXPECT_EQ(plan.fills[1].left, 20);
    EXPECT_EQ(plan.fills[1].right, 20 + 2 * 20 / 3);  // the product before the division
    EXPECT_EQ(plan.fills[1].bottom, 8);
    EXPECT_TRUE(plan.fills[1].red);
    // Each separator has a shadow line at the segment edge (20, 40, 60, 80) and a white line one
    // pixel to its left.
    EXPECT_EQ(plan.whiteLines, (std::vector<int>{19, 39, 59, 79}));
    EXPECT_EQ(plan.shadowLines, (std::vector<int>{20, 40, 60, 80}));

    // Narrower than 3 pixels: only the separators.
    PaintPlan narrow = m.Plan(2, 8);
    EXPECT_TRUE(narrow.fills.empty());
    EXPECT_EQ(narrow.shadowLines, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(narrow.whiteLines, (std::vector<int>{-1, -1, -1, -1}));
}

// With 3 files of 2,000,000,000 the fill's right edge stays at 0, the segment's left, rather than
// a wrapped value.
TEST(ProgressModel, HugeCountsDoNotOverflowThePlan) {
    ProgressModel m;
    m.OnEvent(1, 2, 0, 0, u"");
    m.OnEvent(1, 3, 0, 2000000000, u"");
    for (int i = 0; i < 3; ++i) m.OnEvent(1, 2, 0, 2, std::u16string(1, static_cast<char16_t>(u'a' + i)));
    PaintPlan plan = m.Plan(5000, 8);
    ASSERT_EQ(plan.fills.size(), 1u);
    EXPECT_EQ(plan.fills[0].right, 0);
}

// ---- Layouts ----

TEST(Layout, MainWindowAndPageForSizes) {
    struct Row {
        int w, h;
        Rect tab, dvlog, help, quit;
    };
    // The rows follow these rules: the tab is inset 7 on each side and 42 from the top, so its
    // height is h - 80. The buttons sit at y = h - 31. Help starts 13 past the log button, and
    // quit ends 7 from the right edge. Sizes are not clamped, so a 20 by 30 window gives negative
    // widths and heights.
    const Row rows[] = {
        {600, 420, {7, 42, 586, 340}, {7, 389, 105, 24}, {125, 389, 105, 24}, {488, 389, 105, 24}},
        {1000, 700, {7, 42, 986, 620}, {7, 669, 185, 24}, {205, 669, 185, 24}, {808, 669, 185, 24}},
        {20, 30, {7, 42, 6, -50}, {7, -1, -10, 24}, {10, -1, -10, 24}, {23, -1, -10, 24}},  // f truncates to 0
    };
    for (const Row& row : rows) {
        std::vector<Placement> got = MainWindowLayout(row.w, row.h);
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].rect, row.tab) << row.w;
        EXPECT_EQ(got[1].rect, row.dvlog) << row.w;
        EXPECT_EQ(got[2].rect, row.help) << row.w;
        EXPECT_EQ(got[3].rect, row.quit) << row.w;
    }
    // For f = 114 the buttons are 104 wide, in rows 34 apart. Cancel and Write share the right
    // column at 466. The 10-high bar and the list follow below.
    std::vector<Placement> page = MainPageLayout(596, 394);  // f = 114
    // An absent id yields an empty Rect, so a missing control fails its comparison instead of
    // reading past the vector.
    auto find = [&](int id) {
        for (const Placement& p : page)
            if (p.id == id) return p.rect;
        return Rect{};
    };
    EXPECT_EQ(find(pageid::kAuto), (Rect{10, 10, 104, 24}));
    EXPECT_EQ(find(pageid::kCancel), (Rect{466, 10, 104, 24}));
    EXPECT_EQ(find(pageid::kRead), (Rect{10, 44, 104, 24}));
    EXPECT_EQ(find(pageid::kWrite), (Rect{466, 44, 104, 24}));
    EXPECT_EQ(find(pageid::kProgress), (Rect{10, 74, 560, 10}));
    EXPECT_EQ(find(pageid::kList), (Rect{10, 94, 560, 214}));
}

// ---- Error texts ----

TEST(ComError, SystemTextsAndFallbacks) {
    struct Row {
        uint32_t hr;
        std::string text;
    };
    // Codes from 0x80040201 on read "IDispatch error #n", with n the code minus 0x80040200:
    // 0x8004FFFF gives 65023. 0x80040200 itself and codes without a text fall back to "Unknown
    // error" with eight upper-case hex digits.
    const Row rows[] = {
        {0x80004005u, "Unspecified error"},
        {0x80004003u, "Invalid pointer"},
        {0x80070005u, "Access is denied."},       // Windows error with its system text, no CR LF
        {0x800700AAu, "The requested resource is in use."},
        {0x800706BAu, "The RPC server is unavailable."},
        {0x80040154u, "Class not registered"},
        {0x80040201u, "IDispatch error #1"},
        {0x80040202u, "IDispatch error #2"},
        {0x8004FFFFu, "IDispatch error #65023"},
        {0x80040200u, "Unknown error 0x80040200"},
        {0x80070FFFu, "Unknown error 0x80070FFF"},
        {0x8ABCDEF0u, "Unknown error 0x8ABCDEF0"},
    };
    for (const Row& row : rows) EXPECT_EQ(HresultText(static_cast<mcom::HRESULT>(row.hr)), row.text);
}

class FailingZelvik : public fakes::Zelvik {
public:
    // The Win32 error 1722 is wrapped as an HRESULT, and its system text is checked below.
    mcom::HRESULT get_dvLog(mcom::BSTR*) override { return mcom::HresultFromWin32(1722); }
    mcom::HRESULT Auto() override { return mcom::E_FAIL; }
};

TEST(Server, WrappersThrowOnFailureAndTakeSFalseAsEmpty) {
    // A Server built without an object throws ComError with E_POINTER on every wrapped call, not a
    // null dereference.
    Server none;
    try {
        none.TrustCenter();
        FAIL() << "no error for a missing server";
    } catch (const ComError& error) {
        EXPECT_EQ(error.Result(), mcom::E_POINTER);
        EXPECT_STREQ(error.what(), "Invalid pointer");
    }
    mcom::Ptr<mcom::Object<fakes::Zelvik>> fake;
    ASSERT_EQ(mcom::MakeObject<fakes::Zelvik>(&fake), mcom::S_OK);
    Server server(mcom::Ptr<IZelvik>(static_cast<IZelvik*>(fake.Get())));
    // The fake answers S_FALSE for an unset value, and the wrapper turns that into an empty string
    // rather than an error.
    EXPECT_EQ(server.Esr(), u"");  // S_FALSE
    fake->text["esr"] = u"69";
    EXPECT_EQ(server.Esr(), u"69");
    mcom::Ptr<mcom::Object<FailingZelvik>> failing;
    ASSERT_EQ(mcom::MakeObject<FailingZelvik>(&failing), mcom::S_OK);
    Server broken(mcom::Ptr<IZelvik>(static_cast<IZelvik*>(failing.Get())));
    try {
        broken.DvLog();
        FAIL() << "no error for a failing call";
    } catch (const ComError& error) {
        EXPECT_EQ(error.Result(), mcom::HresultFromWin32(1722));
        EXPECT_STREQ(error.what(), "The RPC server is unavailable.");
    }
    EXPECT_THROW(broken.Auto(), ComError);
    // Read keeps the fake's successful default, so only the overridden calls throw.
    EXPECT_NO_THROW(broken.Read());
}

// ---- Button decisions ----

TEST(MainActions, HelpTextAndTheDropvaultLogAddress) {
    // The phone number is appended only from four characters on: "123" is dropped and "1234"
    // shown.
    EXPECT_EQ(HelpText(u"H", std::nullopt), u"H");
    EXPECT_EQ(HelpText(u"H", u"123"), u"H");
    EXPECT_EQ(HelpText(u"H", u"1234"), u"H (Tel: 1234)");
    struct Row {
        std::u16string value;
        bool opened;
    };
    // Only http or https addresses, in any case, longer than 10 characters and without a line
    // break are opened. Other schemes and plain commands are refused.
    const Row rows[] = {
        {u"", false},
        {u"http://a.b", false},  // 10 characters
        {u"http://a.bc", true},
        {u"https://dv.example/log?x=1", true},
        {u"HTTPS://DV.EXAMPLE/LOG", true},
        {u"file:///etc/passwd", false},
        {u"/usr/bin/xterm -e sh", false},
        {u"javascript:alert(1)", false},
        {u"ftp://dv.example/log", false},
        {u"http://dv.example/\nlog", false},
    };
    for (const Row& row : rows) EXPECT_EQ(DropvaultLogAddress(row.value).has_value(), row.opened);
}

TEST(MainActions, TransmissionQuestionAndErrorFile) {
    EXPECT_TRUE(NeedsTransmissionQuestion(u"69"));
    // Only exactly "69" asks the question. A longer value, a leading blank or another number does
    // not.
    for (const char16_t* other : {u"", u"690", u" 69", u"01"}) EXPECT_FALSE(NeedsTransmissionQuestion(other));
    // The name is inserted as it is: its "%d" and "%" are not read as format directives.
    EXPECT_EQ(TransmissionQuestion(LoadStringFor(119, false), u"Center %d 100%"),
              u"Sind Sie sicher, dass Sie Rechnungen ans 'Center %d 100%' \u00FCbermitteln wollen?");
    std::u16string longName(300, u'x');
    // A 300-character name makes the French question longer than allowed, and it is cut to
    // kMaxStringLength.
    EXPECT_EQ(TransmissionQuestion(LoadStringFor(119, true), longName).size(), kMaxStringLength);
    EXPECT_EQ(ErrorFilePath(u"/w", u"2026-12-15", u"a.xml"), u"/w/err/2026-12-15/a.xml");
    // A trailing slash on the folder is not doubled in the error path.
    EXPECT_EQ(ErrorFilePath(u"/w/", u"2026-12-15", u"a.xml"), u"/w/err/2026-12-15/a.xml");
}

// ---- Event sink ----

struct Recorder : EventReceiver {
    // The base constructor hooks the recorder to the sink. Every event appends
    // "name:level:file:message" to the shared order; narrowing each UTF-16 unit to char is enough
    // for the ASCII texts used.
    Recorder(ZelvikEventsHandler& sink, std::vector<std::string>& order, std::string name)
        : EventReceiver(sink), order_(order), name_(std::move(name)) {}
    void OnEvent(int32_t level, int32_t, int32_t, int32_t, const std::u16string& filename,
                 const std::u16string& msg) override {
        order_.push_back(name_ + ":" + std::to_string(level) + ":" + std::string(filename.begin(), filename.end()) +
                         ":" + std::string(msg.begin(), msg.end()));
        // onEvent lets a test act from inside the dispatch of an event.
        if (onEvent) onEvent();
    }
    std::vector<std::string>& order_;
    std::string name_;
    std::function<void()> onEvent;
};

TEST(EventSink, NewestReceiverFirstAndNullTextsEmpty) {
    mcom::Ptr<mcom::Object<ZelvikEventsHandler>> sink;
    ASSERT_EQ(mcom::MakeObject<ZelvikEventsHandler>(&sink), mcom::S_OK);
    std::vector<std::string> order;
    {
        Recorder list(*sink, order, "list"), bar(*sink, order, "bar"), monitor(*sink, order, "monitor");
        // Null file and message pointers arrive at the receivers as empty strings, and the call
        // still returns S_OK.
        EXPECT_EQ(sink->zelvikEvent(mlWarning, mcModule, moPReader, 2, nullptr, nullptr), mcom::S_OK);
        // Receivers are called newest first: monitor, constructed last, comes first.
        EXPECT_EQ(order, (std::vector<std::string>{"monitor:2::", "bar:2::", "list:2::"}));
        EXPECT_EQ(sink->UnhookZkEvent(&bar, &EventReceiver::OnEvent), 0);
        // Unhooking returns 0 when the receiver was hooked and 1 when it no longer is.
        EXPECT_EQ(sink->UnhookZkEvent(&bar, &EventReceiver::OnEvent), 1);
        EXPECT_EQ(sink->ReceiverCount(), 2u);
        sink->HookZkEvent(&bar, &EventReceiver::OnEvent);  // for its own destructor
    }
    // Each receiver unhooks itself in its destructor, so leaving the scope empties the sink.
    EXPECT_EQ(sink->ReceiverCount(), 0u);
}

TEST(EventSink, ReceiverThatUnhooksAnotherDuringAnEvent) {
    mcom::Ptr<mcom::Object<ZelvikEventsHandler>> sink;
    ASSERT_EQ(mcom::MakeObject<ZelvikEventsHandler>(&sink), mcom::S_OK);
    std::vector<std::string> order;
    auto first = std::make_unique<Recorder>(*sink, order, "first");
    auto second = std::make_unique<Recorder>(*sink, order, "second");
    // The newest (second) runs first and deletes the older one before it is called.
    second->onEvent = [&] { first.reset(); };
    mcom::Bstr file(u"f.xml"), msg(u"m");
    sink->zelvikEvent(mlInfo, mcSystem, moPReader, 0, file.Get(), msg.Get());
    EXPECT_EQ(order, (std::vector<std::string>{"second:1:f.xml:m"}));
    EXPECT_EQ(sink->ReceiverCount(), 1u);
}

TEST(EventSink, ConnectsAdvisesAndEnablesResponseMessages) {
    mcom::Ptr<mcom::Object<fakes::Zelvik>> fake;
    ASSERT_EQ(mcom::MakeObject<fakes::Zelvik>(&fake), mcom::S_OK);
    mcom::Ptr<mcom::Object<ZelvikEventsHandler>> sink;
    ASSERT_EQ(mcom::MakeObject<ZelvikEventsHandler>(&sink), mcom::S_OK);
    // Connect advises the sink and puts responseMessagesEnabled true on the server.
    EXPECT_EQ(sink->Connect(fake.Get()), ZelvikEventsHandler::Connection::kAdvised);
    EXPECT_EQ(fake->flags["responseMessagesEnabled"], mcom::VARIANT_TRUE);
    std::vector<std::string> order;
    Recorder list(*sink, order, "list");
    fake->Fire(mlError, mcModule, moPSender, 2, u"s.xml", u"failed");
    EXPECT_EQ(order, (std::vector<std::string>{"list:3:s.xml:failed"}));
    // After Disconnect, events fired by the server no longer reach the receivers.
    sink->Disconnect();
    fake->Fire(mlError, mcModule, moPSender, 2, u"s.xml", u"after");
    EXPECT_EQ(order.size(), 1u);
}

// A server without connection points: the program runs without events.
class NoEventsZelvik : public fakes::Zelvik {
public:
    // Only IZelvik and IDispatch are found, so a query for any other interface the handler asks
    // for fails.
    mcom::IUnknown* FindInterface(const mcom::IID& iid) override {
        return mcom::InterfaceMap<mcom::Entry<IZelvik>, mcom::Entry<mcom::IDispatch, IZelvik>>::Find(this, iid);
    }
};

// A server that refuses response messages.
class RefusingZelvik : public fakes::Zelvik {
public:
    mcom::HRESULT put_responseMessagesEnabled(mcom::VARIANT_BOOL) override { return mcom::E_ACCESSDENIED; }
};

TEST(EventSink, ServerWithoutEventsOrRefusingResponseMessages) {
    mcom::Ptr<mcom::Object<NoEventsZelvik>> bare;
    ASSERT_EQ(mcom::MakeObject<NoEventsZelvik>(&bare), mcom::S_OK);
    mcom::Ptr<mcom::Object<ZelvikEventsHandler>> sink;
    ASSERT_EQ(mcom::MakeObject<ZelvikEventsHandler>(&sink), mcom::S_OK);
    // Such a server gives kNoEvents and no advice, and Disconnect may still be called.
    EXPECT_EQ(sink->Connect(bare.Get()), ZelvikEventsHandler::Connection::kNoEvents);
    EXPECT_FALSE(sink->IsAdvised());
    sink->Disconnect();

    mcom::Ptr<mcom::Object<RefusingZelvik>> refusing;
    ASSERT_EQ(mcom::MakeObject<RefusingZelvik>(&refusing), mcom::S_OK);
    mcom::Ptr<mcom::Object<ZelvikEventsHandler>> second;
    ASSERT_EQ(mcom::MakeObject<ZelvikEventsHandler>(&second), mcom::S_OK);
    // A refused put makes Connect report kFailed and keeps the put's error in ConnectResult.
    EXPECT_EQ(second->Connect(refusing.Get()), ZelvikEventsHandler::Connection::kFailed);
    EXPECT_EQ(second->ConnectResult(), mcom::E_ACCESSDENIED);
    // Events still reach the program.
    std::vector<std::string> order;
    Recorder list(*second, order, "list");
    refusing->Fire(mlInfo, mcModule, moPReader, 0, u"", u"start");
    EXPECT_EQ(order.size(), 1u);
    second->Disconnect();
    // A null server also gives kFailed rather than crashing.
    EXPECT_EQ(second->Connect(nullptr), ZelvikEventsHandler::Connection::kFailed);
}

// ---- Single instance ----

TEST(SingleInstance, SecondClaimFailsAndAsksTheFirst) {
    TempDir folder;
    SingleInstance first(folder.path());
    // The first claim takes the folder and opens a listening socket. A second claim in the same
    // folder fails.
    ASSERT_TRUE(first.Claim());
    ASSERT_GE(first.ListenFd(), 0);
    SingleInstance second(folder.path());
    EXPECT_FALSE(second.Claim());

    std::thread answerer([&] {
        // The answerer polls the first copy for up to 200 times 10 ms and answers the first
        // request it takes.
        for (int i = 0; i < 200; ++i) {
            if (std::optional<int> request = first.TakeShowRequest()) {
                SingleInstance::Answer(*request);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    // The second copy waits up to 20 s for that answer.
    EXPECT_TRUE(second.AskFirstToShow(std::chrono::seconds(20)));
    answerer.join();
}

TEST(SingleInstance, HungFirstCopyIsGivenUpAfterTheLimit) {
    TempDir folder;
    SingleInstance first(folder.path());
    ASSERT_TRUE(first.Claim());
    SingleInstance second(folder.path());
    ASSERT_FALSE(second.Claim());
    // The first copy never answers.
    auto start = std::chrono::steady_clock::now();
    // A first copy that never answers makes AskFirstToShow give up after the limit. The
    // elapsed-time check allows 50 ms of slack below 300.
    EXPECT_FALSE(second.AskFirstToShow(std::chrono::milliseconds(300)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
}

TEST(SingleInstance, LockGoesWithItsHolderAndAStaleSocketIsReplaced) {
    TempDir folder;
    {
        SingleInstance first(folder.path());
        ASSERT_TRUE(first.Claim());
    }
    // Once the first holder is gone its lock is free. A plain file left at the socket path is
    // replaced by the next claim.
    testsupport::WriteFileBytes(folder / "zelvikui.sock", "stale");
    SingleInstance next(folder.path());
    EXPECT_TRUE(next.Claim());
    EXPECT_GE(next.ListenFd(), 0);
    // A peer that sends something else is dropped without an answer.
    SingleInstance asker(folder.path());
    EXPECT_FALSE(asker.Claim());
    // The raw client connects and writes "hello\n", which is not a show request.
    std::thread wrong([&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", next.SocketPath().c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            (void)!::write(fd, "hello\n", 6);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::close(fd);
    });
    std::optional<int> request;
    // Polled for up to about a second, the malformed peer must yield no request; it is dropped
    // without an answer.
    for (int i = 0; i < 100 && !request; ++i) {
        request = next.TakeShowRequest();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    wrong.join();
    EXPECT_FALSE(request.has_value());
}

TEST(SingleInstance, NoRuntimeFolderMeansNoFirstCopy) {
    TempDir folder;
    // A runtime folder that does not exist is not created, so the claim fails.
    SingleInstance blocked(folder / "missing/deeper");
    EXPECT_FALSE(blocked.Claim());
}

}  // namespace
