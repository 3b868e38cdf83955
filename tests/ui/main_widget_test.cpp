// The main window and the main page against the scripted server.
#include <QImage>
#include <QMouseEvent>
#include <QTimer>
#include <QPainter>
#include <QProcess>

#include <algorithm>

#include "tests/ui/ui_fixture.h"
#include "ui/core/com_error.h"
#include "ui/core/string_table.h"
#include "ui/widgets/logo.h"

namespace {

using namespace uitest;
using namespace zelvikui;

// One step's events: start, count, one message per file, end.
std::vector<std::string> StepEvents(const std::string& method, int origin, const std::vector<std::string>& files,
                                    const std::string& name) {
    // The origin is stringified once because every line of the step carries it in the same field,
    // right after the two leading numbers.
    const std::string o = std::to_string(origin);
    // The start line has 0 in the field after the origin, and the count line puts the number of
    // files there, so three files give "3" followed by the text "3 Dateien".
    std::vector<std::string> lines = {
        "event|" + method + "|1|2|" + o + "|0||" + name + " gestartet",
        "event|" + method + "|1|3|" + o + "|" + std::to_string(files.size()) + "||" + std::to_string(files.size()) +
            " Dateien",
    };
    // Each file gets its own message with 2 after the origin and the file name in the next field,
    // which is what gives the page lines like "    a.xml: ok".
    for (const std::string& file : files) lines.push_back("event|" + method + "|1|2|" + o + "|2|" + file + "|ok");
    // The end line has 1 after the origin; the expected list shows it as "<name> beendet" at the
    // left margin.
    lines.push_back("event|" + method + "|1|2|" + o + "|1||" + name + " beendet");
    return lines;
}

// Builds a full Auto pass: the header properties, then read (origin 0), check (origin 1), a
// rejected file, two login messages, anonymise (origin 2) and send (origin 4). When gate is not
// empty, the script waits between the send step's start and the rest of it.
std::vector<std::string> AutoScript(const std::string& gate) {
    const std::vector<std::string> files = {"a.xml", "b.xml", "c.xml"};
    std::vector<std::string> lines = {"prop|trustCenter|Zentrum Nord", "prop|asasLogin|anna",
                                      "prop|workDirectory|/w", "prop|session|2026-12-15"};
    // Read and check cover all three files; anonymise below covers only two of them.
    for (const auto& step : {StepEvents("Auto", 0, files, "Einlesen"), StepEvents("Auto", 1, files, "Pruefen")})
        lines.insert(lines.end(), step.begin(), step.end());
    // A rejected file in the check step, a HIN-login message that gives no line, one that does.
    lines.push_back("event|Auto|3|2|1|5|c.xml|Schema verletzt");
    // With the leading 1 this login message produces no line at all, while the 2 on the next line
    // makes it appear as "ASAS WARNUNG".
    lines.push_back("event|Auto|1|1|4|0||Login ok");
    lines.push_back("event|Auto|2|1|4|0||Login bald abgelaufen");
    // c.xml was rejected, so only a.xml and b.xml go on to anonymising and sending.
    const auto anonymise = StepEvents("Auto", 2, {"a.xml", "b.xml"}, "Anonymisieren");
    lines.insert(lines.end(), anonymise.begin(), anonymise.end());
    lines.push_back("event|Auto|1|2|4|0||Senden gestartet");
    // The server holds the rest of the script at this point until the gate file exists, so the
    // test can look at the page while the send step has started but not ended.
    if (!gate.empty()) lines.push_back("wait|Auto|" + gate);
    // The send step's count line comes after the gate, so the bar for the send step is only filled
    // once the test releases it.
    lines.push_back("event|Auto|1|3|4|2||2 Dateien");
    lines.push_back("event|Auto|1|2|4|2|a.xml|gesendet");
    lines.push_back("event|Auto|1|2|4|2|b.xml|gesendet");
    lines.push_back("event|Auto|1|2|4|1||Senden beendet");
    return lines;
}

// Runs a whole Auto pass and checks the listed lines, the stored file names, the progress model
// and the painted bar.
TEST_F(UiTest, AutoFillsTheListAndTheBarAndTheButtonsComeBackAfterTheSendStep) {
    // The gate is a file in the fixture's work directory; it does not exist until the test writes
    // it.
    const std::string gate = work_ / "go";
    Script(AutoScript(gate));
    ASSERT_TRUE(Start());
    // Starting the program switches the server's response messages on before any button is used.
    EXPECT_TRUE(Called("put responseMessagesEnabled true"));
    ASSERT_TRUE(RunButtonsEnabled(true));

    // The Auto click must not ask the transmission question, because the script sets no "esr"
    // property.
    PageButton(pageid::kAuto)->click();
    EXPECT_TRUE(dialogs_.asked.empty());  // esr is not "69"
    // Read, check and anonymise start and end in between: the buttons stay disabled.
    ASSERT_TRUE(PumpUntil([&] { return HasLine("Senden gestartet"); }));
    // Between the start of read and the end of send the run counts as busy, although read, check
    // and anonymise have already ended by this point.
    EXPECT_TRUE(RunButtonsEnabled(false));
    EXPECT_TRUE(PageButton(pageid::kCancel)->isEnabled());
    // Writing the empty gate file lets the scripted server send the rest of the send step.
    testsupport::WriteFileBytes(gate, "");
    ASSERT_TRUE(PumpUntil([&] { return RunButtonsEnabled(true); }));
    EXPECT_TRUE(HasLine("Senden beendet"));

    // The FEHLER and ASAS WARNUNG lines appear where their events arrive, after the check step has
    // ended, not under the step they concern; "Login ok" is missing.
    const std::vector<QString> expected = {
        "Einlesen gestartet",
        "    a.xml: ok",
        "    b.xml: ok",
        "    c.xml: ok",
        "Einlesen beendet",
        "Pruefen gestartet",
        "    a.xml: ok",
        "    b.xml: ok",
        "    c.xml: ok",
        "Pruefen beendet",
        "    FEHLER: c.xml: Schema verletzt",
        "    ASAS WARNUNG: Login bald abgelaufen",
        "Anonymisieren gestartet",
        "    a.xml: ok",
        "    b.xml: ok",
        "Anonymisieren beendet",
        "Senden gestartet",
        "    a.xml: gesendet",
        "    b.xml: gesendet",
        "Senden beendet",
    };
    EXPECT_EQ(Lines(), expected);
    // The last line is selected; lines that name a file keep the name.
    QListWidget* list = Page()->List();
    // After each added line the page selects the last row, so twenty lines leave row 19 current.
    EXPECT_EQ(list->currentRow(), list->count() - 1);
    EXPECT_EQ(list->item(1)->data(MainPage::kFileRole).toString(), "a.xml");
    // Row 0 is a step-start line with no file, so the role holds no value rather than an empty
    // string.
    EXPECT_FALSE(list->item(0)->data(MainPage::kFileRole).isValid());

    // The model is read through the progress window's receiver, the same object that gets the
    // events.
    const ProgressModel& bar = Page()->Progress()->Receiver().Model();
    // Each of the first four segments reports 1 of 1 once its step has ended, however many files
    // the step had.
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(bar.Done(s), 1) << s;
        EXPECT_EQ(bar.Total(s), 1) << s;
    }
    // The error came after the check step ended, while the check step was still the last one started.
    EXPECT_TRUE(bar.Error(1));
    // Segment 3 stays free of errors, because the rejected file's event named origin 1.
    EXPECT_FALSE(bar.Error(3));
    // Nothing in the script comes from the write step, so its segment keeps a total of 0 and is
    // painted empty.
    EXPECT_EQ(bar.Total(4), 0);

