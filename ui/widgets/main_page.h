#pragma once
// The first page: the seven run buttons, the progress bar and the message list.
#include <QListWidget>
#include <QPushButton>
#include <functional>
#include <memory>

#include "ui/core/activity_monitor.h"
#include "ui/widgets/tab_page.h"

namespace zelvikui {

class ProgressWindow;

// Writes one list line per event; a line that names a file keeps that name.
class ListBoxEventReceiver : public EventReceiver {
public:
    ListBoxEventReceiver(ZelvikEventsHandler& sink, QListWidget& list) : EventReceiver(sink), list_(list) {}
    void OnEvent(int32_t level, int32_t mclass, int32_t origin, int32_t code, const std::u16string& filename,
                 const std::u16string& msg) override;

private:
    QListWidget& list_;
};

class MainPage : public TabPage {
    Q_OBJECT
public:
    // The item data role under which a line keeps its file name.
    static constexpr int kFileRole = Qt::UserRole + 1;

    MainPage(QWidget* tabControl, AppContext& context);
    ~MainPage() override;

    // The page's button-enabling message: the buttons 1000 to 1005; Cancel is never touched.
    void EnableRunButtons(bool enable);
    // True when the run may start: asks first for the trust center with esr "69".
    bool ConfirmTransmission();

    QListWidget* List() const { return list_; }
    ProgressWindow* Progress() const { return progress_; }
    ActivityMonitor* Monitor() const { return monitor_.get(); }
    QPushButton* Button(int id) const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void OnButton(int id);
    void RunButton(int id);
    void OnListDoubleClick();
    // Runs a button's work; a failing server call or any other failure becomes a list line.
    void Guarded(const std::function<void()>& work);
    void AddErrorLine(const QString& text);

    QListWidget* list_ = nullptr;
    ProgressWindow* progress_ = nullptr;
    std::unique_ptr<ListBoxEventReceiver> listReceiver_;
    std::unique_ptr<ActivityMonitor> monitor_;
};

}  // namespace zelvikui
