#pragma once
// The program's start-up and teardown around Qt's event loop: single instance, fonts, the
// client's single-threaded apartment, the server made by its ProgID, the event sink, the main
// window; at the end the sink is disconnected and released, then the server, then the apartment.
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/mcom/apartment.h"
#include "ui/core/single_instance.h"
#include "ui/widgets/app_context.h"
#include "ui/widgets/main_window.h"
#include "ui/widgets/viewer.h"

namespace zelvikui {

inline constexpr const char* kServerName = "zelvik";
// The longest the end of the program waits for each of its last calls (the sink's removal).
inline constexpr std::chrono::milliseconds kTeardownCallLimit{std::chrono::seconds(5)};

struct ProgramOptions {
    PageFactories pages = DefaultPageFactories();
    Dialogs* dialogs = nullptr;       // Qt's message boxes when null
    UrlOpener* opener = nullptr;      // the desktop's opener when null
    ViewerOpener* viewer = nullptr;   // the viewer when null
    FolderPicker* folders = nullptr;  // Qt's folder dialog when null
    RecycleBin* recycleBin = nullptr; // the user's trash, asking through the dialogs, when null
    std::string instanceFolder;       // the runtime folder when empty
    std::string serverName = kServerName;
    std::chrono::milliseconds callLimit = kServerCallLimit;  // each call to the server
};

// Makes the server object from a braced CLSID or a ProgID; null when any step fails.
mcom::Ptr<IZelvik> CreateServer(const std::string& name);

class Program : public QObject {
    Q_OBJECT
public:
    enum class Start { kRunning, kSecondCopy, kNoServer, kNoWindow };

    explicit Program(ProgramOptions options = {});
    ~Program() override;

    // The single-instance check: false for a second copy, which has asked the first one to
    // show itself (needs no Qt application).
    bool ClaimInstance();
    // Needs the Qt application. kRunning: the main window is shown and the loop may run.
    Start Begin();
    // Disconnects and releases in the fixed order; runs by itself at destruction.
    void End();

    MainWindow* Window() const { return window_; }
    AppContext& Context() { return context_; }
    SingleInstance& Instance() { return instance_; }

protected:
    // While a server call waits, user input goes only to the Quit button (and the window's
    // close); everything else the window gets meanwhile (paints, sizes, timers) is handled.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnApartmentReady();
    void OnShowRequest();
    void ServeWhileWaiting();

    ProgramOptions options_;
    std::shared_ptr<CallWaiting> waiting_ = std::make_shared<CallWaiting>();
    bool filtering_ = false;
    SingleInstance instance_;
    std::optional<mcom::ApartmentScope> apartment_;
    mcom::Ptr<mcom::Object<ZelvikEventsHandler>> events_;
    AppContext context_;
    MessageBoxDialogs messageBoxes_;
    DesktopUrlOpener desktopOpener_;
    WindowViewerOpener windowViewer_{context_};
    QtFolderPicker folderPicker_;
    TrashRecycleBin trashBin_{context_.dialogs};
    QPointer<MainWindow> window_;
    std::unique_ptr<QSocketNotifier> apartmentNotifier_;
    std::unique_ptr<QSocketNotifier> instanceNotifier_;
    bool claimed_ = false;
    bool ended_ = false;
};

// The whole program: 0 at the end, also when it ends at start-up.
int RunProgram(int argc, char** argv, ProgramOptions options = {});

}  // namespace zelvikui