    // The painted bar: blue, red, blue, blue and an empty write segment, with the separators.
    ProgressWindow* window = Page()->Progress();
    const QRect client = window->contentsRect();
    const QImage picture = window->grab().toImage();
    // Five equal segments share the client width, and the separators take up the 2 extra pixels;
    // for a client width of 498, w is (498 + 2) / 5 = 100.
    const int w = (client.width() + 2) / 5;
    // Every probe is taken on the vertical middle of the client area, so the frame and the
    // separators' ends do not matter.
    auto at = [&](int x) { return picture.pixelColor(client.left() + x, client.top() + client.height() / 2); };
    // With w = 100 the probes fall at x = 50, 150, 350 and 450, the middle of segments 0, 1, 3 and
    // 4.
    EXPECT_EQ(at(w / 2), QColor(0, 0, 255));
    EXPECT_EQ(at(w + w / 2), QColor(255, 0, 0));
    EXPECT_EQ(at(3 * w + w / 2), QColor(0, 0, 255));
    EXPECT_NE(at(4 * w + w / 2), QColor(0, 0, 255));
    // x = w - 1 (99 for w = 100) is the last column of the first segment, where the white
    // separator is drawn.
    EXPECT_EQ(at(w - 1), QColor(255, 255, 255));
}

// Another client cancels the Auto pass (the page's Cancel button is never clicked): once the
// pass's last event is listed, the run buttons are there again.
TEST_F(UiTest, AutoCancelledByAnotherClientGivesTheRunButtonsBack) {
    // Builds a cancel warning for a given origin; the tests below use origin 0 for the read step
    // and origin 4 for the send step.
    auto cancelledIn = [](int origin) {
        return "event|Auto|2|2|" + std::to_string(origin) + "|5||Bearbeitung abgebrochen";
    };
    const std::string summary = "Senden/Empfangen abgeschlossen: 0 kopiert, 0 fehlerhafte Rechnungsdateien";
    const std::string sendEnd = "event|Auto|1|2|4|1||" + summary;
    struct Case {
        const char* name;
        std::vector<std::string> before;  // up to the Cancel
        QString lastBefore;
        std::vector<std::string> after;
        QString last;
    };
    const std::vector<std::string> read = StepEvents("Auto", 0, {"a.xml", "b.xml"}, "Einlesen");
    // readStarted is the read step without its end line, so the cancel can come in while the read
    // step is still running.
    const std::vector<std::string> readStarted(read.begin(), read.end() - 1);
    // The first case cancels both read and send, the second cancels only after read has ended, and
    // the third never sends any send-step event, so the run has to end with "Einlesen beendet".
    const Case cases[] = {
        {"in the read step", readStarted, "    b.xml: ok", {cancelledIn(0), read.back(), cancelledIn(4), sendEnd},
         QString::fromStdString(summary)},
        {"in the read step's last file", read, "Einlesen beendet", {cancelledIn(4), sendEnd},
         QString::fromStdString(summary)},
        {"in the read step, no send step events", readStarted, "    b.xml: ok", {cancelledIn(0), read.back()},
         "Einlesen beendet"},
    };
    // round gives each case its own gate file, so a gate written in an earlier case cannot release
    // a later script.
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The gate name depends on the round, so no case sees the file left behind by the case
        // before it.
        const std::string gate = work_ / ("cancel-" + std::to_string(++round));
        std::vector<std::string> lines = c.before;
        lines.push_back("wait|Auto|" + gate);
        lines.insert(lines.end(), c.after.begin(), c.after.end());
        Script(lines);
        ASSERT_TRUE(Start());
        PageButton(pageid::kAuto)->click();
        ASSERT_TRUE(PumpUntil([&] { return HasLine(c.lastBefore); }));
        EXPECT_TRUE(RunButtonsEnabled(false));
        testsupport::WriteFileBytes(gate, "");
        // The test waits until the case's expected last line is at the bottom of the list, not
        // just present, because the summary line also appears once.
        ASSERT_TRUE(PumpUntil([&] { return !Lines().empty() && Lines().back() == c.last; }));
        EXPECT_TRUE(HasLine("    WARNUNG: Bearbeitung abgebrochen"));
        EXPECT_TRUE(RunButtonsEnabled(true));
        // Awaited being kNone shows the page no longer waits for any step's end, even though its
        // own Cancel was never pressed.
        EXPECT_EQ(Page()->Monitor()->Awaited(), ActivityMonitor::kNone);
        EXPECT_FALSE(Called("Cancel"));
        // Dropping the program and closing the server connections gives the next case a fresh
        // start against its new script.
        program_.reset();
        mcom::CloseServerConnections();
    }
}

