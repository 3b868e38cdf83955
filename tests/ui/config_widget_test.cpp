// The configuration page's two combo boxes against the scripted server: which entry shows the
// server's stored value, and that filling the page puts nothing back.
#include <QDir>

#include "tests/ui/ui_fixture.h"
#include "ui/widgets/config_page.h"

namespace {

using namespace uitest;
using namespace zelvikui;

struct SelectionCase {
    const char* name;
    std::vector<std::string> script;  // the stored values (or their failure)
    int trustCenter;                  // the index the trust-center box shows, -1 for none
    int login;                        // the same for the login box
    bool headerCenter, headerLogin;   // whether the header shows a trust center and a login
};

// Offered in every case.
const char* const kCenters = "list|trustCenters|Center A|Center B";
const char* const kLogins = "list|asasLogins|dr.muster|Anna Muster HIN|bert";

const SelectionCase kSelectionCases[] = {
    // A first start: no settings, so nothing is stored.
    {"NothingStored", {}, -1, -1, false, false},
    {"UnknownValues", {"prop|trustCenter|Zentrum Nord", "prop|asasLogin|carla"}, -1, -1, true, true},
    // Only the login followed by a blank is a prefix: "dr.must" must not pick "dr.muster".
    {"LoginIsAPlainPrefixOfAnEntry", {"prop|trustCenter|Zentrum", "prop|asasLogin|dr.must"}, -1, -1, true, true},
    {"UnreadableValues", {"fail|trustCenter|80004005", "fail|asasLogin|80004005"}, -1, -1, false, false},
    {"KnownExactly", {"prop|trustCenter|Center B", "prop|asasLogin|bert"}, 1, 2, true, true},
    {"KnownExactlyOtherCase", {"prop|trustCenter|center a", "prop|asasLogin|DR.MUSTER"}, 0, 0, true, true},
    {"KnownByPrefix", {"prop|trustCenter|center b", "prop|asasLogin|anna"}, 1, 1, true, true},
    {"KnownByThePartBeforeTheBlank", {"prop|trustCenter|Center", "prop|asasLogin|ANNA Meier"}, 0, 1, true, true},
};

void PrintTo(const SelectionCase& c, std::ostream* out) { *out << c.name; }

class ConfigSelection : public UiTest, public ::testing::WithParamInterface<SelectionCase> {
protected:
    ConfigPage* Config() { return static_cast<ConfigPage*>(Window()->Page(2)); }

    // Whether the header has grey text between the two x positions.
    bool HeaderGreyIn(int from, int to) {
        const QImage header = Window()->grab(QRect(0, 0, Window()->width(), 41)).toImage();
        for (int x = from; x < to; ++x)
            for (int y = 0; y < header.height(); ++y)
                if (header.pixelColor(x, y) == QColor(128, 128, 128)) return true;
        return false;
    }
};

TEST_P(ConfigSelection, BoxesShowTheStoredValueOrNothing) {
    const SelectionCase& c = GetParam();
    std::vector<std::string> script = {kCenters, kLogins};
    script.insert(script.end(), c.script.begin(), c.script.end());
    Script(script);
    ASSERT_TRUE(Start());
    Window()->resize(600, 420);
    Window()->Tabs()->Bar()->setCurrentIndex(2);
    PumpUntil([] { return false; }, 50);

    const struct {
        int id;
        int expected;
    } boxes[] = {{configid::kTrustCenter, c.trustCenter}, {configid::kLogin, c.login}};
    for (const auto& box : boxes) {
        SCOPED_TRACE(box.id);
        QComboBox* combo = Config()->Combo(box.id);
        ASSERT_NE(combo, nullptr);
        ASSERT_EQ(combo->count(), box.id == configid::kLogin ? 3 : 2);
        EXPECT_EQ(combo->currentIndex(), box.expected);
        EXPECT_EQ(combo->currentText().toStdString(),
                  box.expected < 0 ? std::string() : combo->itemText(box.expected).toStdString());
    }

    // Filling the page put nothing back: the server keeps what it holds (the one put at start is
    // the event registration's).
    for (const std::string& call : Calls())
        EXPECT_TRUE(call.rfind("put ", 0) != 0 || call == "put responseMessagesEnabled true") << call;
    // The header paints what the server holds, whatever the boxes show: the trust center in the
    // middle, the login on the right up to 7 pixels from the edge.
    EXPECT_EQ(HeaderGreyIn(250, 350), c.headerCenter);
    EXPECT_EQ(HeaderGreyIn(560, 593), c.headerLogin);

    ASSERT_TRUE(QDir().mkpath(UI_PICTURE_DIR));
    EXPECT_TRUE(Window()->grab().save(QString("%1/config-selection-%2.png").arg(UI_PICTURE_DIR, c.name)));
}

INSTANTIATE_TEST_SUITE_P(StoredValues, ConfigSelection, ::testing::ValuesIn(kSelectionCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
