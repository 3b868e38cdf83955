/*
 * Computes control rectangles from a client size. Buttons use the fifth width f from Fifth(w);
 * each is f - 10 wide and starts 10 pixels after its fifth. Worked example: w = 624 gives f = 120,
 * so the main page's Cancel sits at x = 490, 110 wide.
 */
#include "ui/core/layout.h"

namespace zelvikui {

std::vector<Placement> MainWindowLayout(int w, int h) {
    const int f = Fifth(w);
    return {
        {mainid::kTabControl, {7, 42, w - 14, h - 80}},
        {mainid::kDropvaultLog, {7, h - 31, f - 10, 24}},
        {mainid::kHelp, {f + 10, h - 31, f - 10, 24}},
        {mainid::kQuit, {w - f + 3, h - 31, f - 10, 24}},
    };
}

std::vector<Placement> MainPageLayout(int w, int h) {
    const int f = Fifth(w);
    return {
        {pageid::kAuto, {10, 10, f - 10, 24}},
        {pageid::kCancel, {4 * f + 10, 10, f - 10, 24}},
        {pageid::kRead, {10, 44, f - 10, 24}},
        {pageid::kCheck, {f + 10, 44, f - 10, 24}},
        {pageid::kAnonymize, {2 * f + 10, 44, f - 10, 24}},
        {pageid::kSend, {3 * f + 10, 44, f - 10, 24}},
        {pageid::kWrite, {4 * f + 10, 44, f - 10, 24}},
        {pageid::kProgress, {10, 74, 5 * f - 10, 10}},
        {pageid::kList, {10, 94, 5 * f - 10, h - 180}},
    };
}

Rect InitialTabRect(int clientWidth, int clientHeight) {
    // Gives the same rectangle as the tab control's entry in MainWindowLayout.
    return {7, 42, clientWidth - 14, clientHeight - 80};
}

}  // namespace zelvikui
