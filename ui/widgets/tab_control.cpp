/*
 * Builds a tab control from a QTabBar child and a style-drawn frame. The bar sits inside the left
 * border, and AdjustRect and paintEvent both take the tab row's height from the bar's size hint,
 * so the frame and the page area line up.
 */
#include "ui/widgets/tab_control.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionTabWidgetFrame>

namespace zelvikui {

namespace {
constexpr int kBorder = 2;
}

TabControl::TabControl(QWidget* parent) : QWidget(parent), bar_(new QTabBar(this)) {
    bar_->setDrawBase(false);
    bar_->setExpanding(false);
    bar_->move(kBorder, 0);
    connect(bar_, &QTabBar::currentChanged, this, &TabControl::SelectionChanged);
}

QRect TabControl::AdjustRect(const QRect& window) const {
    const int top = bar_->sizeHint().height();
    // Example: a 20-pixel tab row on a 300 x 200 window gives a 296 x 176 area at (2, 22).
    return window.adjusted(kBorder, top + kBorder, -kBorder, -kBorder);
}

void TabControl::resizeEvent(QResizeEvent*) {
    // The bar keeps its hinted width but never exceeds the space between the borders, and never
    // goes below zero.
    bar_->resize(std::min(bar_->sizeHint().width(), std::max(0, width() - 2 * kBorder)), bar_->sizeHint().height());
}

void TabControl::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QStyleOptionTabWidgetFrame frame;
    frame.initFrom(this);
    const int top = bar_->sizeHint().height();
    // The frame starts one pixel above the tab row's bottom, so its top edge sits under the tabs.
    frame.rect = QRect(0, top - 1, width(), height() - top + 1);
    frame.tabBarSize = bar_->size();
    frame.tabBarRect = bar_->geometry();
    frame.lineWidth = 1;
    style()->drawPrimitive(QStyle::PE_FrameTabWidget, &frame, &painter, this);
}

}  // namespace zelvikui
