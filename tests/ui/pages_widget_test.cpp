// The details, configuration and info pages and the viewer under Qt's offscreen platform against
// the real `zelvik` server, registered per user in a private registry.
#ifdef ZELVIK_SERVER
#include <QDir>
#include <QLabel>
#include <filesystem>

#include "tests/ui/ui_fixture.h"
#include "ui/core/string_table.h"
#include "ui/widgets/config_page.h"
#include "ui/widgets/details_page.h"
#include "ui/widgets/info_page.h"
#include "ui/widgets/viewer.h"

namespace {

using namespace uitest;
using namespace zelvikui;
namespace fs = std::filesystem;

// A FolderPicker that never shows a dialog: it returns whatever the test preset in answer and
// counts each request, so an empty answer behaves like a cancelled pick.
class FakeFolderPicker : public FolderPicker {
public:
    // The count rises on every call, including a cancel, so a test can check that one click asked
    // exactly once.
    std::optional<QString> PickFolder(QWidget*) override {
        ++asked;
        return answer;
    }
    std::optional<QString> answer;
    int asked = 0;
};

// Each test gets its own HOME and config folder, two fixture invoices in input, and the server
// registered per user; the ScopedEnv members strip the HIN_CLIENT_INFO and proxy variables from
// the environment.
class RealPages : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        fs::create_directories(home_ / "input");
        fs::create_directories(home_ / "work");
        for (const char* name : {"invoice_v1.xml", "invoice_v2.xml"})
            fs::copy_file(testsupport::SourcePath(std::string("tests/fixtures/config/invoices/") + name),
                          home_ / ("input/" + std::string(name)));
        // ASSERT inside SetUp stops the test before any page is started if registration fails.
        ASSERT_EQ(testsupport::RunCommand(testsupport::ShellQuote(ZELVIK_SERVER) + " -RegServerPerUser").exitCode, 0);
    }

    // The program with the real viewer and trash, a fake folder picker and fake dialogs.
    bool StartPages() {
        // The dialogs, opener and folder picker given here are the fixture's own objects, so tests
        // can read what was asked and set the answers.
        ProgramOptions options;
        options.dialogs = &dialogs_;
        options.opener = &opener_;
        options.folders = &picker_;
        program_ = std::make_unique<Program>(std::move(options));
        // Anything but kRunning makes StartPages report false, so the callers' ASSERT_TRUE stops
        // the test.
        if (program_->Begin() != Program::Start::kRunning) return false;
        // The predicate never holds, so this simply runs the event loop for the whole span given
        // by 50 and lets start-up events settle.
        PumpUntil([] { return false; }, 50);
        Server& server = program_->Context().server;
        // Both folders end in '/' and are put only after the program is running, so the pages read
        // them from the server; both puts must return S_OK.
        return server.Get()->put_inputDirectory(mcom::Bstr::FromAnsi(home_ / "input/").Get()) == mcom::S_OK &&
               server.Get()->put_workDirectory(mcom::Bstr::FromAnsi(home_ / "work/").Get()) == mcom::S_OK;
    }

    // The tab bar is switched rather than the page shown directly, so the same path as a user's
    // click runs, followed by a short pump.
    void ShowPage(int index) {
        Window()->Tabs()->Bar()->setCurrentIndex(index);
        PumpUntil([] { return false; }, 30);
    }
    // Tab indexes 1 to 3 hold the details, configuration and info pages; the static_casts rely on
    // that order.
    DetailsPage* Details() { return static_cast<DetailsPage*>(Window()->Page(1)); }
    ConfigPage* Config() { return static_cast<ConfigPage*>(Window()->Page(2)); }
    InfoPage* Info() { return static_cast<InfoPage*>(Window()->Page(3)); }
    // Takes a getter's member pointer, e.g. &IZelvik::get_trustCenter, and reads that text
    // property through the program's own server wrapper.
    std::u16string Prop(mcom::HRESULT (IZelvik::*getter)(mcom::BSTR*)) { return program_->Context().server.Text(getter); }
    // The path follows XDG_CONFIG_HOME, which the fixture points at home_/config.
    std::string Ini() { return testsupport::ReadFileBytes(home_ / "config/Velnor/zelvik-dorvan/zelvik.ini"); }

    std::vector<QString> DetailLines() {
        std::vector<QString> lines;
        for (int i = 0; i < Details()->List()->count(); ++i) lines.push_back(Details()->List()->item(i)->text());
        return lines;
    }
    // Returns count() when the text is not listed; e.g. lines {"..", "a"} and text "b" give 2, so
    // callers compare against count() to test presence.
    int DetailRow(const QString& text) {
        const auto lines = DetailLines();
        return static_cast<int>(std::find(lines.begin(), lines.end(), text) - lines.begin());
    }
    // Only visible ViewerWindow top-level widgets count, so hidden viewers are left out of the
    // tallies.
    std::vector<ViewerWindow*> Viewers() {
        std::vector<ViewerWindow*> viewers;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* viewer = qobject_cast<ViewerWindow*>(widget); viewer && viewer->isVisible()) viewers.push_back(viewer);
        return viewers;
    }
    // Pictures are saved for people to look at; only the save itself is checked.
    void Picture(QWidget* widget, const QString& name) {
        ASSERT_TRUE(QDir().mkpath(UI_PICTURE_DIR));
        EXPECT_TRUE(widget->grab().save(QString("%1/%2.png").arg(UI_PICTURE_DIR, name)));
    }
    // A Read run: the session log of the day gets the run's lines.
    void ReadRun() {
        // The first wait sees the step start writing lines; the second waits for the run buttons
        // to come back, i.e. the step has ended.
        PageButton(pageid::kRead)->click();
        ASSERT_TRUE(PumpUntil([&] { return !Lines().empty(); }));
        ASSERT_TRUE(PumpUntil([&] { return RunButtonsEnabled(true); }));
    }

    // Members are built in declaration order, so home_ exists before the ScopedEnv members below
    // take its path.
    TempDir home_;
    ScopedEnv homeEnv_{"HOME", home_.path()};
    ScopedEnv configEnv_{"XDG_CONFIG_HOME", home_ / "config"};
    // Leaving XDG_DATA_HOME unset puts the trash under HOME/.local/share/Trash, where the delete
    // test looks for it.
    ScopedEnv dataEnv_{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv hinEnv_{"HIN_CLIENT_INFO", std::nullopt};
    ScopedEnv proxyEnv_{"http_proxy", std::nullopt};
    ScopedEnv proxyUpperEnv_{"HTTP_PROXY", std::nullopt};
    ScopedEnv noProxyEnv_{"no_proxy", std::nullopt};
    FakeFolderPicker picker_;
};

