// Drives automatic passes through the desktop program under Qt's offscreen platform, as a user
// would: the program starts the registered server, the Auto button is clicked (a transmission
// question is answered yes), and a pass has ended when the run buttons are back after the send
// step's end (or, for a pass that another client cancelled, after the end of the step that
// reported "Bearbeitung abgebrochen"). With --passes N the button is clicked again once the
// server has sent no event for a second after the buttons came back. For each pass it prints the
// CLOCK_MONOTONIC time at which the buttons came back, the message lines of the pass and the bar;
// it saves a picture of the main page into the folder named by ZELVIK_UI_PICTURES when set.
// Exit code 0 when every pass ended with its buttons back, each one that was not cancelled with
// a full bar for the four steps.
//
//   ui_auto_driver [--timeout SECONDS] [--archive] [--passes N] [--event-pause MS]
//
// --timeout bounds each pass (150 s). --event-pause MS: the program answers each event of the
// first pass MS late, as a busy desktop would, so that each file of a step takes at least that.
#include <QApplication>
#include <QDir>
#include <QThread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "ui/core/event_sink.h"
#include "ui/core/layout.h"
#include "ui/widgets/main_page.h"
#include "ui/widgets/program.h"
#include "ui/widgets/progress_bar.h"

namespace {

using namespace zelvikui;
using Clock = std::chrono::steady_clock;

class YesDialogs : public Dialogs {
public:
    bool AskYesNo(QWidget*, const QString&, const QString& text) override {
        std::printf("question: %s\n", text.toUtf8().constData());
        return true;
    }
    void Inform(QWidget*, const QString&, const QString&) override {}
};

// Notes when the last event came and the pass's "Bearbeitung abgebrochen"; answers late while
// a pause is set.
class EventWatch : public EventReceiver {
public:
    using EventReceiver::EventReceiver;
    void OnEvent(int32_t, int32_t mclass, int32_t, int32_t code, const std::u16string&,
                 const std::u16string&) override {
        if (mclass == 2 && code == ActivityMonitor::kCancelled) ++cancels;
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        last = Clock::now();
    }
    std::chrono::milliseconds pause{0};
    int cancels = 0;
    Clock::time_point last = Clock::now();
};

bool ButtonsBack(MainPage& page) {
    for (int id = pageid::kAuto; id <= pageid::kWrite; ++id)
        if (!page.Button(id)->isEnabled()) return false;
    return page.Monitor()->Awaited() == ActivityMonitor::kNone;
}

double MonotonicSeconds(Clock::time_point at) { return std::chrono::duration<double>(at.time_since_epoch()).count(); }

// Runs Qt's events until the condition holds or the time is up; whether it held.
template <class Done>
bool PumpUntil(Done done, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
        if (done()) return true;
        QThread::msleep(5);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    int timeout = 150;
    int passes = 1;
    int pauseMs = 0;
    bool archive = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::printf("usage: ui_auto_driver [--timeout SECONDS] [--archive] [--passes N] [--event-pause MS]\n"
                        "Auto passes through the desktop program (offscreen), each within the time-out; the first "
                        "one's events answered MS late. ZELVIK_UI_PICTURES=DIR keeps a picture of its main page in "
                        "DIR/auto-real-server.png.\n");
            return 0;
        }
        if (arg == "--timeout" && i + 1 < argc) timeout = std::atoi(argv[++i]);
        if (arg == "--passes" && i + 1 < argc) passes = std::atoi(argv[++i]);
        if (arg == "--event-pause" && i + 1 < argc) pauseMs = std::atoi(argv[++i]);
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
    QListWidget* list = page->List();
    auto watch = std::make_unique<EventWatch>(*program.Context().events);
    watch->pause = std::chrono::milliseconds(pauseMs);

    bool good = true;
    for (int pass = 1; pass <= passes && good; ++pass) {
        if (pass > 1) {
            // The cancelled pass's last events may come after the buttons are back: the next click
            // waits until the server has been silent for a second.
            watch->pause = std::chrono::milliseconds(0);
            PumpUntil([&] { return Clock::now() - watch->last >= std::chrono::seconds(1); },
                      Clock::now() + std::chrono::seconds(timeout));
        }
        watch->cancels = 0;
        const int firstLine = list->count();
        page->Button(pageid::kAuto)->click();
        const bool started = page->Monitor()->Awaited() != ActivityMonitor::kNone;
        const bool ended = started && PumpUntil([&] {
            return page->Button(pageid::kAuto)->isEnabled() && ButtonsBack(*page);
        }, Clock::now() + std::chrono::seconds(timeout));
        const bool cancelled = watch->cancels > 0;
        if (ended) {
            std::printf("pass %d: run buttons back at %.6f%s\n", pass, MonotonicSeconds(Clock::now()),
                        cancelled ? " (cancelled)" : "");
        }
        watch->last = Clock::now();
        for (int i = firstLine; i < list->count(); ++i)
            std::printf("list: %s\n", list->item(i)->text().toUtf8().constData());
        const ProgressModel& bar = page->Progress()->Receiver().Model();
        bool full = true;
        for (int s = 0; s < 4; ++s) {
            std::printf("segment %d: %d of %d%s\n", s, bar.Done(s), bar.Total(s), bar.Error(s) ? " (red)" : "");
            full = full && bar.Total(s) > 0 && bar.Done(s) == bar.Total(s);
        }
        if (!started) {
            std::printf("pass %d: Auto did not start a pass\n", pass);
        } else if (!ended) {
            std::printf("the pass did not end within %d s\n", timeout);
        } else if (!cancelled && !full) {
            std::printf("pass %d: the bar is not full\n", pass);
        }
        good = ended && (cancelled || full);
        std::fflush(stdout);
    }
    if (const char* pictures = std::getenv("ZELVIK_UI_PICTURES")) {
        QDir().mkpath(pictures);
        program.Window()->grab().save(QString("%1/auto-real-server.png").arg(pictures));
    }
    watch.reset();
    program.End();
    return good ? 0 : 1;
}
