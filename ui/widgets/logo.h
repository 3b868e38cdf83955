#pragma once
// The program's own drawings (the logo with its key colour, the window icon) and the
// colour-keyed copy with its opaque fallback.
#include <QIcon>
#include <QImage>

class QPainter;

namespace zelvikui {

// The key colour of the logo's background.
inline constexpr QRgb kLogoKeyColour = 0xFFC0C0C0;

// The "IDB_LOGO" picture: 100 x 30, its background in the key colour.
QImage MakeLogo();
// Icon 200 of the main window.
QIcon MakeAppIcon();

// Whether the colour-keyed copy is available (set up once before the program starts; a test
// can turn it off to see the opaque fallback).
void InitTransparentBlt(bool available = true);
bool TransparentBltAvailable();

// Copies the source rectangle to the destination rectangle, scaled, leaving the key colour
// out; without the colour-keyed copy the source is copied opaque and unscaled (cx x cy pixels
// from sx, sy).
void DrawTransparent(QPainter& painter, int x, int y, int cx, int cy, const QImage& source, int sx, int sy, int scx,
                     int scy, QRgb key);

}  // namespace zelvikui
