// Drives one automatic pass through the desktop program under Qt's offscreen platform, as a user
// would: the program starts the registered server, the Auto button is clicked (a transmission
// question is answered yes), and the pass has ended when the run buttons are back after the send
// step's end. Prints the message list; saves a picture of the main page into the folder named by
// ZELVIK_UI_PICTURES when set. Exit code 0 when the pass ended with a full bar for the four steps.
//
//   ui_auto_driver [--timeout SECONDS] [--archive]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ui/core/layout.h"
#include "ui/widgets/main_page.h"
#include "ui/widgets/program.h"
#include "ui/widgets/progress_bar.h"

namespace {

using namespace zelvikui;

class YesDialogs : public Dialogs {
public:
    bool AskYesNo(QWidget*, const QString&, const QString& text) override {
        std::printf("question: %s\n", text.toUtf8().constData());
        return true;
    }
    void Inform(QWidget*, const QString&, const QString&) override {}
};

bool ButtonsBack(MainPage& page) {
    for (int id = pageid::kAuto; id <= pageid::kWrite; ++id)
        if (!page.Button(id)->isEnabled()) return false;
    return page.Monitor()->Awaited() == ActivityMonitor::kNone;
}

}  // namespace

int main(int argc, char** argv) {
    int timeout = 150;
    bool archive = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::printf("usage: ui_auto_driver [--timeout SECONDS] [--archive]\n"
                        "One Auto pass through the desktop program (offscreen); ZELVIK_UI_PICTURES=DIR keeps a "
                        "picture of its main page in DIR/auto-real-server.png.\n");
            return 0;
        }
        if (arg == "--timeout" && i + 1 < argc) timeout = std::atoi(argv[++i]);
        if (arg == "--archive") archive = true;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    YesDialogs dialogs;
    ProgramOptions options;
    options.dialogs = &dialogs;
    Program program(std::move(options));
    if (program.Begin() != Program::Start::kRunning) {
        std::printf("the program did not start\n");
        return 1;
    }
    if (archive) program.Context().server.Get()->put_withArchive(mcom::VARIANT_TRUE);
    auto* page = static_cast<MainPage*>(program.Window()->Page(0));
    page->Button(pageid::kAuto)->click();

    QElapsedTimer timer;
    timer.start();
    bool ended = false;
    while (timer.elapsed() < timeout * 1000LL) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        if (!page->Button(pageid::kAuto)->isEnabled()) continue;
        if ((ended = ButtonsBack(*page))) break;
        QThread::msleep(5);
    }
    QListWidget* list = page->List();
    for (int i = 0; i < list->count(); ++i) std::printf("list: %s\n", list->item(i)->text().toUtf8().constData());
    const ProgressModel& bar = page->Progress()->Receiver().Model();
    bool full = true;
    for (int s = 0; s < 4; ++s) {
        std::printf("segment %d: %d of %d%s\n", s, bar.Done(s), bar.Total(s), bar.Error(s) ? " (red)" : "");
        full = full && bar.Total(s) > 0 && bar.Done(s) == bar.Total(s);
    }
    if (const char* pictures = std::getenv("ZELVIK_UI_PICTURES")) {
        QDir().mkpath(pictures);
        program.Window()->grab().save(QString("%1/auto-real-server.png").arg(pictures));
    }
    program.End();
    if (!ended) std::printf("the pass did not end within %d s\n", timeout);
    return ended && full ? 0 : 1;
}
