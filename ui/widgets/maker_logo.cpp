/*
 * Paints the maker's 61 x 18 logo into a new image: the image is filled with the key colour, then
 * a dark blue seven-point mark is drawn at the left and the bold name to its right.
 */
#include "ui/widgets/maker_logo.h"

#include <QFont>
#include <QPainter>

#include "ui/widgets/logo.h"

namespace zelvikui {

QImage MakeMakerLogo() {
    QImage image(61, 18, QImage::Format_RGB32);
    image.fill(QColor::fromRgb(kLogoKeyColour));
    QPainter painter(&image);
    // With antialiasing off, the mark's edges get no blended pixels, so each of its pixels is
    // either the blue or the key colour.
    painter.setRenderHint(QPainter::Antialiasing, false);
    // A blue "V" mark, then the name.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(20, 60, 140));
    const QPointF mark[] = {{1, 3}, {5, 3}, {8, 11}, {11, 3}, {15, 3}, {10, 16}, {6, 16}};
    painter.drawPolygon(mark, 7);
    QFont font("Arial");
    font.setBold(true);
    font.setPixelSize(12);
    painter.setFont(font);
    painter.setPen(QColor(20, 60, 140));
    // The text box starts at x = 17, just past the mark's right edge at x = 15.
    painter.drawText(QRect(17, 0, 44, 18), Qt::AlignVCenter | Qt::AlignLeft, "velnor");
    return image;
}

}  // namespace zelvikui
