#pragma once
// What every window of the program shares: the server, the event sink, the fonts and the
// desktop services.
#include <QFont>

#include "ui/core/event_sink.h"
#include "ui/core/server.h"
#include "ui/widgets/desktop_services.h"
#include "ui/widgets/services.h"

namespace zelvikui {

struct AppContext {
    Server server;
    ZelvikEventsHandler* events = nullptr;  // exists before the first receiver, outlives the last
    QFont headerFont;                       // the main window's header
    QFont listFont;                         // the message list and the viewer's log list
    QFont guiFont;                          // buttons, labels and the tab control
    Dialogs* dialogs = nullptr;
    UrlOpener* opener = nullptr;
    ViewerOpener* viewer = nullptr;
    FolderPicker* folders = nullptr;
    RecycleBin* recycleBin = nullptr;
};

// The fonts as the program creates them: Arial bold with a cell height of 24 pixels, Courier
// New with a character height of 11 pixels, and the controls' font.
QFont MakeHeaderFont();
QFont MakeListFont();
QFont MakeGuiFont();

// The control a window keeps under an id (its "controlId" property).
QWidget* FindControl(QWidget* parent, int id);
void SetControlId(QWidget* control, int id);

}  // namespace zelvikui
