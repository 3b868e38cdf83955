// The desktop program against the real `zelvik` server, registered per user in a private
// registry: the sink is advised, the header shows the server's trust center, and a run's events
// fill the list and the bar and give the buttons back.
#ifdef ZELVIK_SERVER
#include <filesystem>

#include "tests/ui/ui_fixture.h"

namespace {

using namespace uitest;
using namespace zelvikui;

class RealServer : public UiTest {
protected:
    void SetUp() override {
        UiTest::SetUp();
        std::filesystem::create_directories(home_ / "input");
        std::filesystem::create_directories(home_ / "work");
        for (const char* name : {"invoice_v1.xml", "invoice_v2.xml"})
            std::filesystem::copy_file(testsupport::SourcePath(std::string("tests/fixtures/config/invoices/") + name),
                                       home_ / ("input/" + std::string(name)));
        ASSERT_EQ(testsupport::RunCommand(testsupport::ShellQuote(ZELVIK_SERVER) + " -RegServerPerUser").exitCode, 0);
    }

    TempDir home_;
    ScopedEnv homeEnv_{"HOME", home_.path()};
    ScopedEnv configEnv_{"XDG_CONFIG_HOME", home_ / "config"};
    ScopedEnv hinEnv_{"HIN_CLIENT_INFO", std::nullopt};
    ScopedEnv proxyEnv_{"http_proxy", std::nullopt};
    ScopedEnv proxyUpperEnv_{"HTTP_PROXY", std::nullopt};
    ScopedEnv noProxyEnv_{"no_proxy", std::nullopt};
};

TEST_F(RealServer, ReadRunReachesTheListTheBarAndTheButtons) {
    ASSERT_TRUE(Start());
    IZelvik* server = program_->Context().server.Get();
    mcom::VARIANT_BOOL enabled = mcom::VARIANT_FALSE;
    ASSERT_EQ(server->get_responseMessagesEnabled(&enabled), mcom::S_OK);
    EXPECT_EQ(enabled, mcom::VARIANT_TRUE);
    const std::u16string center = program_->Context().server.TrustCenter();
    EXPECT_FALSE(center.empty());
    ASSERT_EQ(server->put_inputDirectory(mcom::Bstr::FromAnsi(home_ / "input/").Get()), mcom::S_OK);
    ASSERT_EQ(server->put_workDirectory(mcom::Bstr::FromAnsi(home_ / "work/").Get()), mcom::S_OK);

    PageButton(pageid::kRead)->click();
    // The step's start disables the run buttons and its end gives them back.
    ASSERT_TRUE(PumpUntil([&] { return !Lines().empty(); }));
    ASSERT_TRUE(PumpUntil([&] {
        const ProgressModel& bar = Page()->Progress()->Receiver().Model();
        return bar.Done(0) == 1 && bar.Total(0) == 1;
    }));
    ASSERT_TRUE(PumpUntil([&] { return RunButtonsEnabled(true); }));
    // The step's start stands at the left margin.
    EXPECT_FALSE(Lines()[0].startsWith(" ")) << Lines()[0].toStdString();
    EXPECT_FALSE(Lines()[0].isEmpty());
    EXPECT_EQ(Page()->List()->currentRow(), Page()->List()->count() - 1);
    // The session log of the day holds what the list shows.
    const std::u16string session = program_->Context().server.Session();
    const std::string log =
        testsupport::ReadFileBytes(home_ / ("work/logs/" + std::string(session.begin(), session.end()) + ".log"));
    // The session log is written in Latin-1.
    EXPECT_NE(log.find(Lines()[0].toLatin1().toStdString()), std::string::npos) << Lines()[0].toStdString();
}

}  // namespace
#endif

#if defined(ZELVIK_SERVER) && defined(ZELVIK_FULL_PIPELINE)
namespace {

// The demo's whole set-up (simulated HIN Client and trust center, recipients' keys, the fixture
// invoices, the server registered per user) with the desktop program driving the pass; the demo
// then checks what the trust center stored with openssl.
TEST(RealServerPipeline, AutoThroughTheDesktopProgramSendsEveryInvoice) {
    const std::string command = "ZELVIK_DEMO_CLIENT=" + testsupport::ShellQuote(UI_AUTO_DRIVER) +
                                " ZELVIK_UI_PICTURES=" + testsupport::ShellQuote(UI_PICTURE_DIR) +
                                " PATH=/usr/bin:$PATH LANGUAGE=de_CH " +
                                testsupport::ShellQuote(testsupport::SourcePath("tools/demo/run")) + " " +
                                testsupport::ShellQuote(ZELVIK_BINARY_DIR) + " 2>&1";
    testsupport::CommandResult result = testsupport::RunCommand(command);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("demo finished"), std::string::npos) << result.output;
    for (const char* segment : {"segment 0: 1 of 1", "segment 1: 1 of 1", "segment 2: 1 of 1", "segment 3: 1 of 1"})
        EXPECT_NE(result.output.find(segment), std::string::npos) << segment;
    EXPECT_NE(result.output.find("list: Einlesen gestartet"), std::string::npos) << result.output;
}

}  // namespace
#endif