TEST_F(RealPages, ConfigurationPutsReachTheIniAndTheInfoPageFollowsTheTrustCenter) {
    ASSERT_TRUE(StartPages());
    ShowPage(2);
    ConfigPage* page = Config();
    QComboBox* centers = page->Combo(configid::kTrustCenter);
    // At least two centers are needed so that a different index can be chosen later.
    ASSERT_GE(centers->count(), 2) << "the fixture configuration offers several trust centers";
    // The combo's text only has to begin with the server's name, ignoring case.
    EXPECT_TRUE(centers->currentText().startsWith(QString::fromStdU16String(Prop(&IZelvik::get_trustCenter)),
                                                  Qt::CaseInsensitive));
    // No HIN Client: the login box stays empty.
    EXPECT_EQ(page->Combo(configid::kLogin)->count(), 0);

    // Typing into the input folder puts each non-empty text; emptying it puts nothing.
    QLineEdit* input = page->Edit(configid::kInput);
    const std::string typed = home_ / "typed";
    // Emptying the box puts nothing, so the property still holds the folder StartPages set.
    input->clear();
    EXPECT_EQ(Prop(&IZelvik::get_inputDirectory), mcom::Utf16FromAnsi(home_ / "input/"));
    // Each inserted character is one edit and so one put; after the last one the property starts
    // with the whole typed path, and rfind(..., 0) == 0 checks exactly that prefix.
    for (char c : typed) input->insert(QString(QChar(c)));
    EXPECT_EQ(mcom::AnsiFromUtf16(Prop(&IZelvik::get_inputDirectory)).rfind(typed, 0), 0u);
    EXPECT_NE(Ini().find(typed), std::string::npos) << Ini();

    // The ZSR filter is put also when emptied.
    QLineEdit* zsr = page->Edit(configid::kZsr);
    zsr->setText("Z123456");
    EXPECT_EQ(Prop(&IZelvik::get_zsrDownFilter), u"Z123456");
    // Unlike the folder boxes, an emptied ZSR box is still put, leaving an empty string.
    zsr->clear();
    EXPECT_EQ(Prop(&IZelvik::get_zsrDownFilter), u"");

    // The archive switch follows the box.
    QCheckBox* archive = page->Archive();
    const bool before = archive->isChecked();
    archive->click();
    mcom::VARIANT_BOOL with = 0;
    ASSERT_EQ(program_->Context().server.Get()->get_withArchive(&with), mcom::S_OK);
    // Any value other than VARIANT_FALSE counts as on, so the switch must be the opposite of the
    // box's state before the click.
    EXPECT_EQ(with != mcom::VARIANT_FALSE, !before);

    // The folder browser: cancel changes nothing, a pick puts the folder and shows it.
    QLineEdit* work = page->Edit(configid::kWork);
    const QString workBefore = work->text();
    // With no answer set, the picker acts as a cancel and the work box keeps its text.
    picker_.answer.reset();
    page->Button(configid::kBrowseWork)->click();
    EXPECT_EQ(picker_.asked, 1);
    EXPECT_EQ(work->text(), workBefore);
    fs::create_directories(home_ / "picked");
    picker_.answer = QString::fromStdString(home_ / "picked");
    page->Button(configid::kBrowseWork)->click();
    EXPECT_EQ(work->text().toStdString(), home_ / "picked");
    // The property only has to start with the picked path, since the server may add to it.
    EXPECT_EQ(mcom::AnsiFromUtf16(Prop(&IZelvik::get_workDirectory)).rfind(home_ / "picked", 0), 0u);

    // Another trust center: the server and the info page follow.
    const std::string iniBefore = Ini();
    // Picks whichever of the first two entries is not current: 0 gives 1, anything else gives 0.
    const int other = centers->currentIndex() == 0 ? 1 : 0;
    centers->setCurrentIndex(other);
    // setCurrentIndex alone does not emit activated, so the signal is emitted by hand the way a
    // user's choice would emit it.
    Q_EMIT centers->activated(other);
    const std::u16string chosen = Prop(&IZelvik::get_trustCenter);
    EXPECT_EQ(QString::fromStdU16String(chosen), centers->itemText(other));
    ShowPage(3);
    // The telephone is read after the switch, so the info page must show the new center's number.
    const std::u16string tel = Prop(&IZelvik::get_tcTel);
    EXPECT_EQ(Info()->Label(infoid::kTrustCenter)->text().toStdU16String(), TrustCenterText(chosen, tel));
    EXPECT_EQ(Info()->Label(infoid::kEan)->text().toStdU16String(), Prop(&IZelvik::get_ean));
    EXPECT_EQ(Info()->Label(infoid::kEsr)->text().toStdU16String(), Prop(&IZelvik::get_esr));
    // The versions: ours, the server's, and an empty HIN Client line without a HIN Client.
    ASSERT_GE(Info()->Labels().size(), 10u);
    EXPECT_EQ(Info()->Labels()[0]->text(), "Zelvik Dorvan GUI V4.2.0");
    EXPECT_EQ(Info()->Labels()[1]->text().toStdU16String(), Prop(&IZelvik::get_zelvikVersion));
    // Without a HIN Client its version line stays empty.
    EXPECT_TRUE(Info()->Labels()[2]->text().isEmpty());
    // The system's description names the running kernel.
    std::string kernel = testsupport::RunCommand("uname -r").output;
    while (!kernel.empty() && kernel.back() == '\n') kernel.pop_back();
    // uname's trailing newlines are stripped so the release string can be matched inside the
    // label.
    EXPECT_TRUE(Info()->Labels()[9]->text().contains(QString::fromStdString(kernel)))
        << Info()->Labels()[9]->text().toStdString();
    // The server keeps the choice (as the center's id).
    EXPECT_NE(Ini(), iniBefore);
}

