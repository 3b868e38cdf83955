/*
 * Builds the viewer windows. WindowViewerOpener turns a log name into a session log path under the
 * server's work directory and opens a ViewerWindow. That window holds up to two children: an
 * InvoicePane drawing three text columns, and a list of the log's lines for the file. The window
 * lays its children out on each resize and deletes itself when closed.
 */
#include "ui/widgets/viewer.h"

#include <QPainter>

#include "platform/mcom/bstr.h"
#include "ui/core/session_log.h"
#include "ui/core/string_table.h"
#include "ui/widgets/qt_text.h"

namespace zelvikui {

InvoicePane::InvoicePane(QWidget* parent) : QWidget(parent) {
    setObjectName(Q(LoadPlainString(sid::kInvoiceClass)));
    setWindowTitle("Invoice");
    setAutoFillBackground(true);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);
}

void InvoicePane::SetTexts(const QString& doc, const QString& pat, const QString& inv) {
    doc_ = doc;
    pat_ = pat;
    inv_ = inv;
    update();
}

void InvoicePane::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    const int left = 10;
    const int right = width() - 10;
    // Example: a 320-pixel-wide pane gives left 10, right 310 and 100-pixel columns at x = 10, 110
    // and 210.
    const int third = (right - left) / 3;
    const QString columns[] = {doc_, pat_, inv_};
    for (int i = 0; i < 3; ++i) {
        // Empty columns are skipped, and CRLF becomes a single newline before drawing.
        if (columns[i].isEmpty()) continue;
        QString text = columns[i];
        text.replace("\r\n", "\n");
        painter.drawText(QRect(left + i * third, 10, third, std::max(0, height() - 10)), Qt::AlignLeft | Qt::AlignTop,
                         text);
    }
}

ViewerWindow::ViewerWindow(QWidget* owner, const AppContext& context, const QString& filePath,
                           const QString& logPath, const QString& title)
    : QWidget(owner, Qt::Window) {
    setObjectName(Q(LoadPlainString(sid::kViewerClass)));
    // The window is freed when closed, and the opener's QPointer to it then becomes null.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(title);
    // Each child is made only for a non-empty path, so a window holds one, both or neither.
    if (!filePath.isEmpty()) {
        invoice_ = new InvoicePane(this);
        SetControlId(invoice_, viewerid::kInvoice);
        invoice_->setFont(context.guiFont);
        // The file itself is not read: every file shows the same text.
        invoice_->SetTexts(Q(LoadLocalizedString(145)), {}, {});
    }
    if (!logPath.isEmpty()) {
        log_ = new QListWidget(this);
        SetControlId(log_, viewerid::kLog);
        log_->setWindowTitle("InvoiceLog");
        log_->setFont(context.listFont);
        log_->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
        log_->setSelectionMode(QAbstractItemView::SingleSelection);
        log_->setUniformItemSizes(true);
        // The log path goes to the reader converted to ANSI, and each line it returns becomes one
        // list item.
        for (const std::u16string& line : ReadSessionLog(mcom::AnsiFromUtf16(U(logPath)), U(filePath)))
            log_->addItem(Q(line));
    }
    resize(640, 480);
}

void ViewerWindow::resizeEvent(QResizeEvent*) {
    const int w = width();
    const int h = height();
    if (invoice_ && log_) {
        // Example: at 481 high the invoice gets 360 pixels and the log the remaining 121, so the
        // two panes always fill the height exactly.
        invoice_->setGeometry(0, 0, w, h * 3 / 4);
        log_->setGeometry(0, h * 3 / 4, w, h - h * 3 / 4);
    } else if (invoice_) {
        invoice_->setGeometry(0, 0, w, h);
    } else if (log_) {
        log_->setGeometry(0, 0, w, h);
    }
}

void WindowViewerOpener::OpenViewer(QWidget* owner, const QString& filePath, const QString& logName) {
    QString logPath;
    // An empty log name leaves logPath empty, so the viewer shows no log list.
    if (!logName.isEmpty()) logPath = Q(SessionLogPath(context_.server.WorkDirectory(), U(logName)));
    const QString title = filePath.isEmpty() ? logName : filePath;
    last_ = new ViewerWindow(owner, context_, filePath, logPath, title);
    last_->show();
}

}  // namespace zelvikui
