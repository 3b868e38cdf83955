#pragma once
// Stand-in for the common tab control: a row of tabs over a framed display area. Its pages are
// its children and are placed by the main window; they are clipped by the control.
#include <QTabBar>
#include <QWidget>

namespace zelvikui {

class TabControl : public QWidget {
    Q_OBJECT
public:
    explicit TabControl(QWidget* parent);

    QTabBar* Bar() const { return bar_; }
    int InsertTab(int index, const QString& text) { return bar_->insertTab(index, text); }
    int CurrentIndex() const { return bar_->currentIndex(); }
    // The display area for a window rectangle (the part below the tabs, inside the frame).
    QRect AdjustRect(const QRect& window) const;

Q_SIGNALS:
    void SelectionChanged(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QTabBar* bar_;
};

}  // namespace zelvikui
