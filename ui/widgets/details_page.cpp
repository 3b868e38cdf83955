/*
 * Builds the details tab: three headings, six radio buttons in one exclusive group, a delete
 * button and a single-selection list, each tagged with a control id so resizeEvent can find and
 * place it. A radio click has the DetailsModel choose that view and refills the list from the
 * model's lines. A double click asks the model what the current row means, then either re-lists or
 * opens the viewer. Delete asks the model for a path, moves it to the recycle bin, then drops that
 * line from both model and list. Each handler swallows exceptions.
 */
#include "ui/widgets/details_page.h"

#include <QLabel>

#include "ui/core/string_table.h"
#include "ui/widgets/desktop_services.h"
#include "ui/widgets/qt_text.h"

namespace zelvikui {

namespace {

// Pairs a control id with the string-table id of its text.
struct Control {
    int id;
    int text;
};

constexpr Control kHeadings[] = {
    {detailsid::kInvoiceHeading, 203}, {detailsid::kResponseHeading, 204}, {detailsid::kLogHeading, 205}};
constexpr Control kRadios[] = {{detailsid::kNotSent, 126},   {detailsid::kArchive, 127},
                               {detailsid::kRejected, 128},  {detailsid::kResponses, 201},
                               {detailsid::kResponseArchive, 202}, {detailsid::kLogs, 129}};

// The lambdas hold a pointer to the context's server and read it on each call, so the model sees
// the current folders; the server must outlive the model.
ServerFolders FoldersOf(AppContext& context) {
    Server* server = &context.server;
    return {[server] { return server->WorkDirectory(); }, [server] { return server->Text(&IZelvik::get_inputDirectory); }};
}

}  // namespace

DetailsPage::DetailsPage(QWidget* tabControl, AppContext& context)
    : TabPage(tabControl, context, "Details"), model_(FoldersOf(context)) {
    setObjectName(Q(LoadPlainString(sid::kDetailsClass)));
    for (const Control& heading : kHeadings) {
        auto* label = new QLabel(Q(LoadLocalizedString(heading.text)), this);
        SetControlId(label, heading.id);
        label->setFont(context.guiFont);
    }
    // One group; none is checked at first. A click on the checked one lists again.
    auto* group = new QButtonGroup(this);
    // Each button's group id is its control id, and the lambda keeps that id by value for Choose.
    for (const Control& radio : kRadios) {
        auto* button = new QRadioButton(Q(LoadLocalizedString(radio.text)), this);
        SetControlId(button, radio.id);
        button->setFont(context.guiFont);
        group->addButton(button, radio.id);
        const int id = radio.id;
        connect(button, &QRadioButton::clicked, this, [this, id] { Choose(id); });
    }
    auto* remove = new QPushButton(Q(LoadLocalizedString(130)), this);
    SetControlId(remove, detailsid::kDelete);
    remove->setFont(context.guiFont);
    // Auto-default off so the delete button does not become the default button when it takes
    // focus.
    remove->setAutoDefault(false);
    connect(remove, &QPushButton::clicked, this, &DetailsPage::DeleteSelectedEntry);
    list_ = new QListWidget(this);
    SetControlId(list_, detailsid::kList);
    list_->setFont(context.guiFont);
    list_->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setUniformItemSizes(true);
    // The double click works on the current row, not on the item passed by the signal.
    connect(list_, &QListWidget::itemDoubleClicked, this, [this] { OpenSelected(); });
}

QRadioButton* DetailsPage::Radio(int id) const {
    return qobject_cast<QRadioButton*>(FindControl(const_cast<DetailsPage*>(this), id));
}

QPushButton* DetailsPage::DeleteButton() const {
    return qobject_cast<QPushButton*>(FindControl(const_cast<DetailsPage*>(this), detailsid::kDelete));
}

void DetailsPage::resizeEvent(QResizeEvent*) {
    const int w = static_cast<int16_t>(width());
    const int h = static_cast<int16_t>(height());
    // Example: width 624 gives a = 600, b = 200, q = 120, so headings start at x 10, 210 and 410,
    // each 190 wide. The delete button spans 520 to 600, and the list is 500 wide.
    const int a = w - 24;
    const int b = a / 3;
    const int q = a / 5;
    struct Place {
        int id, x, y, cx, cy;
    };
    const Place places[] = {
        {detailsid::kInvoiceHeading, 10, 10, b - 10, 20},  {detailsid::kResponseHeading, b + 10, 10, b - 10, 20},
        {detailsid::kLogHeading, 2 * b + 10, 10, b - 10, 20}, {detailsid::kNotSent, 10, 30, b - 10, 20},
        {detailsid::kArchive, 10, 50, b - 10, 20},         {detailsid::kRejected, 10, 70, b - 10, 20},
        {detailsid::kResponses, b + 10, 30, b - 10, 20},   {detailsid::kResponseArchive, b + 10, 50, b - 10, 20},
        {detailsid::kLogs, 2 * b + 10, 30, b - 10, 20},    {detailsid::kDelete, 3 * b - 80, 90, 80, 24},
        {detailsid::kList, 10, 90, 5 * q - 100, h - 176},
    };
    // Controls not found are skipped, and negative widths or heights from a very small page are
    // clamped to zero.
    for (const Place& place : places)
        if (QWidget* control = FindControl(this, place.id))
            control->setGeometry(place.x, place.y, std::max(0, place.cx), std::max(0, place.cy));
}

// Rebuilds the list from scratch, so the previous selection is lost.
void DetailsPage::ShowLines() {
    list_->clear();
    for (const std::u16string& line : model_.Lines()) list_->addItem(Q(line));
}

void DetailsPage::Choose(int radioId) {
    // A failing read of the server's folders leaves the page as it was.
    try {
        model_.Choose(radioId);
        ShowLines();
    } catch (...) {
    }
}

void DetailsPage::OpenSelected() {
    try {
        // currentRow is -1 when no line is current; the model decides what that row means.
        const int row = list_->currentRow();
        std::optional<ViewerRequest> request = model_.DoubleClick(row);
        if (!request) {
            // A day's folder opened or left: the list shows the new view.
            if (row >= 0) ShowLines();
            return;
        }
        // Without a viewer the request is dropped.
        if (Context().viewer != nullptr) Context().viewer->OpenViewer(this, Q(request->file), Q(request->log));
    } catch (...) {
    }
}

void DetailsPage::DeleteSelectedEntry() {
    try {
        const int row = list_->currentRow();
        std::optional<std::u16string> path = model_.DeletePath(row);
        if (!path) return;
        // Model and list change only after the move to the recycle bin succeeded, so a refused or
        // failed delete keeps the line.
        if (!DeleteToRecycleBin(Context().recycleBin, Q(*path), this)) return;
        // The same row is removed from model and list to keep them in step; takeItem hands the
        // item over, hence the delete.
        model_.RemoveLine(row);
        delete list_->takeItem(row);
    } catch (...) {
    }
}

}  // namespace zelvikui