TEST_F(UiTest, TransmissionQuestionForEsr69) {
    // The one scripted event (of Cancel) is a system message, which leaves the buttons alone.
    Script({"prop|esr|69", "prop|trustCenter|Zentrum Nord", "event|Cancel|2|0|0|0||Abbruch verlangt"});
    // The fixture's dialog stub records each question and answers with dialogs_.answer instead of
    // opening a box.
    ASSERT_TRUE(Start());
    // Answering No to each of the three transmission questions must leave the buttons, the list
    // and the server calls as they were.
    dialogs_.answer = false;
    for (int id : {pageid::kAuto, pageid::kAnonymize, pageid::kSend}) PageButton(id)->click();
    // Each of Auto, Anonymize and Send asks once, because "esr" is "69" in the script.
    ASSERT_EQ(dialogs_.asked.size(), 3u);
    EXPECT_EQ(dialogs_.asked[0].caption, "Zelvik Dorvan");
    EXPECT_EQ(dialogs_.asked[0].text,
              QString::fromUtf8("Sind Sie sicher, dass Sie Rechnungen ans 'Zentrum Nord' \xC3\xBC" "bermitteln wollen?"));
    // No leaves everything as it was.
    EXPECT_TRUE(RunButtonsEnabled(true));
    EXPECT_TRUE(Lines().empty());
    for (const char* call : {"Auto", "Anonymize", "Send"}) EXPECT_FALSE(Called(call)) << call;

    // Read, Check, Write and Cancel never ask.
    for (int id : {pageid::kRead, pageid::kCheck, pageid::kWrite, pageid::kCancel}) PageButton(id)->click();
    // The count is still 3, so none of these four buttons asked a question, yet each reached the
    // server.
    EXPECT_EQ(dialogs_.asked.size(), 3u);
    for (const char* call : {"Read", "Check", "Write", "Cancel"}) EXPECT_TRUE(Called(call)) << call;

    // Events arriving while the box is open are listed underneath it.
    dialogs_.answer = true;
    bool listedWhileOpen = false;
    // whileOpen runs while the stub stands in for the open box, so pumping here shows whether
    // events are listed during the question; the system warning comes from the scripted Cancel
    // event.
    dialogs_.whileOpen = [&] {
        listedWhileOpen = PumpUntil([&] { return HasLine("    SYSTEM WARNUNG: Abbruch verlangt"); });
    };
    PageButton(pageid::kSend)->click();
    EXPECT_TRUE(listedWhileOpen);
    EXPECT_TRUE(Called("Send"));
}

