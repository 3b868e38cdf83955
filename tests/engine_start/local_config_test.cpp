// Which local configuration the engine chooses and loads, and the default trust center.
#include <gtest/gtest.h>

#include "client_config.h"
#include "common/exception.h"
#include "config_loader.h"
#include "start_fixture.h"
#include "zelvik.h"

using velnor::common::Path;
using velnor::zelvik::ClientConfig;
using velnor::zelvik::Zelvik;

namespace {

struct Engine {
    explicit Engine(const StartHome& home) {
        engine = std::make_shared<Zelvik>();
        engine->SetResourcePath(Path(home.Executable()));
        config = std::make_shared<ClientConfig>(engine);
        engine->SetClientConfig(config);
    }
    std::shared_ptr<Zelvik> engine;
    std::shared_ptr<ClientConfig> config;
};

std::string FirstLabel(const ClientConfig& config) {
    const auto centers = config.GetTrustCenters();
    return centers.empty() ? "" : centers.front()->GetLabelNEW();
}

TEST(LocalConfig, TimestampOfAFile) {
    StartHome home;
    const std::string file = home.dir / "t.xml";
    struct Case {
        const char* name;
        std::optional<std::string> text;
        const char* expected;
    };
    const Case cases[] = {
        {"missing file", std::nullopt, "000000000"},
        {"no attribute", "<config url_down=\"x\"/>", "000000000"},
        {"ten digits", "<config timestamp=\"1718000000\"/>", "1718000000"},
        {"attribute on a later line", "<config\r\n  url_down=\"x\"\n  timestamp=\"123456789\">", "123456789"},
        {"any case", "<CONFIG TIMESTAMP=\"9876543210123\">", "9876543210123"},
        {"eight digits", "<config timestamp=\"12345678\"/>", "000000000"},
        {"fourteen digits", "<config timestamp=\"12345678901234\"/>", "000000000"},
        {"not in config", "<other timestamp=\"1718000000\"/>", "000000000"},
    };
    Engine e(home);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file);
        if (c.text) testsupport::WriteFileBytes(file, *c.text);
        EXPECT_EQ(e.engine->GetConfigTimestamp(Path(file)), c.expected);
    }
}

