#include "ui/widgets/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QPainter>
#include <QTimer>

#include "ui/core/layout.h"
#include "ui/core/main_actions.h"
#include "ui/core/string_table.h"
#include "ui/widgets/logo.h"
#include "ui/widgets/qt_text.h"
#include "ui/widgets/tab_control.h"

namespace zelvikui {

namespace {

// The owner-drawn logo control: the logo copied with its key colour left out.
class LogoControl : public QWidget {
public:
    explicit LogoControl(QWidget* parent) : QWidget(parent), logo_(MakeLogo()) { setWindowTitle("IDB_LOGO"); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        DrawTransparent(painter, 0, 0, 100, 30, logo_, 0, 0, 100, 30, kLogoKeyColour);
    }

private:
    QImage logo_;
};

}  // namespace

MainWindow::MainWindow(AppContext& context, const PageFactories& pages) : QWidget(nullptr), context_(context) {
    setObjectName(Q(LoadPlainString(sid::kMainClass)));
    setWindowTitle(Q(LoadPlainString(sid::kTitle)));
    setWindowIcon(MakeAppIcon());
    setAttribute(Qt::WA_DeleteOnClose);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    setMinimumSize(kMinWidth, kMinHeight);
    resize(kMinWidth, kMinHeight);

    auto* logo = new LogoControl(this);
    SetControlId(logo, mainid::kLogo);
    logo->setGeometry(kLogoRect.x, kLogoRect.y, kLogoRect.cx, kLogoRect.cy);
    const std::pair<int, int> buttons[] = {
        {mainid::kDropvaultLog, sid::kDropvaultLog}, {mainid::kHelp, sid::kHelp}, {mainid::kQuit, sid::kQuit}};
    for (auto [id, text] : buttons) {
        auto* button = new QPushButton(Q(LoadLocalizedString(text)), this);
        SetControlId(button, id);
        button->setFont(context.guiFont);
        button->setAutoDefault(false);
    }
    connect(Button(mainid::kHelp), &QPushButton::clicked, this, &MainWindow::OnHelp);
    connect(Button(mainid::kDropvaultLog), &QPushButton::clicked, this, &MainWindow::OnDropvaultLog);
    connect(Button(mainid::kQuit), &QPushButton::clicked, this, &QWidget::close);

    tabs_ = new TabControl(this);
    SetControlId(tabs_, mainid::kTabControl);
    tabs_->setFont(context.guiFont);
    const Rect initial = InitialTabRect(width(), height());
    tabs_->setGeometry(initial.x, initial.y, initial.cx, initial.cy);
    const int tabTexts[] = {sid::kTabMain, sid::kTabDetails, sid::kTabConfig, sid::kTabInfo};
    for (int i = 0; i < 4; ++i) tabs_->InsertTab(i, Q(LoadLocalizedString(tabTexts[i])));
    shown_ = 0;
    // All four are made with zero size; only the shown page is given a place.
    for (size_t i = 0; i < pages_.size(); ++i) {
        pages_[i] = pages.pages[i] ? pages.pages[i](tabs_, context) : new PlaceholderPage(tabs_, context, {});
        pages_[i]->setGeometry(0, 0, 0, 0);
        pages_[i]->show();
    }
    connect(tabs_, &TabControl::SelectionChanged, this, &MainWindow::OnSelectionChanged);
    RefreshHeader();
}

QPushButton* MainWindow::Button(int id) const {
    return qobject_cast<QPushButton*>(FindControl(const_cast<MainWindow*>(this), id));
}

void MainWindow::resizeEvent(QResizeEvent*) {
    for (const Placement& place : MainWindowLayout(width(), height())) {
        if (QWidget* control = FindControl(this, place.id)) {
            control->setGeometry(place.rect.x, place.rect.y, std::max(0, place.rect.cx), std::max(0, place.rect.cy));
            control->raise();
        }
    }
    PlaceShownPage();
}

void MainWindow::PlaceShownPage() {
    if (shown_ < 0 || shown_ > 3) return;
    // The display area for the whole client area: the page is larger than the visible part of
    // the tab control and is clipped by it.
    const QRect area = tabs_->AdjustRect(QRect(0, 0, width(), height()));
    TabPage* page = pages_[static_cast<size_t>(shown_)];
    page->setGeometry(area);
    page->raise();
}

void MainWindow::OnSelectionChanged(int) {
    if (shown_ >= 0 && shown_ <= 3) pages_[static_cast<size_t>(shown_)]->hide();
    shown_ = tabs_->CurrentIndex();
    if (shown_ < 0 || shown_ > 3) return;
    TabPage* page = pages_[static_cast<size_t>(shown_)];
    page->show();
    PlaceShownPage();
    page->PageShown();
}

void MainWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QRect text(0, 0, width(), kHeaderBottom);
    painter.setPen(QColor(128, 128, 128));
    painter.setFont(context_.headerFont);
    // A failed read skips that text only.
    if (trustCenter_) painter.drawText(text, Qt::TextSingleLine | Qt::AlignBottom | Qt::AlignHCenter, *trustCenter_);
    text.setRight(text.right() - 7);
    if (asasLogin_) painter.drawText(text, Qt::TextSingleLine | Qt::AlignBottom | Qt::AlignRight, *asasLogin_);
    // The server is asked again after every paint, outside it, so a paint never waits for it.
    if (!refreshQueued_) {
        refreshQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            refreshQueued_ = false;
            RefreshHeader();
        });
    }
}

void MainWindow::RefreshHeader() {
    // A read from inside another call's wait would wait behind it: paint what was read last.
    if (context_.server.CallWaits()) return;
    auto read = [this](std::u16string (Server::*getter)() const) -> std::optional<QString> {
        try {
            return Q((context_.server.*getter)());
        } catch (...) {
            return std::nullopt;
        }
    };
    std::optional<QString> center = read(&Server::TrustCenter);
    std::optional<QString> login = read(&Server::AsasLogin);
    if (center == trustCenter_ && login == asasLogin_) return;
    trustCenter_ = std::move(center);
    asasLogin_ = std::move(login);
    update(0, 0, width(), kHeaderBottom);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!context_.server.CallWaits()) {
        QWidget::closeEvent(event);
        return;
    }
    // Handlers below on the stack still use the window: it goes when the program ends.
    event->ignore();
    hide();
    context_.server.Waiting().abandoned = true;
    QCoreApplication::quit();
}

void MainWindow::OnHelp() {
    std::optional<std::u16string> tel;
    try {
        tel = context_.server.TcTel();
    } catch (...) {
    }
    const std::u16string text = HelpText(LoadLocalizedString(sid::kHelpText), tel);
    context_.dialogs->Inform(this, Q(LoadLocalizedString(sid::kTitle)), Q(text));
}

void MainWindow::OnDropvaultLog() {
    try {
        if (std::optional<std::u16string> address = DropvaultLogAddress(context_.server.DvLog()))
            context_.opener->Open(Q(*address));
    } catch (...) {
    }
}

void MainWindow::ComeToFront() {
    Qt::WindowStates state = windowState();
    if (!(state & Qt::WindowMinimized)) {
        setWindowState(state | Qt::WindowMinimized);
    }
    // Restore the former state (maximised stays maximised) and bring the window to the front.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

}  // namespace zelvikui
