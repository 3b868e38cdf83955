#pragma once
// The viewer: a window of its own, owned by the page that opened it, with the invoice pane for a
// file and the list of its session log's lines.
#include <QListWidget>
#include <QPointer>
#include <QWidget>

#include "ui/widgets/app_context.h"

namespace zelvikui {

// Control ids of the viewer.
namespace viewerid {
inline constexpr int kInvoice = 1000;
inline constexpr int kLog = 1001;
}  // namespace viewerid

// The invoice pane: three columns of text (doctor, patient, invoice).
class InvoicePane : public QWidget {
    Q_OBJECT
public:
    explicit InvoicePane(QWidget* parent);
    void SetTexts(const QString& doc, const QString& pat, const QString& inv);
    QString Doc() const { return doc_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString doc_, pat_, inv_;
};

class ViewerWindow : public QWidget {
    Q_OBJECT
public:
    // filePath and logPath may be empty; the title is the file path, else the log name.
    ViewerWindow(QWidget* owner, const AppContext& context, const QString& filePath, const QString& logPath,
                 const QString& title);

    InvoicePane* Invoice() const { return invoice_; }
    QListWidget* Log() const { return log_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    InvoicePane* invoice_ = nullptr;
    QListWidget* log_ = nullptr;
};

// Opens viewers: builds the log path from the server's work directory (a failing read throws and
// no viewer opens), then makes and shows the window.
class WindowViewerOpener : public ViewerOpener {
public:
    explicit WindowViewerOpener(const AppContext& context) : context_(context) {}
    void OpenViewer(QWidget* owner, const QString& filePath, const QString& logName) override;
    ViewerWindow* Last() const { return last_; }

private:
    const AppContext& context_;
    QPointer<ViewerWindow> last_;
};

}  // namespace zelvikui
