/*
 * Builds the configuration page: labels, combo boxes for the trust center and the HIN login, three
 * folder edits with browse buttons, the ZSR filter edit and the archive check box, each filled
 * once from the server in the constructor. The signals are connected only after all initial values
 * are in, so filling the controls writes nothing back. From then on each change goes to the server
 * through PutText or, for the check box, put_withArchive, and every server failure is swallowed.
 * Controls are found later by their control id, and resizeEvent sizes them against the page width.
 */
#include "ui/widgets/config_page.h"

#include <QLabel>

#include "platform/mcom/bstr.h"
#include "ui/core/collection_reader.h"
#include "ui/core/selection_rules.h"
#include "ui/core/string_table.h"
#include "ui/widgets/desktop_services.h"
#include "ui/widgets/main_window.h"
#include "ui/widgets/qt_text.h"

namespace zelvikui {

using namespace mcom;

namespace {

// The texts of all items in order, used to match the server's current value to an index.
std::vector<std::u16string> Entries(const QComboBox* combo) {
    std::vector<std::u16string> entries;
    for (int i = 0; i < combo->count(); ++i) entries.push_back(U(combo->itemText(i)));
    return entries;
}

// Adds the items with none of them selected: a combo box takes its first item by itself, and
// the box must not show a value the server does not hold.
void AddItems(QComboBox* combo, const CollectionItems& read) {
    for (const std::u16string& item : read.items) combo->addItem(Q(item));
    combo->setCurrentIndex(-1);
}

}  // namespace

void FillTrustCenterCombo(QComboBox* combo, const Server& server) {
    try {
        if (!server) return;
        const auto bounded = server.Bound();
        Ptr<IZelvikCollection> centers;
        // ThrowIfFailed throws on a failed get; the catch below then leaves the box empty.
        ThrowIfFailed(server.Get()->get_trustCenters(centers.Put()));
        const CollectionItems read = ReadCollection(centers.Get());
        AddItems(combo, read);
        // The items are added even when the read reported a failure, but no selection is tried
        // then.
        if (Failed(read.result)) return;
        const int selected = SelectTrustCenter(Entries(combo), server.TrustCenter());
        // A negative index (empty or unmatched value) leaves nothing selected.
        if (selected >= 0) combo->setCurrentIndex(selected);
    } catch (...) {
    }
}

void FillLoginCombo(QComboBox* combo, const Server& server) {
    try {
        if (!server) return;
        const auto bounded = server.Bound();
        Ptr<IAsasCollection> logins;
        // No HIN Client with logins: the server has no collection to give.
        ThrowIfFailed(server.Get()->get_asasLogins(logins.Put()));
        const CollectionItems read = ReadCollection(logins.Get());
        AddItems(combo, read);
        if (Failed(read.result)) return;
        const int selected = SelectLogin(Entries(combo), server.AsasLogin());
        if (selected >= 0) combo->setCurrentIndex(selected);
    } catch (...) {
    }
}

ConfigPage::ConfigPage(QWidget* tabControl, AppContext& context) : TabPage(tabControl, context, "Konfiguration") {
    // The object name is the table's class text (id 104), not a localized one.
    setObjectName(Q(LoadPlainString(sid::kConfigClass)));
    const Server& server = context.server;
    auto label = [&](int text, int x, int y, int cx, int cy) {
        auto* made = new QLabel(Q(LoadLocalizedString(text)), this);
        made->setFont(context.guiFont);
        made->setGeometry(x, y, cx, cy);
        // Labels taller than 20 pixels wrap, such as the two-line ZSR label (207) at 30 pixels.
        if (cy > 20) made->setWordWrap(true);
        made->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    };
    // Any exception while reading the server text gives an empty string, so the edit starts empty.
    auto read = [&](mcom::HRESULT (IZelvik::*getter)(BSTR*)) -> QString {
        try {
            return Q(server.Text(getter));
        } catch (...) {
            return {};
        }
    };
    // Not editable, so only entries the server gave can be chosen; at most five show at once in
    // the open list.
    auto combo = [&](int id) {
        auto* box = new QComboBox(this);
        SetControlId(box, id);
        box->setFont(context.guiFont);
        box->setEditable(false);
        box->setMaxVisibleItems(5);
        return box;
    };
    auto edit = [&](int id, mcom::HRESULT (IZelvik::*getter)(BSTR*)) {
        auto* line = new QLineEdit(this);
        SetControlId(line, id);
        line->setFont(context.guiFont);
        line->setMaxLength(kMaxEditLength);
        line->setText(read(getter));
        return line;
    };
    auto browse = [&](int id) {
        auto* button = new QPushButton(Q(LoadLocalizedString(137)), this);
        SetControlId(button, id);
        button->setFont(context.guiFont);
        button->setAutoDefault(false);
        return button;
    };

    // Labels get fixed places here; the other controls get their size and place in resizeEvent.
    label(131, 10, 14, 120, 14);
    QComboBox* centers = combo(configid::kTrustCenter);
    FillTrustCenterCombo(centers, server);
    label(132, 10, 63, 120, 14);
    QLineEdit* input = edit(configid::kInput, &IZelvik::get_inputDirectory);
    QPushButton* browseInput = browse(configid::kBrowseInput);
    label(155, 10, 93, 120, 14);
    QLineEdit* output = edit(configid::kOutput, &IZelvik::get_outputDirectory);
    QPushButton* browseOutput = browse(configid::kBrowseOutput);
    label(133, 10, 123, 120, 14);
    QLineEdit* work = edit(configid::kWork, &IZelvik::get_workDirectory);
    QPushButton* browseWork = browse(configid::kBrowseWork);
    label(207, 10, 158, 210, 30);
    QLineEdit* zsr = edit(configid::kZsr, &IZelvik::get_zsrDownFilter);
    auto* archive = new QCheckBox(Q(LoadLocalizedString(135)), this);
    SetControlId(archive, configid::kArchive);
    archive->setFont(context.guiFont);
    archive->setLayoutDirection(Qt::RightToLeft);  // the text left of the box
    archive->setGeometry(10, 200, 138, 20);
    try {
        VARIANT_BOOL with = VARIANT_FALSE;
        const auto bounded = server.Bound();
        // The box stays unchecked when there is no server or the getter fails; any nonzero value
        // counts as checked.
        if (server && !Failed(server.Get()->get_withArchive(&with))) archive->setChecked(with != VARIANT_FALSE);
    } catch (...) {
    }
    label(136, 10, 242, 120, 14);
    QComboBox* logins = combo(configid::kLogin);
    FillLoginCombo(logins, server);

    // The initial texts are in; from here on every change goes to the server.
    connect(centers, &QComboBox::activated, this, [this, centers] {
        PutText(&IZelvik::put_trustCenter, centers->currentText());
        RepaintHeader();
    });
    connect(logins, &QComboBox::activated, this, [this, logins] {
        PutText(&IZelvik::put_asasLogin, logins->currentText());
        RepaintHeader();
    });
    // Each folder edit is paired with the server setter it writes to.
    const std::pair<QLineEdit*, mcom::HRESULT (IZelvik::*)(BSTR)> folders[] = {
        {input, &IZelvik::put_inputDirectory}, {output, &IZelvik::put_outputDirectory}, {work, &IZelvik::put_workDirectory}};
    for (const auto& folder : folders) {
        const auto put = folder.second;
        // textChanged fires on every keystroke and also when Browse sets the text from code.
        connect(folder.first, &QLineEdit::textChanged, this, [this, put](const QString& text) {
            // An emptied folder edit keeps the last folder in force.
            if (!text.isEmpty()) PutText(put, text);
        });
    }
    // Unlike the folder edits, an emptied ZSR filter is written to the server too.
    connect(zsr, &QLineEdit::textChanged, this,
            [this](const QString& text) { PutText(&IZelvik::put_zsrDownFilter, text); });
    // clicked fires only on a user's toggle; the HRESULT of the put is ignored.
    connect(archive, &QCheckBox::clicked, this, [this, archive] {
        try {
            const auto bounded = Context().server.Bound();
            if (Context().server)
                Context().server.Get()->put_withArchive(archive->isChecked() ? VARIANT_TRUE : VARIANT_FALSE);
        } catch (...) {
        }
    });
    connect(browseInput, &QPushButton::clicked, this, [this] { Browse(configid::kInput, &IZelvik::put_inputDirectory); });
    connect(browseOutput, &QPushButton::clicked, this,
            [this] { Browse(configid::kOutput, &IZelvik::put_outputDirectory); });
    connect(browseWork, &QPushButton::clicked, this, [this] { Browse(configid::kWork, &IZelvik::put_workDirectory); });
}

// The text becomes a BSTR; the setter's HRESULT is ignored and any exception is caught.
void ConfigPage::PutText(mcom::HRESULT (IZelvik::*put)(BSTR), const QString& text) {
    // A refused put changes nothing; the page goes on.
    try {
        if (!Context().server) return;
        Bstr value(U(text));
        const auto bounded = Context().server.Bound();
        (Context().server.Get()->*put)(value.Get());
    } catch (...) {
    }
}

void ConfigPage::Browse(int editId, mcom::HRESULT (IZelvik::*put)(BSTR)) {
    if (Context().folders == nullptr) return;
    std::optional<QString> folder = Context().folders->PickFolder(this);
    // No picker, a cancel or an empty folder leaves both the server and the edit as they are.
    if (!folder || folder->isEmpty()) return;
    PutText(put, *folder);
    // The server gets the folder first; the edit's text is then set, which fires its textChanged
    // handler as well.
    if (QLineEdit* line = Edit(editId)) line->setText(*folder);
}

void ConfigPage::RepaintHeader() {
    // The page's parent is the tab control, whose parent is expected to be the MainWindow;
    // otherwise qobject_cast gives null and no repaint happens.
    QWidget* tabs = parentWidget();
    if (auto* window = qobject_cast<MainWindow*>(tabs ? tabs->parentWidget() : nullptr)) window->RepaintHeader();
}

void ConfigPage::resizeEvent(QResizeEvent*) {
    // With a width of 400, the trust center box gets 241 pixels, the folder edits 151, and the
    // browse buttons sit at x 291.
    const int w = static_cast<int16_t>(width());
    struct Place {
        int id, x, y, cx, cy;
    };
    // A combo box's height here is that of its closed field; its list opens below.
    const Place places[] = {
        {configid::kTrustCenter, 135, 10, w - 159, 22}, {configid::kInput, 135, 60, w - 249, 20},
        {configid::kBrowseInput, w - 109, 58, 85, 24},  {configid::kOutput, 135, 90, w - 249, 20},
        {configid::kBrowseOutput, w - 109, 88, 85, 24}, {configid::kWork, 135, 120, w - 249, 20},
        {configid::kBrowseWork, w - 109, 118, 85, 24},  {configid::kZsr, 225, 160, w - 249, 20},
        {configid::kLogin, 135, 240, w - 159, 22},
    };
    // A control not found is skipped; on a narrow page negative widths become 0, so at a width of
    // 200 the folder edits vanish.
    for (const Place& place : places)
        if (QWidget* control = FindControl(this, place.id))
            control->setGeometry(place.x, place.y, std::max(0, place.cx), std::max(0, place.cy));
}

}  // namespace zelvikui