// Runs Read, then opens the day's session log and an archived file with their viewers.
TEST_F(RealPages, TheViewerShowsTheSessionLogOfARealRun) {
    ASSERT_TRUE(StartPages());
    ReadRun();
    const QString session = QString::fromStdU16String(Prop(&IZelvik::get_session));
    // The log is named after the session under work/logs.
    const std::string log = home_ / ("work/logs/" + session.toStdString() + ".log");
    // Without a HIN login the run reads no file, so its lines name none; records about files are
    // appended as a second writer would, while the server keeps the log.
    const std::string serverLines = testsupport::ReadFileBytes(log);
    // The server's own lines must already be in the log before the extra lines are appended behind
    // them.
    ASSERT_NE(serverLines.find("|1|2|0|"), std::string::npos) << serverLines;
    // Appends three time-stamped lines in cp1252 with CRLF endings: two about invoice_v1.xml and
    // one about invoice_v2.xml.
    const std::string script =
        "import sys,time\nt=int(time.time())\nwith open(sys.argv[1],'a',newline='\\r\\n',encoding='cp1252') as f:\n"
        "    f.write('%d|1|2|0|2|invoice_v1.xml|eingelesen\\n'%t)\n"
        "    f.write('%d|3|2|1|5|invoice_v2.xml|Schema verletzt|Zeile 3\\n'%t)\n"
        "    f.write('%d|1|2|8|2|invoice_v1.xml|geschrieben\\n'%t)\n";
    ASSERT_EQ(testsupport::RunCommand("python3 -c " + testsupport::ShellQuote(script) + " " + testsupport::ShellQuote(log)).exitCode, 0);
    ShowPage(1);
    Details()->Radio(detailsid::kLogs)->click();
    // DetailRow gives count() when the session is missing, which the ASSERT below catches.
    const int row = DetailRow(session);
    ASSERT_LT(row, Details()->List()->count());
    Details()->List()->setCurrentRow(row);
    Details()->OpenSelected();
    ASSERT_EQ(Viewers().size(), 1u);
    ViewerWindow* viewer = Viewers()[0];
    EXPECT_EQ(viewer->windowTitle(), session);
    // A log opened on its own has no invoice pane.
    EXPECT_EQ(viewer->Invoice(), nullptr);
    ASSERT_NE(viewer->Log(), nullptr);
    // Every line a run wrote about a file is shown (the step's own lines name none).
    ASSERT_EQ(viewer->Log()->count(), 3) << testsupport::ReadFileBytes(log);
    EXPECT_TRUE(viewer->Log()->item(0)->text().endsWith(" READ MODU INFO invoice_v1.xml: eingelesen"));
    EXPECT_TRUE(viewer->Log()->item(1)->text().endsWith(" CHEC MODU FEHLER invoice_v2.xml: Schema verletzt|Zeile 3"));
    EXPECT_TRUE(viewer->Log()->item(2)->text().endsWith(" WRIT MODU INFO invoice_v1.xml: geschrieben"));
    // Each shown line begins with a two-character field followed by a colon.
    EXPECT_EQ(viewer->Log()->item(0)->text().mid(2, 1), ":");
    // Without an invoice pane the log takes the whole window.
    EXPECT_EQ(viewer->Log()->geometry(), QRect(0, 0, viewer->width(), viewer->height()));
    Picture(viewer, "viewer-log");

    // A file of the day's error or archive folder with its log: the pane above, the list below.
    const std::string day = home_ / ("work/archive/" + session.toStdString());
    // The archive day folder is named like the session, so the same row text finds it.
    fs::create_directories(day);
    testsupport::WriteFileBytes(day + "/invoice_v1.xml", "<x/>");
    Details()->Radio(detailsid::kArchive)->click();
    // The first open enters the day's folder, the second opens the file in it.
    Details()->List()->setCurrentRow(DetailRow(session));
    Details()->OpenSelected();
    Details()->List()->setCurrentRow(DetailRow("invoice_v1.xml"));
    Details()->OpenSelected();
    ASSERT_EQ(Viewers().size(), 2u);
    // The new viewer is whichever of the two is not the first.
    ViewerWindow* both = Viewers()[0] == viewer ? Viewers()[1] : Viewers()[0];
    ASSERT_NE(both->Invoice(), nullptr);
    ASSERT_NE(both->Log(), nullptr);
    EXPECT_EQ(both->windowTitle().toStdString(), day + "/invoice_v1.xml");
    // The invoice pane shows the string table's entry 145, not the file's bytes.
    EXPECT_EQ(both->Invoice()->Doc().toStdU16String(), LoadLocalizedString(145));
    const int h = both->height();
    // The invoice pane gets three quarters of the height by integer division and the log the rest;
    // e.g. h = 601 gives 450 and 151.
    EXPECT_EQ(both->Invoice()->geometry(), QRect(0, 0, both->width(), h * 3 / 4));
    EXPECT_EQ(both->Log()->geometry(), QRect(0, h * 3 / 4, both->width(), h - h * 3 / 4));
    // Of the log's lines only the two about invoice_v1.xml belong to this file.
    ASSERT_EQ(both->Log()->count(), 2);
    for (int i = 0; i < both->Log()->count(); ++i)
        EXPECT_TRUE(both->Log()->item(i)->text().contains(" invoice_v1.xml: "));
    Picture(both, "viewer-file-and-log");
    // The viewers belong to the page that opened them and go with the main window.
    EXPECT_EQ(both->parentWidget(), Details());
}

