#pragma once
// The program's main window: header band with logo, trust center and HIN login; the tab
// control with its four pages; the "Dropvault Log", Help and Quit buttons.
#include <QPushButton>
#include <QWidget>
#include <array>
#include <optional>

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
    void RepaintHeader() {
        RefreshHeader();
        update(0, 0, width(), 42);
    }
    // Reads the trust center and the HIN login for the header (not while another call waits) and
    // repaints it when they changed. A paint draws what was read last and asks for this after it.
    void RefreshHeader();

    TabControl* Tabs() const { return tabs_; }
    TabPage* Page(int index) const { return pages_[static_cast<size_t>(index)]; }
    int ShownPage() const { return shown_; }
    QPushButton* Button(int id) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // While a server call waits, closing hides the window and gives up the waiting calls; the
    // program then ends.
    void closeEvent(QCloseEvent* event) override;

private:
    void OnSelectionChanged(int index);
    void PlaceShownPage();
    void OnHelp();
    void OnDropvaultLog();

    AppContext& context_;
    TabControl* tabs_ = nullptr;
    std::array<TabPage*, 4> pages_{};
    int shown_ = 0;
    // The header's texts as read last; none when that read failed (the text is then skipped).
    std::optional<QString> trustCenter_;
    std::optional<QString> asasLogin_;
    bool refreshQueued_ = false;
};

}  // namespace zelvikui
