#pragma once
// The second page: six radio buttons choose what the one list shows of the server's folders; a
// double click opens a day's folder or the viewer; the delete button sends an entry to the trash.
#include <QButtonGroup>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>

#include "ui/core/details_views.h"
#include "ui/widgets/tab_page.h"

namespace zelvikui {

class DetailsPage : public TabPage {
    Q_OBJECT
public:
    DetailsPage(QWidget* tabControl, AppContext& context);

    QListWidget* List() const { return list_; }
    QRadioButton* Radio(int id) const;
    QPushButton* DeleteButton() const;
    const DetailsModel& Model() const { return model_; }

    // The list's double click on the current line.
    void OpenSelected();
    // The delete button.
    void DeleteSelectedEntry();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void Choose(int radioId);
    void ShowLines();

    DetailsModel model_;
    QListWidget* list_ = nullptr;
};

}  // namespace zelvikui
