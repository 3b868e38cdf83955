// Rule selection on a configuration downloaded from the trust center, with rules a broken or
// hostile center may serve.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_test_support.h"
#include "step_fixture.h"
#include "step_semaphore.h"

namespace {

using velnor::zelvik::PipelineMode;
using steptest::Invoice;
using steptest::ServedConfiguration;
using steptest::StepFixture;
using testing::ElementsAre;
using testsupport::WriteFileBytes;

// A rule ahead of the fixture's own, selecting by expression; its schema is invoice_v1's, so an
// invoice it took by mistake would fail validation.
std::string RuleSelecting(const std::string& version, const std::string& expression) {
    return "<rule version=\"" + version + "\"><select><regex expression=\"" + expression +
           "\"/></select><validators><validator name=\"invoice_v1.xsd\"/></validators><transformers>"
           "<transformer name=\"submit_v1.xsl\"/></transformers><duplicate_check><transformer name=\"keys.xsl\"/>"
           "</duplicate_check></rule>";
}

// Expressions with back-references, on which the C library's matcher runs out of stack: each is
// refused with its reason when the configuration loads and never takes an invoice; the other
// rules select as before.
TEST(RuleSelection, BackReferencesFromTheTrustCenterAreRefusedAndTheOtherRulesSelect) {
    const std::vector<std::pair<std::string, std::string>> refused = {{"empty_twice", "(|)(\\1\\1)*"},
                                                                      {"repeated", "()(\\1+*)"}};
    ServedConfiguration served([&](std::string& config) {
        std::string rules;
        for (const auto& [version, expression] : refused) rules += RuleSelecting(version, expression);
        config.insert(config.find("<rules>") + 7, rules);
    });
    StepFixture f(served.Settings());
    f.StartPeers();
    f.engine->SetLastOnlineLoad(0);
    for (const char* name : {"invoice_v1.xml", "invoice_v2.xml", "reminder_v1.xml"})
        WriteFileBytes(f.invoices + "/" + name, Invoice(name));
    configtest::LogCapture log;
    PipelineMode = true;
    f.engine->Read();
    f.engine->Validate();
    PipelineMode = false;

    const auto lines = f.Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "1|2|0|0||Konfiguration ist komplett");
    for (const auto& [version, expression] : refused)
        EXPECT_TRUE(log.Contains("[ConfigXmlParser][rule " + version +
                                     "][expression refused, it holds a back-reference: " + expression + "]",
                                 velnor::log::kError))
            << version;
    EXPECT_THAT(StepFixture::Files(f.work + "/valid"), ElementsAre("invoice_v1.xml", "invoice_v2.xml", "reminder_v1.xml"));
    const auto ends = f.WithCode(1);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].message, "Einlesen abgeschlossen: 3 kopiert, 0 fehlerhafte Rechnungsdateien");
    EXPECT_EQ(ends[1].message, "\xc3\x9c" "berpr\xc3\xbc" "fen abgeschlossen: 3 kopiert, 0 fehlerhafte Rechnungsdateien");
}

}  // namespace
