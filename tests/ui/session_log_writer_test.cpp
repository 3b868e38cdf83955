// The viewer's reading of session logs that the server's own logger wrote: long texts and times
// on both sides of 2^31 seconds.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "platform/mcom/bstr.h"
#include "ui/core/session_log.h"

namespace {

using velnor::zelvik::mcModule;
using velnor::zelvik::mlInfo;

// TZ already holds UTC when SetUp runs, because member initializers run first, and tzset makes the
// C time functions reread it. TearDown drops the logger while UTC still holds, then restores TZ
// and rereads it.
class SessionLogWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        tzset();
        f.Start();
        f.config->set_path_work(velnor::common::Path(f.home / "work", true));
    }
    void TearDown() override {
        f.logger.reset();
        tz_.reset();
        tzset();
    }
    // Held by pointer so that TearDown can restore the variable at a chosen point.
    std::unique_ptr<testsupport::ScopedEnv> tz_ = std::make_unique<testsupport::ScopedEnv>("TZ", std::string("UTC"));
    EngineFixture f;
};

TEST_F(SessionLogWriterTest, EveryLineTheServerWritesIsShown) {
    constexpr int64_t kLast32 = 2147483647;  // 2038-01-19 03:14:07 UTC
    const std::string text600(600, 'x');
    const std::string text1500(1500, 'y');
    struct Case {
        int64_t time;
        std::string file;
        std::string text;
        std::string shown;
    };
    // This prefix is 25 characters long. Of the 1500-character text, a 1023-character line
    // therefore keeps 1023 - 25 = 998 characters.
    const std::string kWritten = "2147483647|1|2|4|2|a.xml|";  // the start of a line the server writes
    // The last time is 2^31 - 1 + 86400 - 10800. One day later is 2038-01-20 03:14:07, and three
    // hours earlier than that is 00:14:07 on the 20th, so this case goes to the next day's file.
    const std::vector<Case> cases = {
        {kLast32, "a.xml", "before", "03:14:07 SEND MODU INFO a.xml: before"},
        {kLast32, "a.xml", text600, "03:14:07 SEND MODU INFO a.xml: " + text600},
        // The server cuts its line at 1023 characters; the viewer shows all of it.
        {kLast32, "a.xml", text1500, "03:14:07 SEND MODU INFO a.xml: " + text1500.substr(0, 1023 - kWritten.size())},
        {kLast32 + 1, "a.xml", "after 2^31", "03:14:08 SEND MODU INFO a.xml: after 2^31"},
        {kLast32 + 86400 - 3 * 3600, "b.xml", "a day later", "00:14:07 SEND MODU INFO b.xml: a day later"},
    };
    for (const Case& c : cases) {
        const int64_t time = c.time;
        // Each Log call is stamped with its case's fixed time. The time is copied into the lambda,
        // so the clock never refers to the loop variable.
        f.logger->SetClock([time] { return time; });
        f.logger->Log(mlInfo, mcModule, 4, 2, c.file, c.text);
    }
    const auto read = [&](const std::string& day) {
        std::vector<std::string> lines;
        for (const auto& line : zelvikui::ReadSessionLog(f.home / ("work/logs/" + day + ".log"), u""))
            lines.push_back(mcom::AnsiFromUtf16(line));
        return lines;
    };
    std::vector<std::string> expected;
    // Every case except the last is expected in the 19th's file, in the order it was logged.
    for (size_t i = 0; i + 1 < cases.size(); ++i) expected.push_back(cases[i].shown);
    EXPECT_EQ(read("2038-01-19"), expected);
    EXPECT_EQ(read("2038-01-20"), std::vector<std::string>{cases.back().shown});
}

}  // namespace
