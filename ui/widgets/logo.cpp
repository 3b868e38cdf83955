/*
 * Draws the program's own images with QPainter: a simple turtle used for the 100 x 30 logo, whose
 * background is filled with the key colour, and for a three-size window icon on a transparent
 * background. DrawTransparent copies part of an image while dropping key-coloured pixels. A
 * process-wide atomic flag, set through InitTransparentBlt, switches it to a plain opaque copy.
 */
#include "ui/widgets/logo.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <atomic>

namespace zelvikui {

namespace {

// Atomic so setting and reading it from different threads is no data race; it starts on.
std::atomic<bool> g_transparentBlt{true};

// A turtle seen from above: shell, head and four feet.
void DrawTurtle(QPainter& painter, const QRectF& box, const QColor& shell, const QColor& skin) {
    // Head and feet are painted first, so the shell drawn after covers their inner parts.
    painter.setPen(Qt::NoPen);
    painter.setBrush(skin);
    const QPointF c = box.center();
    const double rx = box.width() * 0.32, ry = box.height() * 0.36;
    // The head sits to the right of the shell.
    painter.drawEllipse(QPointF(c.x() + rx + box.width() * 0.08, c.y()), box.width() * 0.11, box.height() * 0.16);
    // One foot near each corner of the shell.
    for (int sx : {-1, 1})
        for (int sy : {-1, 1})
            painter.drawEllipse(QPointF(c.x() + sx * rx * 0.7, c.y() + sy * ry * 0.95), box.width() * 0.08,
                                box.height() * 0.13);
    painter.setBrush(shell);
    painter.drawEllipse(c, rx, ry);
    // A cross in a lighter shade of the shell colour marks the shell.
    painter.setPen(QPen(shell.lighter(150), 1));
    painter.drawLine(QPointF(c.x() - rx * 0.6, c.y()), QPointF(c.x() + rx * 0.6, c.y()));
    painter.drawLine(QPointF(c.x(), c.y() - ry * 0.6), QPointF(c.x(), c.y() + ry * 0.6));
}

}  // namespace

QImage MakeLogo() {
    QImage image(100, 30, QImage::Format_RGB32);
    image.fill(QColor::fromRgb(kLogoKeyColour));
    QPainter painter(&image);
    // Antialiasing off so edges are not blended into the key colour; blended pixels would not
    // match the key and would stay visible.
    painter.setRenderHint(QPainter::Antialiasing, false);
    DrawTurtle(painter, QRectF(1, 2, 34, 26), QColor(0, 110, 70), QColor(90, 160, 60));
    QFont font("Arial");
    font.setBold(true);
    font.setPixelSize(17);
    painter.setFont(font);
    painter.setPen(QColor(0, 80, 50));
    painter.drawText(QRect(36, 0, 64, 30), Qt::AlignVCenter | Qt::AlignLeft, "zelvik");
    return image;
}

QIcon MakeAppIcon() {
    QIcon icon;
    for (int size : {16, 32, 48}) {
        // Transparent ARGB background so the icon has no key colour.
        QImage image(size, size, QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        DrawTurtle(painter, QRectF(0, 0, size, size), QColor(0, 110, 70), QColor(90, 160, 60));
        // The painter is ended before the image is turned into a pixmap, so all drawing is in it.
        painter.end();
        icon.addPixmap(QPixmap::fromImage(image));
    }
    return icon;
}

void InitTransparentBlt(bool available) { g_transparentBlt = available; }
bool TransparentBltAvailable() { return g_transparentBlt; }

void DrawTransparent(QPainter& painter, int x, int y, int cx, int cy, const QImage& source, int sx, int sy, int scx,
                     int scy, QRgb key) {
    if (!TransparentBltAvailable()) {
        // The fallback copies cx x cy pixels from (sx, sy) without scaling, so scx and scy are
        // unused and key pixels stay visible.
        painter.drawImage(QPoint(x, y), source, QRect(sx, sy, cx, cy));
        return;
    }
    QImage part = source.copy(sx, sy, scx, scy).convertToFormat(QImage::Format_ARGB32);
    // Alpha is forced to full on both sides, so matching is on RGB only; matching pixels become
    // fully transparent.
    const QRgb opaqueKey = key | 0xFF000000u;
    for (int row = 0; row < part.height(); ++row) {
        auto* line = reinterpret_cast<QRgb*>(part.scanLine(row));
        for (int column = 0; column < part.width(); ++column)
            if ((line[column] | 0xFF000000u) == opaqueKey) line[column] = 0;
    }
    // Drawing into the destination rectangle scales scx x scy to cx x cy.
    painter.drawImage(QRect(x, y, cx, cy), part);
}

}  // namespace zelvikui