// The copy with the greater timestamp, compared as numbers; the executable's copy on a tie, and
// whenever the application-data copy is missing, lacks its schema or does not load.
TEST(LocalConfig, ChoiceOfCopy) {
    struct Case {
        const char* name;
        const char* exeStamp;
        std::optional<std::string> appData;  // the application-data zelvik.xml, if any
        bool appDataSchema;
        const char* loaded;  // marker of the copy that is loaded
        bool fromAppData;
    };
    const std::string valid11 = StartHome::ShippedXml("1100000000", "app");
    const Case cases[] = {
        {"newer download", "1000000000", valid11, true, "app", true},
        {"older download", "1200000000", valid11, true, "exe", false},
        {"equal", "1100000000", valid11, true, "exe", false},
        {"download without timestamp", "1000000000", StartHome::ShippedXml("", "app"), true, "exe", false},
        {"only the executable copy", "1000000000", std::nullopt, true, "exe", false},
        {"nine digits are less than ten", "1000000000", StartHome::ShippedXml("900000000", "app"), true, "exe", false},
        {"thirteen digits win", "9999999999", StartHome::ShippedXml("1000000000000", "app"), true, "app", true},
        {"leading zeros", "1000000000", StartHome::ShippedXml("01100000000", "app"), true, "app", true},
        {"newer download without its schema", "1000000000", valid11, false, "exe", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartHome home;
        home.WriteExeCopy(StartHome::ShippedXml(c.exeStamp, "exe"));
        if (c.appData) home.WriteAppDataCopy(*c.appData, c.appDataSchema);
        Engine e(home);
        Path configDir, schemaDir;
        e.engine->GetLocalConfigPath(configDir, schemaDir);
        const std::string expectedDir = (c.fromAppData ? home.AppDataDir() : home.ExeDir()) + "/";
        EXPECT_EQ(configDir.ToString(), expectedDir);
        EXPECT_EQ(schemaDir.ToString(), expectedDir);
        e.engine->LoadUntrustedConfig();
        EXPECT_EQ(FirstLabel(*e.config), c.loaded);
        EXPECT_EQ(e.config->GetTrustCenters().size(), 3u);
    }
}

// A newer download that is damaged (not valid, not XML, empty) falls back to the executable's copy
// and nothing of the damaged copy stays in the model.
TEST(LocalConfig, DamagedDownloadFallsBackToExecutableCopy) {
    std::string invalid = StartHome::ShippedXml("1900000000", "broken");
    invalid.replace(invalid.find("<centers>"), 9, "<centers><center TCid=\"7\" labelNEW=\"extra\"/>");
    const std::string damaged[] = {invalid, "<config timestamp=\"1900000000\"><rules>", ""};
    for (const std::string& text : damaged) {
        StartHome home;
        home.WriteExeCopy(StartHome::ShippedXml("1000000000", "exe"));
        home.WriteAppDataCopy(text.empty() ? "<config timestamp=\"1900000000\"" : text);
        Engine e(home);
        e.engine->LoadUntrustedConfig();
        EXPECT_EQ(FirstLabel(*e.config), "exe");
        EXPECT_EQ(e.config->GetTrustCenters().size(), 3u);
        EXPECT_EQ(e.config->GetRules().size(), 1u);
    }
}

TEST(LocalConfig, MissingFiles) {
    {
        // Only the application-data copy: the installation is broken.
        StartHome home;
        home.WriteAppDataCopy(StartHome::ShippedXml("1900000000", "app"));
        Engine e(home);
        try {
            e.engine->LoadUntrustedConfig();
            FAIL() << "no exception";
        } catch (const velnor::common::RuntimeException& ex) {
            EXPECT_EQ(ex.Message(), "GetLocalConfigPath: fatal: local zelvik xml not found");
        }
    }
    {
        StartHome home;
        home.WriteExeCopy(StartHome::ShippedXml("1000000000", "exe"), false);
        Engine e(home);
        Path configDir, schemaDir;
        try {
            e.engine->GetLocalConfigPath(configDir, schemaDir);
            FAIL() << "no exception";
        } catch (const velnor::common::RuntimeException& ex) {
            EXPECT_EQ(ex.Message(),
                      "GetLocalConfigPath: fatal: local zelvik xsd not found: " + home.ExeDir() + "/zelvik.xml");
        }
    }
    {
        StartHome home;
        std::string invalid = StartHome::ShippedXml("1000000000", "exe");
        invalid.replace(invalid.find("TCid=\"1\""), 8, "TCid=\"x\"");
        home.WriteExeCopy(invalid);
        Engine e(home);
        EXPECT_THROW(e.engine->LoadUntrustedConfig(), velnor::zelvik::ConfigLoadException);
    }
}

TEST(LocalConfig, DefaultTrustCenter) {
    struct Case {
        const char* name;
        const char* ini;
        int selected;
        const char* saved;
    };
    const Case cases[] = {
        {"nothing saved", "", 1, "trustCenterID=1"},
        {"saved center restored", "trustCenterID=2\r\n", 2, "trustCenterID=2"},
        {"saved center gone", "trustCenterID=9\r\n", 1, "trustCenterID=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartHome home;
        home.WriteExeCopy(StartHome::ShippedXml("1000000000", "exe"));
        home.WriteIni(c.ini);
        Engine e(home);
        e.engine->LoadUntrustedConfig();
        e.engine->SelectDefaultTrustCenter();
        ASSERT_TRUE(e.config->GetTrustCenter());
        EXPECT_EQ(e.config->GetTrustCenter()->GetTCid(), c.selected);
        const auto ini = testsupport::RunCommand(
            "python3 -c \"import configparser,sys; c=configparser.ConfigParser(); c.optionxform=str; "
            "c.read(sys.argv[1]); print('trustCenterID=' + c['globals']['trustCenterID'])\" " +
            testsupport::ShellQuote(home.IniPath()));
        EXPECT_EQ(ini.output, std::string(c.saved) + "\n");
    }
}

// A selection left from an earlier model does not survive a reload whose list lacks it.
TEST(LocalConfig, StaleSelectionIsReplaced) {
    StartHome home;
    home.WriteExeCopy(StartHome::ShippedXml("1000000000", "exe"));
    Engine e(home);
    auto stale = std::make_shared<velnor::zelvik::CenterInfo>();
    stale->SetTCid(42);
    e.config->Config::SetTrustCenter(stale);
    e.engine->LoadUntrustedConfig();
    e.engine->SelectDefaultTrustCenter();
    ASSERT_TRUE(e.config->GetTrustCenter());
    EXPECT_EQ(e.config->GetTrustCenter()->GetTCid(), 1);
}

TEST(LocalConfig, NoTrustCenter) {
    StartHome home;
    Engine e(home);
    try {
        e.engine->SelectDefaultTrustCenter();
        FAIL() << "no exception";
    } catch (const velnor::common::RuntimeException& ex) {
        EXPECT_EQ(ex.Message(), "No trust center available");
    }
}

}  // namespace

namespace {

TEST(SetTrustCenter, SelectsAndSavesOrKeepsTheSelection) {
    StartHome home;
    home.WriteExeCopy(StartHome::ShippedXml("1000000000", "exe"));
    Engine e(home);
    e.engine->LoadUntrustedConfig();
    e.engine->SelectDefaultTrustCenter();
    e.engine->SetTrustCenter(3);
    ASSERT_TRUE(e.config->GetTrustCenter());
    EXPECT_EQ(e.config->GetTrustCenter()->GetTCid(), 3);
    e.engine->SetTrustCenter(77);  // no such center: the selection stays
    EXPECT_EQ(e.config->GetTrustCenter()->GetTCid(), 3);
    EXPECT_NE(testsupport::ReadFileBytes(home.IniPath()).find("trustCenterID=3"), std::string::npos);
}

}  // namespace
