/*
 * Implements the Qt-backed dialogs and the desktop address opener.
 */
#include "ui/widgets/services.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>

namespace zelvikui {

bool MessageBoxDialogs::AskYesNo(QWidget* owner, const QString& caption, const QString& text) {
    // Yes is the default button; any other way of closing the box counts as no.
    return QMessageBox::warning(owner, caption, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) ==
           QMessageBox::Yes;
}

void MessageBoxDialogs::Inform(QWidget* owner, const QString& caption, const QString& text) {
    QMessageBox::information(owner, caption, text);
}

void DesktopUrlOpener::Open(const QString& address) {
    // In strict mode a malformed address yields an invalid URL; whether opening worked is not
    // reported back.
    QDesktopServices::openUrl(QUrl(address, QUrl::StrictMode));
}

}  // namespace zelvikui
