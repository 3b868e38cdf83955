/*
 * Tests ZelvikLogger through EngineFixture. Each Log call writes one line to a day file, named by
 * date, in the logs folder of the work folder, opening every file with a 'QMV: ' header, and also
 * hands the message to an event sink. LoggerTest points the work folder into the private home and
 * installs RecordingSink, and most tests fix the clock with SetClock so the day file's name is
 * known. The tests cover the line format as Python reads it, debug and origin filtering, day
 * changes, threads, line cutting, files that disappear, file modes and planted links. Warnings are
 * also copied to a process-wide program log, whose checks are skipped when an earlier test owns
 * it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "engine_fixture.h"
#include "message_catalogue.h"

using namespace velnor::zelvik;

namespace {

class RecordingSink : public IZelvikSystemLogger {
public:
    // Log can be called from several threads at once (EightThreadsEveryLineWhole), so appends are
    // serialised by the mutex; the tests read messages only after the logging threads are done.
    void Log(LogMessage message) override {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(std::move(message));
    }
    std::mutex mutex;
    std::vector<LogMessage> messages;
};

// Local noon of a day, as seconds since 1970.
int64_t LocalTime(int year, int month, int day, int hour, int minute) {
    // Builds the time from the given local fields; tm_isdst = -1 lets mktime decide whether summer
    // time applies, so 12:00 on a day maps back to that same local date.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
}

// Splits at '\n' only, so lines from the CRLF files keep their trailing '\r', which the
// expectations include.
std::vector<std::string> Lines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::istringstream in(bytes);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class LoggerTest : public ::testing::Test {
protected:
    // set_path_work after Start sends the session logs to home/work/logs, where SessionLog reads
    // them.
    void SetUp() override {
        f.Start();
        f.config->set_path_work(velnor::common::Path(f.home / "work", true));
        sink = std::make_shared<RecordingSink>();
        f.logger->SetEventSink(sink);
    }
    std::string SessionLog(const std::string& date) { return testsupport::ReadFileBytes(f.home / ("work/logs/" + date + ".log")); }

    EngineFixture f;
    std::shared_ptr<RecordingSink> sink;
};

}  // namespace

TEST_F(LoggerTest, LineFieldsAsPythonSplitsThem) {
    f.logger->SetClock([] { return LocalTime(2015, 5, 20, 12, 0); });
    const std::string umlauts = "\xc3\x9c" "berpr\xc3\xbc" "fen";
    f.logger->Log(mlInfo, mcModule, moPChecker, 29, "a|b.xml", umlauts + "\r\nzweite Zeile");
    const std::string file = f.home / "work/logs/2015-05-20.log";
    // Python splits the file at CRLF and the second line at '|'. Seven fields means the '|' in the
    // file name and the CRLF in the text were replaced, as the expected '/' and two spaces show.
    // Decoding as Latin-1 and encoding as UTF-8 prints the umlauts correctly only if the file
    // holds each as one Latin-1 byte.
    auto python = testsupport::RunCommand(
        "/usr/bin/python3 -c 'import sys; lines=open(sys.argv[1],\"rb\").read().split(b\"\\r\\n\"); "
        "print(lines[0][:5].decode()); f=lines[1].split(b\"|\"); print(len(f)); "
        "print(\"|\".join(x.decode(\"latin-1\") for x in f[1:6])); print(f[6].decode(\"latin-1\").encode(\"utf-8\").decode(\"utf-8\"))' " +
        testsupport::ShellQuote(file));
    ASSERT_EQ(python.exitCode, 0);
    EXPECT_EQ(python.output, "QMV: \n7\n1|2|1|29|a/b.xml\n" "\xc3\x9c" "berpr\xc3\xbc" "fen  zweite Zeile\n");
    // Writing the first line sets the engine's session to the clock's date.
    EXPECT_EQ(f.engine->GetSession(), "2015-05-20");
    ASSERT_EQ(sink->messages.size(), 1u);
    EXPECT_EQ(sink->messages[0].message, umlauts + "\r\nzweite Zeile");  // the sink gets the text as given
    EXPECT_EQ(sink->messages[0].fileName, "a|b.xml");
    const std::string header = Lines(SessionLog("2015-05-20"))[0];
    // Lines keeps the '\r', so the header is 'QMV: ', then the library version, then '\r'.
    EXPECT_EQ(header, "QMV: " + f.engine->GetLibVersion() + "\r");
}

TEST_F(LoggerTest, DebugMessagesOnlyInDebugMode) {
    f.logger->SetClock([] { return LocalTime(2015, 5, 20, 12, 0); });
    // Without debug mode a debug message is dropped entirely: no file, no sink call, and the
    // session stays unset.
    f.logger->Log(mlDebug, mcSystem, moPReader, 0, "", "hidden");
    EXPECT_FALSE(std::filesystem::exists(f.home / "work/logs/2015-05-20.log"));
    EXPECT_TRUE(sink->messages.empty());
    EXPECT_EQ(f.engine->GetSession(), "");
    f.config->SetDebug(true);
    f.logger->Log(mlDebug, mcSystem, moPReader, 0, "", "shown");
    EXPECT_NE(SessionLog("2015-05-20").find("|0|0|0|0||shown"), std::string::npos);
    EXPECT_EQ(sink->messages.size(), 1u);
}

TEST_F(LoggerTest, ResponseOriginsReachTheSinkOnlyWhenEnabled) {
    // Messages from the downloader and writer origins are kept from the sink until
    // SetResponseMessagesEnabled; moDVChecker, which is neither, reaches it as well, making two.
    for (int origin : {moPDownloader, moPWriter}) f.logger->Log(mlInfo, mcModule, origin, 52, "r.xml", "x");
    EXPECT_TRUE(sink->messages.empty());
    f.engine->SetResponseMessagesEnabled(true);
    f.logger->Log(mlInfo, mcModule, moPWriter, 52, "r.xml", "x");
    f.logger->Log(mlInfo, mcModule, moDVChecker, 1, "", "y");
    EXPECT_EQ(sink->messages.size(), 2u);
}

TEST_F(LoggerTest, MidnightStartsANewFileWithItsOwnHeader) {
    // An atomic clock value lets the test move time between calls; 23:59 and 00:01 fall on two
    // days, so the second call must open a new day file.
    std::atomic<int64_t> now{LocalTime(2015, 5, 20, 23, 59)};
    f.logger->SetClock([&] { return now.load(); });
    f.logger->Log(mlInfo, mcSystem, moPReader, 1, "", "before");
    now = LocalTime(2015, 5, 21, 0, 1);
    f.logger->Log(mlInfo, mcSystem, moPReader, 1, "", "after");
    auto before = Lines(SessionLog("2015-05-20"));
    auto after = Lines(SessionLog("2015-05-21"));
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(after.size(), 2u);
    // Each day file holds its own header and one message line.
    EXPECT_EQ(before[0].rfind("QMV: ", 0), 0u);
    EXPECT_EQ(after[0].rfind("QMV: ", 0), 0u);
    EXPECT_NE(after[1].find("after"), std::string::npos);
    // The session date moves to the new day, and the configuration's dated folders follow it.
    EXPECT_EQ(f.config->GetArchiveDir().ToString(), f.home / "work/archive/2015-05-21/");
}

TEST_F(LoggerTest, AnExistingDayFileGetsAnotherHeaderAndIsAppended) {
    f.logger->SetClock([] { return LocalTime(2015, 5, 20, 12, 0); });
    std::filesystem::create_directories(f.home / "work/logs");
    // A file left by an earlier run on the same day is appended to, with a fresh header after the
    // old lines: 2 + 2 = 4 lines.
    testsupport::WriteFileBytes(f.home / "work/logs/2015-05-20.log", "QMV: old\r\n1|1|0|0|0||earlier\r\n");
    f.logger->Log(mlInfo, mcSystem, moPReader, 1, "", "later");
    auto lines = Lines(SessionLog("2015-05-20"));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "1|1|0|0|0||earlier\r");
    EXPECT_EQ(lines[2].rfind("QMV: ", 0), 0u);
}

TEST_F(LoggerTest, EightThreadsEveryLineWhole) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // 8 threads × 100 messages = 800 lines; the clock is the real one here, and a run
            // across midnight could split the lines over two files, so every file in the folder is
            // read.
            for (int i = 0; i < 100; ++i) f.logger->Log(mlInfo, mcModule, moPSender, t, "f.xml", "message " + std::to_string(i));
        });
    for (auto& thread : threads) thread.join();
    size_t messages = 0;
    for (const auto& entry : std::filesystem::directory_iterator(f.home / "work/logs"))
        for (const auto& line : Lines(testsupport::ReadFileBytes(entry.path().string()))) {
            if (line.rfind("QMV: ", 0) == 0) continue;
            // Each line must match the whole pattern: seconds, the numeric fields, the thread
            // number as one digit (0 to 7), the file name and the message ending in '\r';
            // interleaved writes would break it.
            ASSERT_TRUE(std::regex_match(line, std::regex(R"(\d+\|1\|2\|4\|\d\|f\.xml\|message \d+\r)"))) << line;
            ++messages;
        }
    EXPECT_EQ(messages, 800u);
    EXPECT_EQ(sink->messages.size(), 800u);
}

TEST_F(LoggerTest, ProgramLogHoldsAFatalCopy) {
    f.logger->Log(mlWarning, mcSystem, moPReader, 3, "x.xml", "copied");
    // ProgramLogFile names a single file for the process; when it is not this test's app-data
    // file, an earlier test's logger set it, and the check is skipped.
    const std::string mine = f.config->GetAppDataDir().ToString() + "zelvik.log";
    if (ZelvikLogger::ProgramLogFile() != mine) GTEST_SKIP() << "the program log of this process belongs to an earlier test";
    const std::string programLog = testsupport::ReadFileBytes(mine);
    // The warning shows up in the program log as a FATAL entry, followed by the session line with
    // its fields and CRLF.
    EXPECT_NE(programLog.find("FATAL - 0 zelvik_logger.cpp("), std::string::npos);
    EXPECT_NE(programLog.find("|2|0|0|3|x.xml|copied\r\n"), std::string::npos);
}

TEST_F(LoggerTest, ASwitchedWorkDirOpensItsOwnLogsFolder) {
    f.logger->SetClock([] { return LocalTime(2015, 5, 20, 12, 0); });
    f.logger->Log(mlInfo, mcSystem, moPReader, 1, "", "in work");
    // After the switch the next Log opens the new folder's logs with its own header, and the first
    // file keeps its two lines.
    f.config->set_path_work(velnor::common::Path(f.home / "other", true));
    f.logger->Log(mlInfo, mcSystem, moPReader, 1, "", "in other");
    auto first = Lines(SessionLog("2015-05-20"));
    auto second = Lines(testsupport::ReadFileBytes(f.home / "other/logs/2015-05-20.log"));
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].rfind("QMV: ", 0), 0u);
    EXPECT_NE(second[1].find("|in other\r"), std::string::npos);
}

TEST_F(LoggerTest, FailedSwitchKeepsWritingAndRecovers) {
    f.logger->SetClock([] { return LocalTime(2015, 5, 20, 12, 0); });
    f.logger->Log(mlInfo, mcSystem, moPReader, 1, "", "one");

    // The logs folder of the new work directory cannot be made: the line stays in the open file.
    testsupport::WriteFileBytes(f.home / "blocked", "a file");
    // A plain file named blocked stands where the new work folder would be, so its logs folder
    // cannot be made.
    f.config->set_path_work(velnor::common::Path(f.home / "blocked", true));
    f.logger->Log(mlInfo, mcSystem, moPReader, 1, "", "two");
    EXPECT_NE(SessionLog("2015-05-20").find("|two\r\n"), std::string::npos);

    // The day file of the new work directory cannot be opened: the line is lost, and going back
    // to the first work directory opens its file again.
    std::filesystem::create_directories(f.home / "unopenable/logs/2015-05-20.log");
    // A directory with the day file's name makes opening that file fail.
    f.config->set_path_work(velnor::common::Path(f.home / "unopenable", true));
    f.logger->Log(mlInfo, mcSystem, moPReader, 1, "", "three");
    f.config->set_path_work(velnor::common::Path(f.home / "work", true));
    f.logger->Log(mlInfo, mcSystem, moPReader, 1, "", "four");
    const std::string log = SessionLog("2015-05-20");
    EXPECT_EQ(log.find("|three"), std::string::npos);
    EXPECT_NE(log.find("|four\r\n"), std::string::npos);
    // All four messages reach the sink, whatever happened to the file.
    EXPECT_EQ(sink->messages.size(), 4u);
}

TEST_F(LoggerTest, ALongLineIsCutWithoutBreakingItsLetters) {
    f.logger->SetClock([] { return LocalTime(2015, 5, 20, 12, 0); });
    std::string umlauts;
    for (int i = 0; i < 600; ++i) umlauts += "\xc3\x9c";  // Ü, two bytes each
    // One of the two texts is cut inside a letter, whatever the length of the line's head.
    f.logger->Log(mlInfo, mcSystem, moPReader, 1, "", umlauts);
    f.logger->Log(mlInfo, mcSystem, moPReader, 1, "", "a" + umlauts);
    const std::string file = f.home / "work/logs/2015-05-20.log";
    // split(b'|', 6) keeps the text whole; after the 'a' is stripped, each text must hold only Ü,
    // so no half letter survived the cut, and more than 480 of them, so the cut did not take far
    // more than needed.
    auto python = testsupport::RunCommand(
        "/usr/bin/python3 -c 'import sys; lines=open(sys.argv[1],\"rb\").read().split(b\"\\r\\n\")[1:3]; "
        "texts=[l.split(b\"|\", 6)[6].decode(\"latin-1\").lstrip(\"a\") for l in lines]; "
        "print(max(len(l) for l in lines) <= 1023, [set(t) for t in texts], [len(t) > 480 for t in texts])' " +
        testsupport::ShellQuote(file));
    ASSERT_EQ(python.exitCode, 0);
    EXPECT_EQ(python.output, "True [{'\xc3\x9c'}, {'\xc3\x9c'}] [True, True]\n");
}

// The day's file removed, moved away (to the trash, say) or replaced while the logger holds it:
// the next message goes to a new file under the day's name, never to the one that went.
TEST_F(LoggerTest, ADayFileThatWentIsOpenedAgain) {
    struct Row {
        const char* what;
        int day;
        void (*act)(const std::string& file, const std::string& aside);
    };
    const Row rows[] = {
        {"removed", 20, [](const std::string& file, const std::string&) { ASSERT_EQ(::unlink(file.c_str()), 0); }},
        {"moved away", 21, [](const std::string& file, const std::string& aside) {
             ASSERT_EQ(::rename(file.c_str(), aside.c_str()), 0);
         }},
        {"replaced", 22, [](const std::string& file, const std::string& aside) {
             testsupport::WriteFileBytes(aside, "QMV: other\r\n");
             ASSERT_EQ(::rename(aside.c_str(), file.c_str()), 0);
         }},
    };
    std::filesystem::create_directories(f.home / "trash");
    // Each row uses a day of its own, so each starts with a fresh file.
    for (const Row& row : rows) {
        const std::string date = "2015-05-" + std::to_string(row.day);
        f.logger->SetClock([day = row.day] { return LocalTime(2015, 5, day, 12, 0); });
        f.logger->Log(mlInfo, mcSystem, moPReader, 1, "", "before");
        const std::string file = f.home / ("work/logs/" + date + ".log");
        const std::string aside = f.home / ("trash/" + date + ".log");
        // The logger still holds the file it opened for 'before'; the next Log has to notice that
        // the path no longer names that file.
        row.act(file, aside);
        f.logger->Log(mlInfo, mcSystem, moPReader, 1, "", "after");
        const std::string now = SessionLog(date);
        EXPECT_NE(now.find("|after\r\n"), std::string::npos) << row.what << ": " << now;
        // 'before' must be missing: the file now under the name is a new one or the replacement,
        // not the one written earlier.
        EXPECT_EQ(now.find("|before"), std::string::npos) << row.what;
        const auto lines = Lines(now);
        ASSERT_FALSE(lines.empty()) << row.what;
        // The first field is the clock's seconds, so the last line must be the 'after' message
        // stamped at the row's noon.
        EXPECT_EQ(lines.back().rfind(std::to_string(LocalTime(2015, 5, row.day, 12, 0)) + "|", 0), 0u) << row.what;
        // Only the moved row leaves a file aside, because the replaced row renamed its aside file
        // onto the day file.
        if (testsupport::PathExists(aside)) {
            EXPECT_EQ(testsupport::ReadFileBytes(aside).find("|after"), std::string::npos) << row.what;
        }
        // The new file starts with its own header.
        const size_t header = now.rfind("QMV: " + f.engine->GetLibVersion());
        EXPECT_LT(header, now.find("|after")) << row.what;
    }
}

TEST_F(LoggerTest, LogsAreTheUsersAloneWhateverTheUmask) {
    // With umask 022, files would come out 644 and folders 755; the logger must still produce 700
    // and 600.
    const mode_t saved = ::umask(022);
    f.logger->SetClock([] { return LocalTime(2015, 5, 20, 12, 0); });
    f.logger->Log(mlInfo, mcSystem, moPReader, 1, "", "private");
    ::umask(saved);
    const auto modes = testsupport::RunCommand("stat -c %a " + testsupport::ShellQuote(f.home / "work/logs") + " " +
                                               testsupport::ShellQuote(f.home / "work/logs/2015-05-20.log"));
    EXPECT_EQ(modes.output, "700\n600\n");
}

// Another user links today's file, in a logs folder open to everyone, to a file of the server's
// user: nothing is written through the link, and the refusal is logged once.
TEST_F(LoggerTest, APlantedLinkForTheDayFileIsRefused) {
    const std::string logs = f.home / "work/logs";
    std::filesystem::create_directories(logs);
    const std::string privateFile = f.home / "private";
    testsupport::WriteFileBytes(privateFile, "the user's own\n");
    ASSERT_EQ(::chmod(privateFile.c_str(), 0600), 0);
    // The home and work folders are opened to others and the logs folder made writable by all, so
    // another user can place the link.
    ASSERT_EQ(::chmod(f.home.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((f.home / "work").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(logs.c_str(), 0777), 0);  // no sticky bit: the kernel's link guard stays out of it
    const std::string day = logs + "/2015-05-20.log";
    const std::string plant = "ln -s " + testsupport::ShellQuote(privateFile) + " " + testsupport::ShellQuote(day);
    // Running as root, the link is made by another user; otherwise the test user makes it.
    if (testsupport::RunsAsRoot())
        ASSERT_EQ(testsupport::RunAsOtherUser(plant), 0);
    else
        ASSERT_EQ(std::system(plant.c_str()), 0);  // the refusal does not depend on the link's owner

    f.logger->SetClock([] { return LocalTime(2015, 5, 20, 12, 0); });
    for (int i = 0; i < 3; ++i) f.logger->Log(mlInfo, mcSystem, moPReader, 1, "", "planted " + std::to_string(i));
    // The private file keeps its contents and the link stays: the logger neither writes through it
    // nor removes it.
    EXPECT_EQ(testsupport::ReadFileBytes(privateFile), "the user's own\n");
    EXPECT_TRUE(std::filesystem::is_symlink(day));
    EXPECT_EQ(sink->messages.size(), 3u);  // the messages still reach the desktop program

    const std::string mine = f.config->GetAppDataDir().ToString() + "zelvik.log";
    if (ZelvikLogger::ProgramLogFile() != mine) return;  // the program log belongs to an earlier test
    const std::string programLog = testsupport::ReadFileBytes(mine);
    const std::string refusal = day + " is a link; refused";
    // The second search starts after the first match, so finding nothing proves the refusal was
    // logged once for three messages.
    const size_t first = programLog.find(refusal);
    EXPECT_NE(first, std::string::npos) << programLog;
    EXPECT_EQ(programLog.find(refusal, first + 1), std::string::npos);  // told once
}
