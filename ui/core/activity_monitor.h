#pragma once
// Enables and disables the main page's run buttons from the server's step events.
#include <cstdint>
#include <functional>

#include "ui/core/event_sink.h"

namespace zelvikui {

class ActivityMonitor : public EventReceiver {
public:
    // enable(false) disables the run buttons, enable(true) enables them.
    ActivityMonitor(ZelvikEventsHandler& sink, std::function<void(bool)> enable)
        : EventReceiver(sink), enable_(std::move(enable)) {}

    static constexpr int32_t kNone = -1;
    // The code of "Bearbeitung abgebrochen".
    static constexpr int32_t kCancelled = 5;
    // After Auto: only the end of the send step enables the buttons again, or after a
    // "Bearbeitung abgebrochen" the next step end.
    void Await(int32_t origin) { awaited_ = origin; }
    int32_t Awaited() const { return awaited_; }

    void OnEvent(int32_t level, int32_t mclass, int32_t origin, int32_t code, const std::u16string& filename,
                 const std::u16string& msg) override;

private:
    std::function<void(bool)> enable_;
    int32_t awaited_ = kNone;
};

}  // namespace zelvikui
