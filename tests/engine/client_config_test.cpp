/*
 * Checks how the client configuration reads, writes and guards its settings file and the folders
 * derived from it. EngineFixture points HOME, XDG_CONFIG_HOME and the registry folder at a private
 * temporary home. Each test calls Start to build the engine and its ClientConfig, which reads the
 * ini if one is present and writes it back, so tests that need a prepared file write it before
 * Start. The saved file is checked by handing it to Python's configparser, so the bytes must parse
 * as that library expects and not only as the client reads them. Further tests cover session-dated
 * folders, setters and trust-center selection racing across threads, an app-data folder that
 * cannot be made, and text values that must be refused.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <atomic>

#include "common/exception.h"
#include "common/file.h"
#include "engine_fixture.h"

using velnor::common::Path;

namespace {
// The settings as Python's configparser reads them: "key=value" lines, sorted.
std::string ReadWithConfigparser(const std::string& ini) {
    // interpolation=None keeps a '%' in a value literal, optionxform=str keeps the key case
    // (configparser lowercases keys by default), and sorting gives one fixed order, so a test can
    // compare the whole output; only [globals] is printed, and a missing section makes Python exit
    // non-zero.
    auto result = testsupport::RunCommand(
        "/usr/bin/python3 -c 'import configparser,sys; c=configparser.ConfigParser(interpolation=None); "
        "c.optionxform=str; c.read(sys.argv[1]); "
        "[print(k+\"=\"+v) for k,v in sorted(c[\"globals\"].items())]' " + testsupport::ShellQuote(ini));
    // EXPECT rather than ASSERT, because ASSERT only works in functions returning void; on failure
    // the output, a traceback for instance, is still returned and shows in the caller's
    // comparison.
    EXPECT_EQ(result.exitCode, 0);
    return result.output;
}
}  // namespace

TEST(ClientConfig, FirstStartWritesTheDefaults) {
    EngineFixture f;
    f.Start();
    // Start found no settings file, so the constructor has to have written one holding the
    // defaults.
    ASSERT_TRUE(std::filesystem::exists(f.IniPath()));
    const std::string docs = f.Docs();
    // Keys come sorted as Python sorts strings, so 'archive' precedes 'asasLogin'; each folder is
    // derived from the fixture's documents folder ($HOME/Documents) and ends in '/'.
    EXPECT_EQ(ReadWithConfigparser(f.IniPath()),
              "archive=1\n"
              "asasLogin=\n"
              "debug=0\n"
              "inputDir=" + docs + "/Zelvik-Dorvan/Rechnungen/\n"
              "outputDir=" + docs + "/Zelvik-Dorvan/Antworten/\n"
              "workDir=" + docs + "/Zelvik-Dorvan/\n"
              "zsrDownFilter=\n");
    // The logs folder and the duplicate log path follow the default workDir; archive=1 and debug=0
    // read back as true and false.
    EXPECT_EQ(f.config->GetLogsDir().ToString(), docs + "/Zelvik-Dorvan/logs/");
    EXPECT_EQ(f.config->GetDuplicateLogPath().ToString(), docs + "/Zelvik-Dorvan/zelvik.log");
    EXPECT_TRUE(f.config->GetArchive());
    EXPECT_FALSE(f.config->GetDebug());
}

TEST(ClientConfig, ConfiguredWorkDirDoesNotMoveTheUserFolders) {
    EngineFixture f;
    const std::string ini = f.IniPath();
    std::filesystem::create_directories(std::filesystem::path(ini).parent_path());
    // The input under test has CRLF line ends, padding around the filter, a workDir without a
    // trailing '/', and an extra key keepMe that the rewrite must carry over.
    testsupport::WriteFileBytes(ini,
                                "[globals]\r\nworkDir=/srv/W\r\nzsrDownFilter=  Z123 R456 \r\n"
                                "downUrl=http://dl.example/base\r\ntrustCenterID=99\r\nkeepMe=yes\r\n");
    f.Start();
    // Only the work subfolders move with workDir: /srv/W gains a '/' and then 'input/', while the
    // input folder stays at its documents default.
    EXPECT_EQ(f.config->GetWorkInputDir().ToString(), "/srv/W/input/");
    EXPECT_EQ(f.config->GetInputDir().ToString(), f.Docs() + "/Zelvik-Dorvan/Rechnungen/");
    // The filter is trimmed on read: '  Z123 R456 ' becomes 'Z123 R456'.
    EXPECT_EQ(f.config->GetZsrDownFilter(), "Z123 R456");
    // Both URLs are built from downUrl, with '/config' and '/schemas/' appended.
    EXPECT_EQ(f.config->GetConfigUrl(), "http://dl.example/base/config");
    EXPECT_EQ(f.config->GetSchemasUrl(), "http://dl.example/base/schemas/");
    // Start has already rewritten the file, so the saved workDir carries its trailing '/', the
    // filter is trimmed, and keepMe and downUrl survive the rewrite.
    const std::string saved = ReadWithConfigparser(ini);
    EXPECT_NE(saved.find("workDir=/srv/W/\n"), std::string::npos);
    EXPECT_NE(saved.find("zsrDownFilter=Z123 R456\n"), std::string::npos);
    EXPECT_NE(saved.find("keepMe=yes\n"), std::string::npos);
    EXPECT_NE(saved.find("downUrl=http://dl.example/base\n"), std::string::npos);

    // An unknown trust center keeps the selection and writes what is selected (none: 0).
    f.config->RestoreTrustCenter();
    EXPECT_NE(ReadWithConfigparser(ini).find("trustCenterID=0\n"), std::string::npos);
}

TEST(ClientConfig, DatedFoldersFollowTheSessionDate) {
    EngineFixture f;
    f.Start();
    // Before any session date is set, the dated folders are the plain subfolders of the work
    // folder.
    f.config->set_path_work(Path("/w", true));
    EXPECT_EQ(f.config->GetArchiveDir().ToString(), "/w/archive/");
    EXPECT_EQ(f.config->GetErrorDir().ToString(), "/w/err/");
    // A session date adds one more folder level to archive, responses-archive and err, while valid
    // stays undated.
    f.engine->SetSession("2015-05-20");
    EXPECT_EQ(f.config->GetArchiveDir().ToString(), "/w/archive/2015-05-20/");
    EXPECT_EQ(f.config->GetResponsesArchiveDir().ToString(), "/w/responses-archive/2015-05-20/");
    EXPECT_EQ(f.config->GetErrorDir().ToString(), "/w/err/2015-05-20/");
    EXPECT_EQ(f.config->GetWorkValidDir().ToString(), "/w/valid/");
    EXPECT_FALSE(std::filesystem::exists("/w/valid"));  // nothing is created by the setter
}

// Four threads each make 20 rounds of two saving setters and one derived getter; afterwards the
// file must still parse and hold a value from one of the threads.
TEST(ClientConfig, SettersRunningOnSeveralThreadsLoseNothing) {
    EngineFixture f;
    f.Start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                f.config->SetAsasLogin("user" + std::to_string(t));
                f.config->set_path_work(Path("/w" + std::to_string(t), true));
                (void)f.config->GetArchiveDir();
            }
        });
    for (auto& thread : threads) thread.join();
    const std::string saved = ReadWithConfigparser(f.IniPath());
    // Only the prefix is checked, because which thread wrote last is not fixed.
    EXPECT_NE(saved.find("asasLogin=user"), std::string::npos);
    EXPECT_NE(saved.find("workDir=/w"), std::string::npos);
    // Directory set is consistent: the logs folder sits below the work folder.
    EXPECT_EQ(f.config->GetLogsDir().ToString(), f.config->GetWorkDir().ToString() + "logs/");
}

// Run under ThreadSanitizer in CI: one thread selects trust centers (and reloads the lists) while
// another reads the selection, the lists and the rules.
TEST(ClientConfig, SelectingAndReadingTheTrustCenterOnTwoThreads) {
    EngineFixture f;
    f.Start();
    // fill adds centers with IDs 1, 2 and 3 and one rule; it runs once before the threads start
    // and again after each Clear.
    auto fill = [&f] {
        for (int id : {1, 2, 3}) {
            auto center = std::make_shared<velnor::zelvik::CenterInfo>();
            center->SetTCid(id);
            f.config->AddTrustCenter(center);
        }
        f.config->AddRule(std::make_shared<velnor::zelvik::Rule>());
    };
    fill();
    std::atomic<bool> done{false};
    std::thread selector([&] {
        // 120 rounds cycle the selection through 1, 2 and 3; at i = 0, 40 and 80 the lists are
        // cleared and refilled, so the reader can meet them empty or only partly filled.
        for (int i = 0; i < 120; ++i) {
            f.config->SetTrustCenter(1 + i % 3);
            if (i % 40 == 0) {
                f.config->Clear();  // as a configuration reload does
                fill();
            }
        }
        done = true;
    });
    size_t seen = 0;
    // The reader loops until the selector sets done; GetTrustCenter may return null just after a
    // Clear, hence the check.
    while (!done) {
        if (auto center = f.config->GetTrustCenter()) seen += center->GetTCid() >= 1 && center->GetTCid() <= 3;
        for (const auto& center : f.config->GetTrustCenters()) EXPECT_NE(center, nullptr);  // a copy: never emptied under us
        // There must never be more than one rule, so Clear has to drop the rules too; otherwise
        // each of the three refills would add one, up to four.
        seen += f.config->GetRules().size() <= 1;
    }
    selector.join();
    EXPECT_GT(seen, 0u);
    // No Clear follows the last round, since 119 % 40 is 39, so a selection must still be present.
    ASSERT_NE(f.config->GetTrustCenter(), nullptr);
    EXPECT_EQ(f.config->GetTrustCenter()->GetTCid(), 3);  // the last selection, 1 + 119 % 3
}

TEST(ClientConfig, AppDataFolderThatCannotBeMadeStopsTheConstruction) {
    EngineFixture f;
    f.Start();
    // The work folder is set so the session log lands in home/work/logs, where the test looks for
    // the report.
    f.config->set_path_work(Path(f.home / "work", true));
    f.engine->SetSession("");
    // The configuration home sits below a plain file, so the folder cannot be made.
    testsupport::WriteFileBytes(f.home / "plain", "");
    testsupport::ScopedEnv blocked("XDG_CONFIG_HOME", f.home / "plain/config");
    const Path appDir(f.home / "plain/config/Velnor/zelvik-dorvan/");

    std::string expectedMessage;
    int expectedCode = -1;
    // The same CreateDirectories call is made directly to learn the exact message and code of this
    // failure, so the expectations do not hang on the system's error wording.
    try {
        velnor::common::File(appDir).CreateDirectories();
    } catch (const velnor::common::Exception& e) {
        expectedMessage = e.Message();
        expectedCode = e.Code();
    }
    ASSERT_FALSE(expectedMessage.empty());

    // With a logger in the engine, the failure is reported as a fatal system message.
    try {
        // The constructor must let the folder failure out unchanged: the same type name as the
        // base Exception, the same message and the same code.
        velnor::zelvik::ClientConfig config(f.engine);
        FAIL() << "no exception";
    } catch (const velnor::common::Exception& e) {
        // A base Exception built on the spot supplies the reference name, so an exception
        // reporting any other name fails here.
        EXPECT_STREQ(e.Name(), velnor::common::Exception("", 0).Name());
        EXPECT_EQ(e.Message(), expectedMessage);
        EXPECT_EQ(e.Code(), expectedCode);
    }
    std::string sessionLog;
    // Every file in the logs folder is read, so the check holds whatever date names the session
    // file.
    for (const auto& entry : std::filesystem::directory_iterator(f.home / "work/logs"))
        sessionLog += testsupport::ReadFileBytes(entry.path().string());
    // The expected text stops after ' : ', so the system error text that follows is not pinned.
    EXPECT_NE(sessionLog.find("|4|0|0|19||can't write to app dir : " + appDir.ToString() + " : "), std::string::npos)
        << sessionLog;

    // Without one the report is skipped and the construction still fails.
    auto bare = std::make_shared<velnor::zelvik::Zelvik>();
    // Braces build a temporary; with parentheses the statement would declare a variable named bare
    // instead of passing bare to the constructor.
    EXPECT_THROW(velnor::zelvik::ClientConfig{bare}, velnor::common::Exception);
    EXPECT_FALSE(std::filesystem::exists(f.home / "plain/config"));
}

// A text setting either reads back from the file after a restart exactly as it was put, or is
// refused and leaves the setting and the file as they were; texts already in a file read as before.
TEST(ClientConfig, TextSettingsRoundTripOrAreRefused) {
    EngineFixture f;
    f.Start();
    const std::string home = f.home.path();
    using Setter = bool (*)(velnor::zelvik::ClientConfig&, const std::string&);
    using Getter = std::string (*)(velnor::zelvik::ClientConfig&);
    // One row per attempt: the setter's result must equal kept, and readBack is what the getter
    // returns after the next Start.
    struct Case {
        const char* what;
        Setter set;
        Getter get;
        std::string value;
        bool kept;
        std::string readBack;  // after a restart, when kept
    };
    // Captureless lambdas convert to the plain function pointers Setter and Getter, so one table
    // can hold setters taking strings and setters taking paths.
    const Setter login = [](velnor::zelvik::ClientConfig& c, const std::string& v) { return c.SetAsasLogin(v); };
    const Getter loginOf = [](velnor::zelvik::ClientConfig& c) { return c.GetAsasLogin(); };
    const Setter filter = [](velnor::zelvik::ClientConfig& c, const std::string& v) { return c.SetZsrDownFilter(v); };
    const Getter filterOf = [](velnor::zelvik::ClientConfig& c) { return c.GetZsrDownFilter(); };
    const Setter work = [](velnor::zelvik::ClientConfig& c, const std::string& v) { return c.set_path_work(Path(v, true)); };
    const Getter workOf = [](velnor::zelvik::ClientConfig& c) { return c.GetWorkDir().ToString(); };
    const Setter input = [](velnor::zelvik::ClientConfig& c, const std::string& v) { return c.SetInputDir(Path(v, true)); };
    const Getter inputOf = [](velnor::zelvik::ClientConfig& c) { return c.GetInputDir().ToString(); };
    const Setter output = [](velnor::zelvik::ClientConfig& c, const std::string& v) { return c.SetOutputDir(Path(v, true)); };
    const Getter outputOf = [](velnor::zelvik::ClientConfig& c) { return c.GetOutputDir().ToString(); };
    // '#' is refused because the file reads it as the start of a comment (see the end of the
    // test), and CR and LF are refused as well; '=' is kept, and the padded filter is saved
    // trimmed. The refused input row comes first, so its 'before' is still the default.
    const std::vector<Case> cases = {
        {"login", login, loginOf, "x.y", true, "x.y"},
        {"login with '#'", login, loginOf, "x#y", false, ""},
        {"login with '='", login, loginOf, "a=b", true, "a=b"},
        {"login with a line break", login, loginOf, "x\ny", false, ""},
        {"filter", filter, filterOf, " Z1 Z2 ", true, "Z1 Z2"},
        {"filter with '#'", filter, filterOf, "Z1 #Z2", false, ""},
        {"filter with a CR inside", filter, filterOf, "Z1\rZ2", false, ""},
        {"work folder", work, workOf, home + "/w1", true, home + "/w1/"},
        {"work folder with '#'", work, workOf, home + "/w#1", false, ""},
        {"input folder with '#'", input, inputOf, home + "/in#", false, ""},
        {"input folder", input, inputOf, home + "/in", true, home + "/in/"},
        {"output folder with '#'", output, outputOf, "#", false, ""},
        {"output folder", output, outputOf, home + "/out", true, home + "/out/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The getter's value and the file's bytes are taken before each attempt, so a refusal can
        // be shown to change neither.
        const std::string before = c.get(*f.config);
        const std::string fileBefore = testsupport::ReadFileBytes(f.IniPath());
        EXPECT_EQ(c.set(*f.config, c.value), c.kept);
        if (!c.kept) {
            EXPECT_EQ(c.get(*f.config), before);
            EXPECT_EQ(testsupport::ReadFileBytes(f.IniPath()), fileBefore);
        }
        // Start builds a new engine and configuration from the file, so readBack tests what was
        // saved, not what the old object holds.
        f.Start();  // the next start reads what the file holds
        // A refused value must stay absent after the restart as well: the getter returns the
        // earlier value.
        EXPECT_EQ(c.get(*f.config), c.kept ? c.readBack : before);
    }
    // A '#' that an older program or a hand left in the file still starts a comment.
    testsupport::WriteFileBytes(f.IniPath(), "[globals]\r\nasasLogin=x#y\r\nworkDir=/x/w#1/\r\n");
    f.Start();
    // Everything from '#' on is dropped: 'x#y' reads as 'x', and '/x/w#1/' as '/x/w' plus the '/'
    // a folder always gets.
    EXPECT_EQ(f.config->GetAsasLogin(), "x");
    EXPECT_EQ(f.config->GetWorkDir().ToString(), "/x/w/");
}
