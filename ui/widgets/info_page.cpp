/*
 * Builds the info tab from fixed-position labels: program version, two version strings read from
 * the server, the trust center, EAN and ESR values and the OS description. It also paints etched
 * separators and the maker logo. Only the trust center, EAN and ESR labels get control ids; they
 * are read again each time the page is shown, while the others are read once at construction.
 * Every server read goes through Read, which turns any failure into empty text.
 */
#include "ui/widgets/info_page.h"

#include <QPainter>

#include "common/os_display.h"
#include "platform/mcom/bstr.h"
#include "ui/core/string_table.h"
#include "ui/widgets/logo.h"
#include "ui/widgets/maker_logo.h"
#include "ui/widgets/qt_text.h"

namespace zelvikui {

std::string GetOSDescription() { return GetOSDisplayString(); }

std::u16string TrustCenterText(const std::u16string& trustCenter, const std::u16string& tcTel) {
    // Example: "X" with "" gives "X"; "X" with "123" gives "X (Tel: 123)".
    if (tcTel.empty()) return trustCenter;
    return trustCenter + u" (Tel: " + tcTel + u")";
}

// Takes a pointer to an IZelvik getter and lets the server's Text call it.
QString InfoPage::Read(mcom::HRESULT (IZelvik::*getter)(mcom::BSTR*)) const {
    try {
        return Q(Context().server.Text(getter));
    } catch (...) {
        return {};
    }
}

InfoPage::InfoPage(QWidget* tabControl, AppContext& context)
    : TabPage(tabControl, context, "Info"), makerLogo_(MakeMakerLogo()) {
    setObjectName(Q(LoadPlainString(sid::kInfoClass)));
    // Id 0 sets no control id, so FindControl cannot reach that label. Word wrap is on only for
    // labels taller than one 16-pixel line.
    auto label = [&](int id, const QString& text, int x, int y, int cx, int cy) {
        auto* made = new QLabel(text, this);
        if (id != 0) SetControlId(made, id);
        made->setFont(context.guiFont);
        made->setGeometry(x, y, cx, cy);
        made->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        made->setWordWrap(cy > 16);
        labels_.push_back(made);
    };
    label(0, kProgramVersionLine, 10, 10, 400, 16);
    label(0, Read(&IZelvik::get_zelvikVersion), 10, 30, 400, 16);
    label(0, Read(&IZelvik::get_asasVersion), 10, 50, 400, 16);
    label(0, Q(LoadLocalizedString(131)), 10, 80, 80, 16);
    // Created empty; ReadTrustCenterLines fills it.
    label(infoid::kTrustCenter, {}, 95, 80, 250, 16);
    label(0, Q(LoadLocalizedString(138)), 10, 100, 80, 16);
    label(infoid::kEan, {}, 95, 100, 250, 16);
    label(0, Q(LoadLocalizedString(139)), 10, 120, 80, 16);
    label(infoid::kEsr, {}, 95, 120, 250, 16);
    label(0, Q(mcom::Utf16FromAnsi(GetOSDescription())), 10, 150, 400, 64);
    // Filled once here so the values are there before the page is first shown.
    ReadTrustCenterLines();
}

void InfoPage::ReadTrustCenterLines() {
    Label(infoid::kTrustCenter)
        ->setText(Q(TrustCenterText(U(Read(&IZelvik::get_trustCenter)), U(Read(&IZelvik::get_tcTel)))));
    Label(infoid::kEan)->setText(Read(&IZelvik::get_ean));
    Label(infoid::kEsr)->setText(Read(&IZelvik::get_esr));
}

// Read again on every showing, so values changed elsewhere appear.
void InfoPage::PageShown() { ReadTrustCenterLines(); }

void InfoPage::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect c = rect();
    const int right = c.width() - 24;
    // Etched separators under the versions and under the trust-center block.
    painter.setPen(QPen(Qt::white, 1));
    // Each separator is a white line with a grey line one pixel below, stopping 24 pixels short of
    // the right edge.
    painter.drawLine(10, 70, right, 70);
    painter.drawLine(10, 140, right, 140);
    painter.setPen(QPen(QColor(192, 192, 192), 1));
    painter.drawLine(10, 71, right, 71);
    painter.drawLine(10, 141, right, 141);

    painter.setFont(Context().guiFont);
    painter.setPen(palette().color(QPalette::WindowText));
    const QString text = QStringLiteral("Developed by");
    // The text is measured in a 30-pixel band 110 pixels above the bottom, then moved so its right
    // end is 27 pixels from the right edge and 10 pixels higher. Example: width 400 and text width
    // 70 give left 303.
    QRect r = painter.boundingRect(QRect(c.left(), c.height() - 110, c.width(), 30), Qt::AlignLeft | Qt::AlignTop, text);
    r.translate(c.width() - (r.left() + r.width()) - 27, -10);
    painter.drawText(r, Qt::AlignLeft | Qt::AlignTop, text);
    const int rightEdge = r.left() + r.width();
    const int bottom = r.top() + r.height();
    // The 61 x 18 logo goes just under the text, its right end 3 pixels past the text's right end.
    DrawTransparent(painter, rightEdge - 58, bottom, 61, 18, makerLogo_, 0, 0, 61, 18, kLogoKeyColour);
}

}  // namespace zelvikui
