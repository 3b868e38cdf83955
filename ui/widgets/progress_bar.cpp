/*
 * Ties the progress model to a sunken frame: ProgBar receives each server event from the sink,
 * passes it to the model and asks the window to repaint as the model answers. The window's paint
 * asks the model for a plan sized to the client area and draws its coloured fills and one-pixel
 * lines.
 */
#include "ui/widgets/progress_bar.h"

#include <QPainter>

#include "ui/core/string_table.h"
#include "ui/widgets/qt_text.h"

namespace zelvikui {

void ProgBar::OnEvent(int32_t level, int32_t mclass, int32_t origin, int32_t code, const std::u16string& filename,
                      const std::u16string&) {
    // The message text is not used; the model's answer decides whether an update is scheduled.
    window_.Repaint(model_.OnEvent(level, mclass, origin, code, filename));
}

ProgressWindow::ProgressWindow(QWidget* parent, ZelvikEventsHandler& sink) : QFrame(parent) {
    setObjectName(Q(LoadPlainString(sid::kProgressClass)));
    // A thin sunken edge around the client area.
    setFrameStyle(QFrame::Panel | QFrame::Sunken);
    setLineWidth(1);
    // The receiver is owned by the window and is destroyed with it.
    bar_ = std::make_unique<ProgBar>(sink, *this);
}

ProgressWindow::~ProgressWindow() = default;

void ProgressWindow::Repaint(zelvikui::Repaint how) {
    // Qt always paints the whole window; the model's plan makes both kinds look the same.
    if (how != zelvikui::Repaint::kNone) update();
}

void ProgressWindow::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    QPainter painter(this);
    const QRect client = contentsRect();
    // Plan coordinates are relative to the client area, so the origin moves to its corner and the
    // clip keeps fills off the frame.
    painter.translate(client.topLeft());
    painter.setClipRect(QRect(0, 0, client.width(), client.height()));
    const PaintPlan plan = bar_->Model().Plan(client.width(), client.height());
    for (const PaintPlan::Fill& fill : plan.fills)
        painter.fillRect(QRect(fill.left, fill.top, fill.right - fill.left, fill.bottom - fill.top),
                         fill.red ? QColor(255, 0, 0) : QColor(0, 0, 255));
    const QColor shadow = palette().color(QPalette::Dark);
    // White lines are drawn before shadow lines, so the shadow wins where both name the same x.
    for (int x : plan.whiteLines) painter.fillRect(QRect(x, 0, 1, client.height()), Qt::white);
    for (int x : plan.shadowLines) painter.fillRect(QRect(x, 0, 1, client.height()), shadow);
}

}  // namespace zelvikui
