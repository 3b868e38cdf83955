/*
 * Implements the Qt folder picker and a recycle bin backed by the user's trash. A deletion first
 * asks a yes/no question in the user's interface language through the shared dialogs, then
 * converts the path to an operating-system name and hands it to MoveToTrash.
 */
#include "ui/widgets/desktop_services.h"

#include <QFileDialog>
#include <QFileInfo>

#include "platform/codepage.h"
#include "platform/mcom/bstr.h"
#include "platform/ui_language.h"
#include "ui/core/trash.h"
#include "ui/widgets/services.h"

namespace zelvikui {

std::optional<QString> QtFolderPicker::PickFolder(QWidget* owner) {
    const QString folder = QFileDialog::getExistingDirectory(owner);
    // Qt's dialog gives an empty string on cancel, which becomes no value.
    if (folder.isEmpty()) return std::nullopt;
    return folder;
}

QString TrashQuestion(const QString& path) {
    const QString name = QFileInfo(path).fileName();
    if (platform::UserUiLanguage() == platform::UiLanguage::kFrench)
        return QString::fromUtf8("Voulez-vous vraiment d\u00E9placer \u00AB %1 \u00BB dans la corbeille ?").arg(name);
    return QString::fromUtf8("M\u00F6chten Sie \u201E%1\u201C wirklich in den Papierkorb verschieben?").arg(name);
}

bool TrashRecycleBin::Delete(QWidget* owner, const QString& path) {
    // dialogs_ refers to the pointer itself, so the dialogs in place at call time are used; a null
    // pointer refuses the deletion without a question.
    if (dialogs_ == nullptr || !dialogs_->AskYesNo(owner, QString::fromUtf8("Zelvik Dorvan"), TrashQuestion(path)))
        return false;
    // The path is the system's code page text; the operating system's name is UTF-8.
    const std::string name = platform::ToOsName(mcom::AnsiFromUtf16(path.toStdU16String()));
    // The reason of a failed move is dropped; the caller only sees false.
    return MoveToTrash(name);
}

bool DeleteToRecycleBin(RecycleBin* bin, const QString& path, QWidget* owner) {
    // The ".." check comes before the bin is looked at, so such a path is refused even without a
    // bin.
    if (path.endsWith(QStringLiteral(".."))) return false;
    return bin != nullptr && bin->Delete(owner, path);
}

}  // namespace zelvikui
