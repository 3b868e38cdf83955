// Pictures of every page in German and French for people to look at (not compared by pixels).
#include <QDir>

#include "tests/ui/ui_fixture.h"

namespace {

using namespace uitest;
using namespace zelvikui;

// Parameterised over the language; runs against the scripted server fed by Script.
class Pictures : public UiTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(Pictures, EachPageAfterARun) {
    const std::string language = GetParam();
    ScopedEnv locale("LANGUAGE", language == "fr" ? std::string("fr_CH") : std::string("de_CH"));
    // The scripted server answers these properties and fires the events in this order while Auto
    // runs, one of them naming b.xml with an error level.
    Script({"prop|trustCenter|Zentrum Nord", "prop|asasLogin|anna.muster", "event|Auto|1|2|0|0||Einlesen gestartet",
            "event|Auto|1|3|0|2||2 Dateien", "event|Auto|1|2|0|2|a.xml|gelesen", "event|Auto|1|2|0|2|b.xml|gelesen",
            "event|Auto|1|2|0|1||Einlesen beendet", "event|Auto|1|2|1|0||Pruefen gestartet",
            "event|Auto|1|3|1|2||2 Dateien", "event|Auto|3|2|1|5|b.xml|Schema verletzt",
            "event|Auto|1|2|1|1||Pruefen beendet", "event|Auto|2|1|4|0||HIN Login laeuft bald ab",
            "event|Auto|1|2|4|0||Senden gestartet", "event|Auto|1|2|4|1||Senden beendet"});
    ASSERT_TRUE(Start());
    PageButton(pageid::kAuto)->click();
    // Pictures are taken only once the run buttons are back and at least nine lines are listed.
    ASSERT_TRUE(PumpUntil([&] { return RunButtonsEnabled(true) && Lines().size() >= 9; }));
    ASSERT_TRUE(QDir().mkpath(UI_PICTURE_DIR));
    // Each of the four tabs is shown, pumped and saved as page<index>-<language>.png.
    for (int index = 0; index < 4; ++index) {
        Window()->Tabs()->Bar()->setCurrentIndex(index);
        PumpUntil([] { return false; }, 50);
        const QString path = QString("%1/page%2-%3.png").arg(UI_PICTURE_DIR).arg(index).arg(language.c_str());
        EXPECT_TRUE(Window()->grab().save(path)) << path.toStdString();
    }
    // A further picture of the first page at 900x600 shows how it lays out at that size.
    Window()->Tabs()->Bar()->setCurrentIndex(0);
    Window()->resize(900, 600);
    PumpUntil([] { return false; }, 50);
    EXPECT_TRUE(Window()->grab().save(QString("%1/page0-%2-900x600.png").arg(UI_PICTURE_DIR).arg(language.c_str())));
}

INSTANTIATE_TEST_SUITE_P(Languages, Pictures, ::testing::Values("de", "fr"));

}  // namespace
