/*
 * Builds the main tab: seven run buttons, a message list, a progress window and receivers hooked
 * to the context's event sink. A click goes through Guarded, which turns any exception into a list
 * line, and RunButton sends the id to the matching server call, asking first before a
 * transmission. The ActivityMonitor calls back to enable or disable the run buttons, and the page
 * tells it what to await when a run starts, fails or is cancelled. Lines that carry a file name
 * open the viewer on a double click.
 */
#include "ui/widgets/main_page.h"

#include "ui/core/layout.h"
#include "ui/core/main_actions.h"
#include "ui/core/message_line.h"
#include "ui/core/string_table.h"
#include "ui/widgets/progress_bar.h"
#include "ui/widgets/qt_text.h"

namespace zelvikui {

void ListBoxEventReceiver::OnEvent(int32_t level, int32_t mclass, int32_t, int32_t code,
                                   const std::u16string& filename, const std::u16string& msg) {
    // Events that FormatListLine rejects add no line.
    std::optional<ListLine> line = FormatListLine(level, mclass, code, filename, msg);
    if (!line) return;
    auto* item = new QListWidgetItem(Q(line->text));
    // The file name is kept under kFileRole for OnListDoubleClick; lines without one cannot open
    // the viewer.
    if (!line->filename.empty()) item->setData(MainPage::kFileRole, Q(line->filename));
    list_.addItem(item);
    // Each new line becomes current and is scrolled to, so the list follows the latest event.
    list_.setCurrentItem(item);
    list_.scrollToItem(item);
}

namespace {

struct ButtonSpec {
    int id;
    int text;
};

// Each entry pairs a control id with its string id.
constexpr ButtonSpec kButtons[] = {
    {pageid::kAuto, sid::kAuto},     {pageid::kRead, sid::kRead},   {pageid::kCheck, sid::kCheck},
    {pageid::kAnonymize, sid::kAnonymize}, {pageid::kSend, sid::kSend}, {pageid::kWrite, sid::kWrite},
    {pageid::kCancel, sid::kCancel},
};

}  // namespace

MainPage::MainPage(QWidget* tabControl, AppContext& context) : TabPage(tabControl, context, "Main") {
    setObjectName(Q(LoadPlainString(sid::kMainPageClass)));
    for (const ButtonSpec& spec : kButtons) {
        auto* button = new QPushButton(Q(LoadLocalizedString(spec.text)), this);
        SetControlId(button, spec.id);
        button->setFont(context.guiFont);
        // Auto-default off so a focused button does not become the default button.
        button->setAutoDefault(false);
        const int id = spec.id;
        connect(button, &QPushButton::clicked, this, [this, id] { OnButton(id); });
    }
    list_ = new QListWidget(this);
    SetControlId(list_, pageid::kList);
    list_->setFont(context.listFont);
    list_->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setUniformItemSizes(true);
    connect(list_, &QListWidget::itemDoubleClicked, this, [this] { OnListDoubleClick(); });
    // The order of the receivers fixes the order in which they get each event (newest first).
    listReceiver_ = std::make_unique<ListBoxEventReceiver>(*context.events, *list_);
    progress_ = new ProgressWindow(this, *context.events);
    SetControlId(progress_, pageid::kProgress);
    monitor_ = std::make_unique<ActivityMonitor>(*context.events, [this](bool enable) { EnableRunButtons(enable); });
}

// The monitor, whose callback touches the buttons, goes before the list receiver. Both go before
// QWidget's destructor deletes the child list and buttons they use.
MainPage::~MainPage() {
    monitor_.reset();
    listReceiver_.reset();
}

QPushButton* MainPage::Button(int id) const { return qobject_cast<QPushButton*>(FindControl(const_cast<MainPage*>(this), id)); }

void MainPage::resizeEvent(QResizeEvent*) {
    // raise puts each placed control above its siblings in layout order.
    for (const Placement& place : MainPageLayout(width(), height())) {
        if (QWidget* control = FindControl(this, place.id)) {
            control->setGeometry(place.rect.x, place.rect.y, std::max(0, place.rect.cx), std::max(0, place.rect.cy));
            control->raise();
        }
    }
}

void MainPage::EnableRunButtons(bool enable) {
    // Relies on kAuto to kWrite being consecutive ids; an id with no button is skipped.
    for (int id = pageid::kAuto; id <= pageid::kWrite; ++id)
        if (QPushButton* button = Button(id)) button->setEnabled(enable);
}

bool MainPage::ConfirmTransmission() {
    Server& server = Context().server;
    // No question when the ESR does not call for one.
    if (!NeedsTransmissionQuestion(server.Esr())) return true;
    const std::u16string question =
        TransmissionQuestion(LoadLocalizedString(sid::kConfirmTransmission), server.TrustCenter());
    // A "no" answer stops the run before any server call.
    return Context().dialogs->AskYesNo(this, Q(kQuestionCaption), Q(question));
}

void MainPage::OnButton(int id) {
    Guarded([this, id] {
        try {
            RunButton(id);
        } catch (const ComError& error) {
            // A server that is gone ends its run: no end event will come.
            if (ServerIsGone(error.Result())) {
                monitor_->Await(ActivityMonitor::kNone);
                EnableRunButtons(true);
            }
            // Rethrown so Guarded still writes the error line.
            throw;
        }
    });
}

void MainPage::RunButton(int id) {
    {
        Server& server = Context().server;
        switch (id) {
        case pageid::kAuto:
            if (!ConfirmTransmission()) return;
            // The monitor awaits the sender before the call, so the run's end event can enable the
            // buttons again.
            monitor_->Await(moPSender);
            EnableRunButtons(false);
            try {
                server.Auto();
            } catch (...) {
                // No run started (the server refused or is gone): no end event will come.
                monitor_->Await(ActivityMonitor::kNone);
                EnableRunButtons(true);
                throw;
            }
            break;
        case pageid::kRead:
            // Read, Check and Write start with no question and do not touch the monitor or the
            // buttons.
            server.Read();
            break;
        case pageid::kCheck:
            server.Check();
            break;
        case pageid::kWrite:
            server.Write();
            break;
        case pageid::kAnonymize:
            // A declined question ends silently, with no list line.
            if (ConfirmTransmission()) server.Anonymize();
            break;
        case pageid::kSend:
            if (ConfirmTransmission()) server.Send();
            break;
        case pageid::kCancel:
            monitor_->Await(ActivityMonitor::kNone);
            server.Cancel();
            break;
        default:
            break;
        }
    }
}

void MainPage::OnListDoubleClick() {
    Guarded([this] {
        QListWidgetItem* item = list_->currentItem();
        if (item == nullptr) return;
        // Only event lines with a file name carry this role; error lines stop here.
        const QString filename = item->data(kFileRole).toString();
        if (filename.isEmpty()) return;
        Server& server = Context().server;
        // The path is built from the work directory, the session and the line's file name; the
        // session is also passed to the viewer.
        const std::u16string path = ErrorFilePath(server.WorkDirectory(), server.Session(), U(filename));
        const std::u16string session = server.Session();
        if (Context().viewer != nullptr) Context().viewer->OpenViewer(this, Q(path), Q(session));
    });
}

void MainPage::Guarded(const std::function<void()>& work) {
    try {
        work();
    } catch (const ComError& error) {
        // A ComError shows its message after a prefix; any other failure shows fixed text.
        AddErrorLine(Q(kComErrorPrefix) + QString::fromUtf8(error.what()));
    } catch (...) {
        AddErrorLine(Q(kUnknownErrorLine));
    }
}

// Error lines follow the end of the list like event lines, but carry no file name.
void MainPage::AddErrorLine(const QString& text) {
    auto* item = new QListWidgetItem(text);
    list_->addItem(item);
    list_->setCurrentItem(item);
    list_->scrollToItem(item);
}

}  // namespace zelvikui
