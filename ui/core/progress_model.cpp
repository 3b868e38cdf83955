/*
 * Keeps the done and total counts and the error flag of each progress segment, updated from server
 * events, and turns them into a paint plan. OnEvent maps the event's origin to a segment. A class
 * 3 event sets that segment's total and clears every later segment, and a class 2 event starts the
 * segment (code 0), completes it (code 1) or counts a new file. Plan splits the width into five
 * equal slots and fills each in proportion to done over total.
 */
#include "ui/core/progress_model.h"

namespace zelvikui {

int SegmentOfOrigin(int32_t origin) {
    switch (origin) {
    case 0:
        return 0;
    case 1:
        return 1;
    case 2:
        return 2;
    case 4:
        return 3;
    case 8:
        return 4;
    default:
        // Origins 3, 5, 6, 7 and any above 8 feed no segment.
        return -1;
    }
}

Repaint ProgressModel::OnEvent(int32_t level, int32_t mclass, int32_t origin, int32_t code,
                               const std::u16string& filename) {
    // A level 0 event changes nothing, not even the error flags.
    if (level == 0) return Repaint::kNone;
    // An error marks the step that runs, whatever its origin.
    if (level >= 3) {
        const int current = SegmentOfOrigin(stage_);
        if (current >= 0) error_[current] = true;
    }
    const int s = SegmentOfOrigin(origin);
    if (s < 0) return Repaint::kNone;
    if (mclass == 3) {
        total_[s] = code;
        done_[s] = 0;
        for (int t = s + 1; t < kSegments; ++t) {
            done_[t] = 0;
            total_[t] = 0;
            error_[t] = false;
        }
        return Repaint::kErase;
    }
    if (mclass != 2) return Repaint::kNone;
    if (code == 0) {
        total_[s] = 1;
        done_[s] = 0;
        error_[s] = false;
        stage_ = origin;
        return Repaint::kErase;
    }
    if (code == 1) {
        total_[s] = 1;
        done_[s] = 1;
        return Repaint::kKeep;
    }
    // A message about one file: each file counts once.
    if (filename.empty() || filename == lastFile_) return Repaint::kNone;
    lastFile_ = filename;
    // The count never passes the total.
    if (done_[s] < total_[s]) ++done_[s];
    return Repaint::kKeep;
}

PaintPlan ProgressModel::Plan(int width, int height) const {
    PaintPlan plan;
    // Width 498 gives w = 100, slot s spanning s*w to (s+1)*w; a width below 3 gives w = 0 and no
    // fills, while the lines are still planned at -1 and 0.
    const int w = (width + 2) / 5;
    if (w != 0) {
        for (int s = 0; s < kSegments; ++s) {
            if (done_[s] == 0 || total_[s] == 0) continue;
            // The product is taken before the division, in 64 bits so that no count overflows.
            const auto filled = static_cast<int>(static_cast<int64_t>(done_[s]) * w / total_[s]);
            plan.fills.push_back({s * w, 0, s * w + filled, height, error_[s]});
        }
    }
    for (int i = 1; i < kSegments; ++i) {
        plan.whiteLines.push_back(i * w - 1);
        plan.shadowLines.push_back(i * w);
    }
    return plan;
}

}  // namespace zelvikui
