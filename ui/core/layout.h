#pragma once
// Where the main window and the main page place their controls for a given client size.
#include <vector>

namespace zelvikui {

struct Rect {
    int x, y, cx, cy;
    bool operator==(const Rect&) const = default;
};

struct Placement {
    int id;
    Rect rect;
};

// Control ids of the main window.
namespace mainid {
inline constexpr int kHelp = 1000;
inline constexpr int kDropvaultLog = 1001;
inline constexpr int kQuit = 1002;
inline constexpr int kLogo = 1003;
inline constexpr int kTabControl = 101;
}  // namespace mainid

// Control ids of the main page.
namespace pageid {
inline constexpr int kAuto = 1000;
inline constexpr int kRead = 1001;
inline constexpr int kCheck = 1002;
inline constexpr int kAnonymize = 1003;
inline constexpr int kSend = 1004;
inline constexpr int kWrite = 1005;
inline constexpr int kCancel = 1006;
inline constexpr int kList = 1007;
inline constexpr int kProgress = 1008;
}  // namespace pageid

inline constexpr Rect kLogoRect{7, 6, 100, 30};
inline constexpr int kMinWidth = 600;
inline constexpr int kMinHeight = 420;
inline constexpr int kHeaderBottom = 41;

// The fifth of the width the button rows share: (w - 24) / 5, truncated toward zero.
constexpr int Fifth(int w) { return (w - 24) / 5; }

// The tab control and the three buttons, for the main window's client size.
std::vector<Placement> MainWindowLayout(int w, int h);
// The seven buttons, the progress bar and the list, for the page's own size.
std::vector<Placement> MainPageLayout(int w, int h);
// The tab control's first place, from the client rectangle before the first resize.
Rect InitialTabRect(int clientWidth, int clientHeight);

}  // namespace zelvikui
