#pragma once
// What the pages ask of the desktop, behind small interfaces with real and fake versions:
// message boxes, opening an address, and the viewer of a file with its session log.
#include <QString>

class QWidget;

namespace zelvikui {

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // A yes/no warning; true for yes.
    virtual bool AskYesNo(QWidget* owner, const QString& caption, const QString& text) = 0;
    virtual void Inform(QWidget* owner, const QString& caption, const QString& text) = 0;
};

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual void Open(const QString& address) = 0;
};

// Opens the viewer for a file of the error folder, with the session log of the given date.
class ViewerOpener {
public:
    virtual ~ViewerOpener() = default;
    virtual void OpenViewer(QWidget* owner, const QString& filePath, const QString& sessionName) = 0;
};

// Qt's modal message boxes.
class MessageBoxDialogs : public Dialogs {
public:
    bool AskYesNo(QWidget* owner, const QString& caption, const QString& text) override;
    void Inform(QWidget* owner, const QString& caption, const QString& text) override;
};

// The desktop's opener for addresses.
class DesktopUrlOpener : public UrlOpener {
public:
    void Open(const QString& address) override;
};

// Until the viewer exists: remembers the last request and opens nothing.
class PendingViewerOpener : public ViewerOpener {
public:
    void OpenViewer(QWidget*, const QString& filePath, const QString& sessionName) override {
        lastFile = filePath;
        lastSession = sessionName;
    }
    QString lastFile;
    QString lastSession;
};

}  // namespace zelvikui
