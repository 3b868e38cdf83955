#pragma once
// The thin progress window of the main page and its receiver of the server's events.
#include <QFrame>
#include <memory>

#include "ui/core/event_sink.h"
#include "ui/core/progress_model.h"

namespace zelvikui {

class ProgressWindow;

// Feeds the model from the events and repaints the window.
class ProgBar : public EventReceiver {
public:
    ProgBar(ZelvikEventsHandler& sink, ProgressWindow& window) : EventReceiver(sink), window_(window) {}
    void OnEvent(int32_t level, int32_t mclass, int32_t origin, int32_t code, const std::u16string& filename,
                 const std::u16string& msg) override;
    const ProgressModel& Model() const { return model_; }

private:
    ProgressWindow& window_;
    ProgressModel model_;
};

class ProgressWindow : public QFrame {
    Q_OBJECT
public:
    ProgressWindow(QWidget* parent, ZelvikEventsHandler& sink);
    ~ProgressWindow() override;
    const ProgBar& Receiver() const { return *bar_; }
    // Erasing repaints clear the window first; the others paint over what is there.
    void Repaint(Repaint how);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::unique_ptr<ProgBar> bar_;
};

}  // namespace zelvikui