TEST_F(UiTest, FrenchQuestionAndTexts) {
    // LANGUAGE selects the French string table; ScopedEnv restores the variable when the test
    // ends.
    ScopedEnv french("LANGUAGE", std::string("fr_CH"));
    Script({"prop|esr|69", "prop|trustCenter|Centre", "event|Auto|2|0|0|0|x.xml|T"});
    ASSERT_TRUE(Start());
    EXPECT_EQ(PageButton(pageid::kWrite)->text(), QString::fromUtf8("D\xC3\xA9placer"));
    EXPECT_EQ(Window()->Button(mainid::kQuit)->text(), "Terminer");
    EXPECT_EQ(Window()->windowTitle(), "Zelvik Dorvan");
    EXPECT_EQ(Window()->Tabs()->Bar()->tabText(0), QString::fromUtf8("Aper\xC3\xA7u"));
    dialogs_.answer = true;
    PageButton(pageid::kAuto)->click();
    ASSERT_EQ(dialogs_.asked.size(), 1u);
    EXPECT_EQ(dialogs_.asked[0].text, QString::fromUtf8("Voulez vous vraiment envoyer des factures \xC3\xA0 'Centre'?"));
    // The only scripted event arrives after the confirmed Auto click; it is a system warning, so
    // it is listed as "SYSTEM ATTENTION" with its file name.
    ASSERT_TRUE(PumpUntil([&] { return !Lines().empty(); }));
    EXPECT_EQ(Lines()[0], "    SYSTEM ATTENTION: x.xml: T");
}

TEST_F(UiTest, EveryButtonReportsAServerThatIsGone) {
    // The server exits when Read is called, so that call and every later one fail.
    Script({"exit|Read"});
    ASSERT_TRUE(Start());
    PageButton(pageid::kRead)->click();
    // The failing Read call adds exactly one line, the COM error, and nothing else.
    ASSERT_EQ(Lines().size(), 1u);
    // The system's text for the failure of a call whose server went away.
    const QString failure = "COM ERROR: " + QString::fromStdString(HresultText(mcom::RPC_E_SERVER_UNAVAILABLE));
    EXPECT_EQ(Lines()[0], failure);
    for (int id : {pageid::kAuto, pageid::kCheck, pageid::kAnonymize, pageid::kSend, pageid::kWrite, pageid::kCancel})
        PageButton(id)->click();
    const std::vector<QString> lines = Lines();
    // Seven buttons were clicked, one line each, and each line is the same failure text.
    ASSERT_EQ(lines.size(), 7u);
    for (const QString& line : lines) EXPECT_EQ(line, failure);
    // Row 6 is the seventh line, which confirms that the last line is selected again.
    EXPECT_EQ(Page()->List()->currentRow(), 6);
    // A double click on such a line opens nothing.
    Q_EMIT Page()->List()->itemDoubleClicked(Page()->List()->item(6));
    // A COM error line stores no file name, so the double click calls no viewer and adds no line.
    EXPECT_TRUE(viewer_.lastFile.isEmpty());
    EXPECT_EQ(Lines().size(), 7u);
    EXPECT_FALSE(Page()->List()->item(6)->data(MainPage::kFileRole).isValid());
    // No run started, so the buttons are there for the next try.
    EXPECT_TRUE(RunButtonsEnabled(true));
    // A call that fails at once starts no run, so the page awaits nothing and the buttons stay
    // enabled.
    EXPECT_EQ(Page()->Monitor()->Awaited(), ActivityMonitor::kNone);
}

