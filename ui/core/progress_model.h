#pragma once
// The progress bar's state: five segments (read, check, anonymise, send, write) fed by the
// server's events, and the plan to paint them at a given size.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvikui {

inline constexpr int kSegments = 5;

// The segment an origin feeds (0 read, 1 check, 2 anonymise, 4 send, 8 write), or -1.
int SegmentOfOrigin(int32_t origin);

enum class Repaint { kNone, kErase, kKeep };

struct PaintPlan {
    struct Fill {
        int left, top, right, bottom;  // right and bottom exclusive
        bool red;
    };
    std::vector<Fill> fills;
    std::vector<int> whiteLines;   // x of the white lines, top to bottom
    std::vector<int> shadowLines;  // x of the lines in the shadow colour
};

class ProgressModel {
public:
    // Applies an event; says how the window must be repainted.
    Repaint OnEvent(int32_t level, int32_t mclass, int32_t origin, int32_t code, const std::u16string& filename);
    PaintPlan Plan(int width, int height) const;

    int32_t Done(int segment) const { return done_[segment]; }
    int32_t Total(int segment) const { return total_[segment]; }
    bool Error(int segment) const { return error_[segment]; }
    int32_t Stage() const { return stage_; }

private:
    std::array<int32_t, kSegments> done_{};
    std::array<int32_t, kSegments> total_{};
    std::array<bool, kSegments> error_{};
    std::u16string lastFile_;
    int32_t stage_ = 0;
};

}  // namespace zelvikui
