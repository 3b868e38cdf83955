/*
 * Builds the program's three fonts and keeps controls findable through a numeric id stored in the
 * Qt property "controlId". The header font is rescaled so that its line height comes out near 24
 * pixels. FindControl looks only at a window's direct children.
 */
#include "ui/widgets/app_context.h"

#include <QFontMetrics>
#include <QWidget>
#include <cmath>

namespace zelvikui {

QFont MakeHeaderFont() {
    QFont font("Arial");
    font.setStyleHint(QFont::SansSerif);
    font.setBold(true);
    // A cell height (ascent plus descent) of 24 pixels.
    font.setPixelSize(24);
    const int cell = QFontMetrics(font).height();
    // If the 24-pixel font reports a height of 28, the size becomes round(576 / 28) = 21; this
    // assumes the height scales in proportion.
    if (cell > 0) font.setPixelSize(std::max(1, static_cast<int>(std::lround(24.0 * 24.0 / cell))));
    return font;
}

QFont MakeListFont() {
    QFont font("Courier New");
    font.setStyleHint(QFont::TypeWriter);
    font.setFixedPitch(true);
    font.setPixelSize(11);
    return font;
}

QFont MakeGuiFont() {
    QFont font("Arial");
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    return font;
}

QWidget* FindControl(QWidget* parent, int id) {
    if (parent == nullptr) return nullptr;
    for (QWidget* child : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->property("controlId").toInt() == id) return child;
    return nullptr;
}

void SetControlId(QWidget* control, int id) { control->setProperty("controlId", id); }

}  // namespace zelvikui
