#pragma once
// The fourth page: what a support call needs (versions, trust center, system) and the maker.
#include <QLabel>

#include "ui/widgets/tab_page.h"

namespace zelvikui {

namespace infoid {
inline constexpr int kTrustCenter = 1000;
inline constexpr int kEsr = 1001;
inline constexpr int kEan = 1002;
}  // namespace infoid

inline constexpr const char* kProgramVersionLine = "Zelvik Dorvan GUI V4.2.0";

// The system's description for the page (taken once).
std::string GetOSDescription();
// The trust center, with " (Tel: N)" when the server has a telephone number.
std::u16string TrustCenterText(const std::u16string& trustCenter, const std::u16string& tcTel);

class InfoPage : public TabPage {
    Q_OBJECT
public:
    InfoPage(QWidget* tabControl, AppContext& context);
    void PageShown() override;

    QLabel* Label(int id) const { return qobject_cast<QLabel*>(FindControl(const_cast<InfoPage*>(this), id)); }
    // The labels in creation order.
    const std::vector<QLabel*>& Labels() const { return labels_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void ReadTrustCenterLines();
    // A value that cannot be read shows as empty text.
    QString Read(mcom::HRESULT (IZelvik::*getter)(mcom::BSTR*)) const;

    std::vector<QLabel*> labels_;
    QImage makerLogo_;
};

}  // namespace zelvikui
