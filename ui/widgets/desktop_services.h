#pragma once
// The folder browser and the recycle bin of the details and configuration pages, behind small
// interfaces with real and fake versions.
#include <QString>
#include <optional>

class QWidget;

namespace zelvikui {

class Dialogs;

class FolderPicker {
public:
    virtual ~FolderPicker() = default;
    // The folder the user picked; none when cancelled.
    virtual std::optional<QString> PickFolder(QWidget* owner) = 0;
};

class RecycleBin {
public:
    virtual ~RecycleBin() = default;
    // Asks first, then moves the entry (a whole folder too) to the trash; true when it went.
    virtual bool Delete(QWidget* owner, const QString& path) = 0;
};

// Qt's folder dialog.
class QtFolderPicker : public FolderPicker {
public:
    std::optional<QString> PickFolder(QWidget* owner) override;
};

// The user's trash with a confirmation asked through the dialogs.
class TrashRecycleBin : public RecycleBin {
public:
    explicit TrashRecycleBin(Dialogs*& dialogs) : dialogs_(dialogs) {}
    bool Delete(QWidget* owner, const QString& path) override;

private:
    Dialogs*& dialogs_;
};

// The question before a deletion, in the interface language.
QString TrashQuestion(const QString& path);

// The recycle bin's delete: a path ending in ".." is refused without a question.
bool DeleteToRecycleBin(RecycleBin* bin, const QString& path, QWidget* owner);

}  // namespace zelvikui
