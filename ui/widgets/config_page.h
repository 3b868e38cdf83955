#pragma once
// The third page: the server's settings, each written to the server the moment it changes.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "ui/widgets/tab_page.h"

namespace zelvikui {

namespace configid {
inline constexpr int kTrustCenter = 1000;
inline constexpr int kInput = 1001;
inline constexpr int kBrowseInput = 1002;
inline constexpr int kOutput = 1003;
inline constexpr int kBrowseOutput = 1004;
inline constexpr int kWork = 1005;
inline constexpr int kBrowseWork = 1006;
inline constexpr int kZsr = 1007;
inline constexpr int kArchive = 1008;
inline constexpr int kLogin = 1009;
}  // namespace configid

// The longest text an edit holds (a path of the platform).
inline constexpr int kMaxEditLength = 259;

// Fill a combo box from the server's trust centers or HIN logins and select the current value
// (nothing when it is empty or matches no entry); every failure is swallowed and the box keeps
// what it has, with nothing selected.
void FillTrustCenterCombo(QComboBox* combo, const Server& server);
void FillLoginCombo(QComboBox* combo, const Server& server);

class ConfigPage : public TabPage {
    Q_OBJECT
public:
    ConfigPage(QWidget* tabControl, AppContext& context);

    QComboBox* Combo(int id) const { return qobject_cast<QComboBox*>(FindControl(const_cast<ConfigPage*>(this), id)); }
    QLineEdit* Edit(int id) const { return qobject_cast<QLineEdit*>(FindControl(const_cast<ConfigPage*>(this), id)); }
    QPushButton* Button(int id) const {
        return qobject_cast<QPushButton*>(FindControl(const_cast<ConfigPage*>(this), id));
    }
    QCheckBox* Archive() const {
        return qobject_cast<QCheckBox*>(FindControl(const_cast<ConfigPage*>(this), configid::kArchive));
    }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void PutText(mcom::HRESULT (IZelvik::*put)(mcom::BSTR), const QString& text);
    void Browse(int editId, mcom::HRESULT (IZelvik::*put)(mcom::BSTR));
    void RepaintHeader();
};

}  // namespace zelvikui
