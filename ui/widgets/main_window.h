#pragma once
// The program's main window: header band with logo, trust center and HIN login; the tab
// control with its four pages; the "Dropvault Log", Help and Quit buttons.
#include <QPushButton>
#include <QWidget>
#include <array>

#include "ui/widgets/tab_page.h"

namespace zelvikui {

class TabControl;

class MainWindow : public QWidget {
    Q_OBJECT
public:
    MainWindow(AppContext& context, const PageFactories& pages);

    // The single-instance request of a second copy: minimise when not minimised, then restore.
    void ComeToFront();
    // The configuration page asks for this when the trust center or the HIN login changes.
    void RepaintHeader() { update(0, 0, width(), 42); }

    TabControl* Tabs() const { return tabs_; }
    TabPage* Page(int index) const { return pages_[static_cast<size_t>(index)]; }
    int ShownPage() const { return shown_; }
    QPushButton* Button(int id) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void OnSelectionChanged(int index);
    void PlaceShownPage();
    void OnHelp();
    void OnDropvaultLog();

    AppContext& context_;
    TabControl* tabs_ = nullptr;
    std::array<TabPage*, 4> pages_{};
    int shown_ = 0;
};

}  // namespace zelvikui
