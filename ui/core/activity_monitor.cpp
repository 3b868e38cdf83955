#include "ui/core/activity_monitor.h"

namespace zelvikui {

void ActivityMonitor::OnEvent(int32_t, int32_t mclass, int32_t origin, int32_t code, const std::u16string&,
                              const std::u16string&) {
    if (mclass != 2) return;
    if (awaited_ < 0) {
        // Step start (0) disables, step end (1) enables; compared unsigned, so only these two.
        if (static_cast<uint32_t>(code) <= 1) enable_(code == 1);
        return;
    }
    if (origin == awaited_ && code == 1) {
        enable_(true);
        awaited_ = kNone;
    } else if (code == kCancelled) {
        // The running pass was cancelled, by whichever client: as after the Cancel button, the
        // next step end gives the buttons back.
        awaited_ = kNone;
    }
}

}  // namespace zelvikui
