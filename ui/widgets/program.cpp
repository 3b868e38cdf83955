/*
 * Runs the program around Qt's event loop. Begin claims the single instance, fills the shared
 * context with fonts and services, enters a single-threaded apartment, makes the server and the
 * event sink, then shows the main window. Every server call shares waiting_, whose limit bounds it
 * and whose hook pumps Qt events meanwhile, while the event filter drops user input during a call.
 * Socket notifiers wake the loop for incoming apartment calls and for second copies' show
 * requests. End undoes all of this in a fixed order and runs only once.
 */
#include "ui/widgets/program.h"

#include <QApplication>
#include <QEvent>

#include "platform/mcom/activation.h"
#include "ui/core/layout.h"
#include "ui/widgets/logo.h"

namespace zelvikui {

using namespace mcom;

// Any failing step gives a null pointer: the name becomes a CLSID, the object is activated in any
// context as IUnknown, passed to RunObject, and only then queried for IZelvik.
Ptr<IZelvik> CreateServer(const std::string& name) {
    CLSID clsid{};
    if (Failed(ClsidFromString(name, &clsid))) return {};
    Ptr<IUnknown> unknown;
    if (Failed(ActivateObject(clsid, nullptr, kContextAll, IUnknown::kIid, unknown.PutVoid())) || !unknown) return {};
    if (Failed(RunObject(unknown.Get()))) return {};
    Ptr<IZelvik> server;
    if (Failed(unknown.As(&server))) return {};
    return server;
}

// instance_ reads options_ after the move, which works because options_ is declared before
// instance_ and so is set up first.
Program::Program(ProgramOptions options) : options_(std::move(options)), instance_(options_.instanceFolder) {
    waiting_->limit = options_.callLimit;
    waiting_->whileWaiting = [this] { ServeWhileWaiting(); };
}

Program::~Program() { End(); }

// Once claimed, later calls return true at once; a failed claim asks the running copy to come
// forward, waiting at most kShowRequestTimeout, and leaves claimed_ false.
bool Program::ClaimInstance() {
    if (claimed_) return true;
    if (!instance_.Claim()) {
        instance_.AskFirstToShow(kShowRequestTimeout);
        return false;
    }
    claimed_ = true;
    return true;
}

Program::Start Program::Begin() {
    if (!ClaimInstance()) return Start::kSecondCopy;
    context_.headerFont = MakeHeaderFont();
    context_.listFont = MakeListFont();
    context_.guiFont = MakeGuiFont();
    // Each service falls back to the Program's own implementation when the options leave it null.
    context_.dialogs = options_.dialogs ? options_.dialogs : &messageBoxes_;
    context_.opener = options_.opener ? options_.opener : &desktopOpener_;
    context_.viewer = options_.viewer ? options_.viewer : &windowViewer_;
    context_.folders = options_.folders ? options_.folders : &folderPicker_;
    context_.recycleBin = options_.recycleBin ? options_.recycleBin : &trashBin_;

    // The apartment is entered before any object is made and is reset last in End.
    apartment_.emplace(ApartmentKind::kSingleThreaded);
    if (QCoreApplication* application = QCoreApplication::instance()) {
        application->installEventFilter(this);
        filtering_ = true;
    }
    {
        Server::Bounded bounded(waiting_);
        context_.server = Server(CreateServer(options_.serverName), waiting_);
    }
    // On this early return the apartment and event filter stay until End removes them.
    if (!context_.server) return Start::kNoServer;

    if (Failed(MakeObject<ZelvikEventsHandler>(&events_))) return Start::kNoServer;
    context_.events = events_.Get();
    // Calls into the sink wait in the apartment until its descriptor is seen here.
    const int fd = ApartmentEventFd();
    if (fd >= 0) {
        apartmentNotifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        connect(apartmentNotifier_.get(), &QSocketNotifier::activated, this, &Program::OnApartmentReady);
    }
    {
        Server::Bounded bounded(waiting_);
        events_->Connect(context_.server.Get());
    }

    window_ = new MainWindow(context_, options_.pages);
    window_->show();
    // Show requests are watched only when the instance has a listening descriptor.
    if (instance_.ListenFd() >= 0) {
        instanceNotifier_ = std::make_unique<QSocketNotifier>(instance_.ListenFd(), QSocketNotifier::Read);
        connect(instanceNotifier_.get(), &QSocketNotifier::activated, this, &Program::OnShowRequest);
    }
    return Start::kRunning;
}

void Program::OnApartmentReady() { ProcessIncomingCalls(); }

void Program::ServeWhileWaiting() {
    if (QCoreApplication::instance() == nullptr) return;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool Program::eventFilter(QObject* watched, QEvent* event) {
    // Only widget input is blocked, and only while a server call waits; returning true swallows
    // it. Every other event type passes.
    if (!context_.server.CallWaits() || !watched->isWidgetType()) return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd: {
        // With no window, quit is null, so input to every widget is dropped.
        QWidget* quit = window_ ? window_->Button(mainid::kQuit) : nullptr;
        return watched != quit;
    }
    default:
        return false;
    }
}

void Program::OnShowRequest() {
    // Without a usable request nothing happens; otherwise the request is answered even when the
    // window is gone.
    std::optional<int> request = instance_.TakeShowRequest();
    if (!request) return;
    if (window_) window_->ComeToFront();
    SingleInstance::Answer(*request);
}

void Program::End() {
    if (ended_) return;
    ended_ = true;
    // Show requests stop first, so none reaches a window being deleted.
    instanceNotifier_.reset();
    // The window (and with it the receivers) goes while the sink still lives.
    delete window_.data();
    if (filtering_ && QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(this);
    filtering_ = false;
    // A server that hangs holds the end only briefly; one given up on is not waited for at all.
    waiting_->limit = std::min(waiting_->limit, kTeardownCallLimit);
    // With the hook cleared, teardown calls no longer pump Qt events.
    waiting_->whileWaiting = nullptr;
    if (events_) {
        Server::Bounded bounded(waiting_);
        events_->Disconnect();
        events_.Reset();
    }
    context_.events = nullptr;
    // The sink is released before the server, and the apartment notifier and the apartment go
    // last.
    context_.server.Reset();
    apartmentNotifier_.reset();
    apartment_.reset();
}

int RunProgram(int argc, char** argv, ProgramOptions options) {
    InitTransparentBlt();
    Program program(std::move(options));
    // A second copy needs no display: it only asks the first one to show itself.
    if (!program.ClaimInstance()) return 0;
    QApplication application(argc, argv);
    application.setFont(MakeGuiFont());
    // Everything the program made goes before the application does.
    if (program.Begin() == Program::Start::kRunning) application.exec();
    // Also runs when Begin did not reach kRunning, releasing whatever it made.
    program.End();
    return 0;
}

}  // namespace zelvikui