// A server that dies in the middle of a run: the failed Cancel ends the run for the page, and the
// run buttons are there again for the next try.
TEST_F(UiTest, AServerThatDiesDuringARunGivesTheButtonsBack) {
    // Each case starts a different kind of run, then makes the server exit on the page's own
    // Cancel.
    struct Case {
        const char* name;
        int start;
        std::vector<std::string> script;
    };
    const Case cases[] = {
        {"a step run", pageid::kRead, {"event|Read|1|2|0|0||Einlesen gestartet", "exit|Cancel"}},
        {"an Auto run", pageid::kAuto, {"event|Auto|1|2|0|0||Einlesen gestartet", "exit|Cancel"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script(c.script);
        ASSERT_TRUE(Start());
        PageButton(c.start)->click();
        ASSERT_TRUE(PumpUntil([&] { return HasLine("Einlesen gestartet"); }));
        // The start event marks the run as busy, so the run buttons are disabled before Cancel is
        // pressed.
        EXPECT_TRUE(RunButtonsEnabled(false));
        PageButton(pageid::kCancel)->click();
        // The failed Cancel is listed as the server-unavailable error and takes the place of the
        // run's end event.
        EXPECT_EQ(Lines().back(), "COM ERROR: " + QString::fromStdString(HresultText(mcom::RPC_E_SERVER_UNAVAILABLE)));
        EXPECT_TRUE(RunButtonsEnabled(true));
        EXPECT_EQ(Page()->Monitor()->Awaited(), ActivityMonitor::kNone);
        program_.reset();
        // The server process is gone after each case, so the connections are closed before the
        // next Start.
        mcom::CloseServerConnections();
    }
}

// A server that never answers a property read: the call ends within the (here short) limit as a
// "COM ERROR: " line, and nothing is opened.
TEST_F(UiTest, APropertyReadThatGetsNoAnswerEndsWithinTheLimit) {
    const std::string gate = work_ / "answer-now";
    // Once the armed file exists, a read of workDirectory hangs until the gate file appears.
    const std::string armed = work_ / "hang-from-now";
    Script({"prop|workDirectory|/data/zelvik/", "prop|session|2026-12-15", "event|Read|3|2|0|5|bad.xml|kaputt",
            "hang|workDirectory|" + gate + "|" + armed});
    ASSERT_TRUE(Start());
    PageButton(pageid::kRead)->click();
    // The rejected bad.xml event gives the one line, which stores a file name, so its double click
    // would read workDirectory.
    ASSERT_TRUE(PumpUntil([&] { return Lines().size() == 1; }));
    // Only the read that hangs runs under the short limit: the server's start and the run may take
    // longer on a loaded machine.
    testsupport::WriteFileBytes(armed, "");
    // The limit is shortened only now, after the program has started and the Read run has
    // finished.
    program_->Context().server.Waiting().limit = std::chrono::milliseconds(300);
    QListWidget* list = Page()->List();
    list->setCurrentRow(0);
    Q_EMIT list->itemDoubleClicked(list->item(0));
    // The hanging property read ends as a COM timeout line, and no viewer is opened for the file.
    EXPECT_EQ(Lines().back(), "COM ERROR: This operation returned because the timeout period expired.");
    EXPECT_TRUE(viewer_.lastFile.isEmpty());
    // Writing the gate releases the server's hanging read, so its process is not left waiting when
    // the test ends.
    testsupport::WriteFileBytes(gate, "");
}

// While a call waits for a server that does not answer, the window paints from what it read last
// (no new reads), input other than Quit is dropped, and Quit ends the wait and the window at once,
// long before the limit.
TEST_F(UiTest, QuitWorksWhileACallWaits) {
    const std::string gate = work_ / "answer-now";
    Script({"prop|trustCenter|Centre A", "hang|Read|" + gate});
    // With a five-minute limit, the elapsed check below can only pass if Quit ends the wait
    // itself.
    callLimit_ = std::chrono::minutes(5);
    ASSERT_TRUE(Start());
    // Counts the server calls reading trustCenter, which the header paint would need to repeat if
    // it read anew.
    auto readsOfTrustCenter = [&] {
        const std::vector<std::string> calls = Calls();
        return std::count(calls.begin(), calls.end(), "get trustCenter");
    };
    // The clicks are posted rather than sent directly, so they go through the event loop that runs
    // during the wait, as real input would.
    auto click = [](QWidget* target) {
        const QPointF at = QRectF(target->rect()).center();
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
            QCoreApplication::postEvent(target, new QMouseEvent(type, at, target->mapToGlobal(at), Qt::LeftButton,
                                                                 type == QEvent::MouseButtonPress ? Qt::LeftButton
                                                                                                  : Qt::NoButton,
                                                                 Qt::NoModifier));
    };
    bool paintedWhileWaiting = false;
    long readsBefore = 0, readsAfterPaint = -1;
    // The zero timer fires inside the event loop that runs while the Read call waits, so its body
    // runs during that wait.
    QTimer::singleShot(0, Window(), [&] {
        readsBefore = readsOfTrustCenter();
        // repaint paints at once, and processEvents lets any further paint requests run while the
        // call still waits.
        Window()->repaint();
        QCoreApplication::processEvents();
        paintedWhileWaiting = true;
        // A count that matches readsBefore shows the painting used the stored header values and
        // made no new server reads.
        readsAfterPaint = readsOfTrustCenter();
        click(PageButton(pageid::kCheck));
        click(Window()->Button(mainid::kQuit));
    });
    QElapsedTimer waited;
    waited.start();
    // This click returns only once the Read call has ended, here through Quit.
    PageButton(pageid::kRead)->click();
    EXPECT_LT(waited.elapsed(), 60000);  // the call gave up long before its limit
    EXPECT_TRUE(paintedWhileWaiting);
    EXPECT_EQ(readsAfterPaint, readsBefore);
    // Quit has hidden the window, and the dropped click on Check never reached the server.
    EXPECT_FALSE(Window()->isVisible());
    EXPECT_EQ(Lines().back(), "COM ERROR: Call was canceled by the message filter.");
    EXPECT_FALSE(Called("Check"));
    testsupport::WriteFileBytes(gate, "");
}

TEST_F(UiTest, BusyServerRefusesAutoAndTheButtonsStayUsable) {
    // The server fails the Auto call with the given code, so no run starts.
    Script({"fail|Auto|800700AA"});
    ASSERT_TRUE(Start());
    PageButton(pageid::kAuto)->click();
    // The refused call gives one COM error line with the system text for that code.
    ASSERT_EQ(Lines().size(), 1u);
    EXPECT_EQ(Lines()[0], "COM ERROR: The requested resource is in use.");
    EXPECT_TRUE(RunButtonsEnabled(true));
}

TEST_F(UiTest, DoubleClickOpensTheViewerForLinesWithAFile) {
    Script({"prop|workDirectory|/data/zelvik/", "prop|session|2026-12-15", "event|Read|1|2|0|0||Einlesen gestartet",
            "event|Read|3|2|0|5|bad.xml|kaputt"});
    ASSERT_TRUE(Start());
    PageButton(pageid::kRead)->click();
    // Two lines: the step start without a file and the rejected bad.xml.
    ASSERT_TRUE(PumpUntil([&] { return Lines().size() == 2; }));
    QListWidget* list = Page()->List();
    // Row 0 stores no file, so its double click leaves the viewer stub untouched.
    list->setCurrentRow(0);
    Q_EMIT list->itemDoubleClicked(list->item(0));
    EXPECT_TRUE(viewer_.lastFile.isEmpty());
    list->setCurrentRow(1);
    Q_EMIT list->itemDoubleClicked(list->item(1));
    // The path is built from workDirectory, the "err" folder, the session and the file name, with
    // no doubled slash after the directory's trailing one.
    EXPECT_EQ(viewer_.lastFile, "/data/zelvik/err/2026-12-15/bad.xml");
    EXPECT_EQ(viewer_.lastSession, "2026-12-15");
}

TEST_F(UiTest, HelpAndDropvaultLog) {
    Script({"prop|tcTel|044 123 45 67", "prop|dvLog|https://dv.example/log?user=1"});
    ASSERT_TRUE(Start());
    Window()->Button(mainid::kHelp)->click();
    // Help shows one information box; the telephone number is appended in brackets to the
    // TrustCenter sentence.
    ASSERT_EQ(dialogs_.informed.size(), 1u);
    EXPECT_EQ(dialogs_.informed[0].caption, "Zelvik Dorvan");
    EXPECT_EQ(dialogs_.informed[0].text, "Bei Fragen wenden Sie sich bitte an Ihr TrustCenter (Tel: 044 123 45 67)");
    Window()->Button(mainid::kDropvaultLog)->click();
    ASSERT_EQ(opener_.opened.size(), 1u);
    EXPECT_EQ(opener_.opened[0], "https://dv.example/log?user=1");
}

TEST_F(UiTest, ShortTelephoneAndUnsafeOrFailingLogAddress) {
    // The telephone property is too short, the log address has a scheme the program does not open,
    // and the trustCenter read fails.
    Script({"prop|tcTel|044", "prop|dvLog|file:///etc/passwd", "fail|trustCenter|80004005"});
    ASSERT_TRUE(Start());
    Window()->Button(mainid::kHelp)->click();
    ASSERT_EQ(dialogs_.informed.size(), 1u);
    EXPECT_EQ(dialogs_.informed[0].text, "Bei Fragen wenden Sie sich bitte an Ihr TrustCenter");
    Window()->Button(mainid::kDropvaultLog)->click();
    // The log button opens nothing for this address, and the opener stub records no call.
    EXPECT_TRUE(opener_.opened.empty());
    // A failing header read skips that text; the window paints all the same.
    EXPECT_FALSE(Window()->grab().isNull());
}

TEST_F(UiTest, LayoutTabsAndHeader) {
    Script({"prop|trustCenter|Zentrum Nord", "prop|asasLogin|anna"});
    ASSERT_TRUE(Start());
    MainWindow* window = Window();
    // Both sizes tested below are compared against MainWindowLayout, starting with the minimum
    // size.
    EXPECT_EQ(window->minimumSize(), QSize(600, 420));
    for (QSize size : {QSize(600, 420), QSize(900, 640)}) {
        window->resize(size);
        // The condition never holds, so this only pumps events for the given time to let the
        // resize take effect.
        PumpUntil([] { return false; }, 50);
        for (const Placement& place : MainWindowLayout(size.width(), size.height())) {
            QWidget* control = FindControl(window, place.id);
            ASSERT_NE(control, nullptr) << place.id;
            EXPECT_EQ(control->geometry(), QRect(place.rect.x, place.rect.y, place.rect.cx, place.rect.cy)) << place.id;
        }
        // The page takes the display area of the whole client area, larger than the tab control.
        TabPage* page = window->Page(0);
        // The page takes the tab control's display area computed for the whole client rectangle,
        // not for the tab control's own geometry.
        EXPECT_EQ(page->geometry(), window->Tabs()->AdjustRect(QRect(QPoint(0, 0), size)));
        for (const Placement& place : MainPageLayout(page->width(), page->height()))
            EXPECT_EQ(FindControl(page, place.id)->geometry(),
                      QRect(place.rect.x, place.rect.y, place.rect.cx, place.rect.cy))
                << place.id;
    }
    // The logo keeps its fixed place and its 100 by 30 size, whatever the window size.
    EXPECT_EQ(FindControl(window, mainid::kLogo)->geometry(), QRect(7, 6, 100, 30));

    // Switching tabs hides the former page and shows the new one at the same place.
    const QRect place = window->Page(0)->geometry();
    window->Tabs()->Bar()->setCurrentIndex(2);
    EXPECT_EQ(window->ShownPage(), 2);
    EXPECT_TRUE(window->Page(0)->isHidden());
    EXPECT_TRUE(window->Page(2)->isVisible());
    EXPECT_EQ(window->Page(2)->geometry(), place);
    EXPECT_EQ(window->Page(2)->windowTitle(), "Konfiguration");
    // Page 1 was never shown, so it was never laid out and keeps a size of zero.
    EXPECT_EQ(window->Page(1)->size(), QSize(0, 0));
    window->Tabs()->Bar()->setCurrentIndex(0);
    EXPECT_TRUE(window->Page(0)->isVisible());

    // The header shows the trust center in the middle and the login on the right, in grey.
    window->resize(600, 420);
    // The grab covers the header band at the top of the window at its minimum width of 600.
    QImage header = window->grab(QRect(0, 0, 600, 41)).toImage();
    auto greyIn = [&](int from, int to) {
        for (int x = from; x < to; ++x)
            for (int y = 0; y < header.height(); ++y)
                if (header.pixelColor(x, y) == QColor(128, 128, 128)) return true;
        return false;
    };
    // Grey between x 250 and 350 is the trust center text in the middle; grey from 560 to 593,
    // with none further right, is the login text ending 7 pixels from the right edge.
    EXPECT_TRUE(greyIn(250, 350));
    EXPECT_TRUE(greyIn(560, 593));
    EXPECT_FALSE(greyIn(593, 600));
}

TEST_F(UiTest, QuitDestroysTheWindowWithItsReceivers) {
    Script({});
    ASSERT_TRUE(Start());
    ZelvikEventsHandler* events = program_->Context().events;
    // Starting the program registers three event receivers with the handler.
    EXPECT_EQ(events->ReceiverCount(), 3u);
    QPointer<MainWindow> window = Window();
    window->Button(mainid::kQuit)->click();
    // QPointer turns null once the window is deleted, so the loop waits for the real deletion and
    // not just for it to be hidden.
    ASSERT_TRUE(PumpUntil([&] { return window.isNull(); }));
    EXPECT_EQ(events->ReceiverCount(), 0u);
}

TEST_F(UiTest, LogoIsColourKeyedWithAnOpaqueFallback) {
    QImage logo = MakeLogo();
    ASSERT_EQ(logo.size(), QSize(100, 30));
    // The top-right pixel of the logo carries the key colour, so it shows whether keying happened.
    EXPECT_EQ(logo.pixel(99, 0), kLogoKeyColour);
    for (bool transparent : {true, false}) {
        // The flag switches DrawTransparent between keyed drawing and the opaque fallback.
        InitTransparentBlt(transparent);
        QImage target(100, 30, QImage::Format_RGB32);
        target.fill(Qt::white);
        QPainter painter(&target);
        DrawTransparent(painter, 0, 0, 100, 30, logo, 0, 0, 100, 30, kLogoKeyColour);
        painter.end();
        // With keying the key pixel leaves the white target visible; without it the key colour is
        // copied as it is.
        EXPECT_EQ(target.pixel(99, 0), transparent ? 0xFFFFFFFFu : kLogoKeyColour);
    }
    // The transparent setting is restored so that later tests draw the logo keyed.
    InitTransparentBlt(true);
}

// ---- Whole program ----

TEST_F(UiTest, SecondCopyRestoresTheFirstAndEndsWithZero) {
    Script({});
    ASSERT_TRUE(Start());
    // Each state is minimised in turn, and the second copy must undo only the minimising.
    for (Qt::WindowState before : {Qt::WindowNoState, Qt::WindowMaximized}) {
        // Adding the minimised flag keeps the maximised flag, which the restore must bring back.
        Window()->setWindowState(before | Qt::WindowMinimized);
        QProcess second;
        second.start(ZELVIKUI_PROGRAM, {});
        ASSERT_TRUE(second.waitForStarted());
        ASSERT_TRUE(PumpUntil([&] { return second.state() == QProcess::NotRunning; }));
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_FALSE(Window()->windowState() & Qt::WindowMinimized);
        // The window comes back maximised only if it was maximised before being minimised.
        EXPECT_EQ(bool(Window()->windowState() & Qt::WindowMaximized), before == Qt::WindowMaximized);
    }
}

TEST_F(UiTest, NoServerRegisteredEndsSilentlyWithZero) {
    // No Start is called here, so the program runs with no server from the fixture.
    QProcess program;
    program.start(ZELVIKUI_PROGRAM, {});
    ASSERT_TRUE(program.waitForFinished(30000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    // The program writes nothing to either stream and exits with code 0.
    EXPECT_TRUE(program.readAllStandardOutput().isEmpty());
    EXPECT_TRUE(program.readAllStandardError().isEmpty());
}

}  // namespace