TEST_F(RealPages, DeleteAsksThenMovesToTheTrashAndRefusesTheWayBack) {
    ASSERT_TRUE(StartPages());
    ShowPage(1);
    DetailsPage* page = Details();
    // Before any view: nothing happens.
    page->DeleteButton()->click();
    EXPECT_TRUE(dialogs_.asked.empty());

    page->Radio(detailsid::kNotSent)->click();
    ASSERT_EQ(page->List()->count(), 2);
    page->List()->setCurrentRow(DetailRow("invoice_v1.xml"));
    // A declined question leaves the file and the list as they were.
    dialogs_.answer = false;
    page->DeleteButton()->click();
    ASSERT_EQ(dialogs_.asked.size(), 1u);
    EXPECT_TRUE(dialogs_.asked[0].text.contains("invoice_v1.xml"));
    EXPECT_TRUE(fs::exists(home_ / "input/invoice_v1.xml"));
    EXPECT_EQ(page->List()->count(), 2);

    // After a yes the file goes to the trash, with its data under files and its .trashinfo record
    // under info.
    dialogs_.answer = true;
    page->DeleteButton()->click();
    EXPECT_FALSE(fs::exists(home_ / "input/invoice_v1.xml"));
    EXPECT_TRUE(fs::exists(home_ / ".local/share/Trash/files/invoice_v1.xml"));
    EXPECT_TRUE(fs::exists(home_ / ".local/share/Trash/info/invoice_v1.xml.trashinfo"));
    ASSERT_EQ(page->List()->count(), 1);
    EXPECT_EQ(page->List()->item(0)->text(), "invoice_v2.xml");

    // In a day's folder the ".." line is refused without a question; the whole day can go.
    fs::create_directories(home_ / "work/err/2026-12-15");
    testsupport::WriteFileBytes(home_ / "work/err/2026-12-15/bad.xml", "bad");
    page->Radio(detailsid::kRejected)->click();
    // The day's folder is its own row; opening it switches to the kErrorDay view.
    page->List()->setCurrentRow(DetailRow("2026-12-15"));
    page->OpenSelected();
    EXPECT_EQ(page->Model().View(), view::kErrorDay);
    page->List()->setCurrentRow(DetailRow(".."));
    const size_t asked = dialogs_.asked.size();
    page->DeleteButton()->click();
    // The ".." row is refused before any question, and it stays in the list.
    EXPECT_EQ(dialogs_.asked.size(), asked);
    EXPECT_NE(DetailRow(".."), page->List()->count());
    // Opening ".." goes back to the list of days.
    page->OpenSelected();
    EXPECT_EQ(page->Model().View(), view::kErrorDays);
    page->List()->setCurrentRow(DetailRow("2026-12-15"));
    // The answer is still true from before, so the whole day folder is moved into the trash with
    // its contents.
    page->DeleteButton()->click();
    EXPECT_FALSE(fs::exists(home_ / "work/err/2026-12-15"));
    EXPECT_EQ(testsupport::ReadFileBytes(home_ / ".local/share/Trash/files/2026-12-15/bad.xml"), "bad");

    // The response views never delete.
    fs::create_directories(home_ / "work/responses");
    testsupport::WriteFileBytes(home_ / "work/responses/r.xml", "r");
    page->Radio(detailsid::kResponses)->click();
    // Whatever row is selected, response views neither ask nor delete.
    page->List()->setCurrentRow(0);
    const size_t askedBefore = dialogs_.asked.size();
    page->DeleteButton()->click();
    EXPECT_EQ(dialogs_.asked.size(), askedBefore);
    EXPECT_TRUE(fs::exists(home_ / "work/responses/r.xml"));
}

// The same fixture, run once for each language value.
class RealPagePictures : public RealPages, public ::testing::WithParamInterface<const char*> {};

TEST_P(RealPagePictures, DetailsConfigurationAndInfoAfterARun) {
    const std::string language = GetParam();
    // "fr" selects fr_CH; any other value selects de_CH.
    ScopedEnv locale("LANGUAGE", language == "fr" ? std::string("fr_CH") : std::string("de_CH"));
    ASSERT_TRUE(StartPages());
    ReadRun();
    ShowPage(1);
    Details()->Radio(detailsid::kLogs)->click();
    // The first row is selected so the picture shows a selection.
    Details()->List()->setCurrentRow(0);
    Picture(Window(), QString("real-page1-%1").arg(language.c_str()));
    ShowPage(2);
    Picture(Window(), QString("real-page2-%1").arg(language.c_str()));
    ShowPage(3);
    Picture(Window(), QString("real-page3-%1").arg(language.c_str()));
}

INSTANTIATE_TEST_SUITE_P(Languages, RealPagePictures, ::testing::Values("de", "fr"));

}  // namespace
#endif
