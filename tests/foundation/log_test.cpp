/*
 * Tests the logging layer, where LogMessage builds one record and passes it to a BaseLogger. The
 * record holds a header of date and time, the level name padded to five characters, a zero field,
 * the source file's base name and the line number. The record has reached the logger by the end of
 * the statement that streams into it. A capturing logger checks the header, the level names and
 * the 1024-byte cut made by Format, and the default logger is swapped and restored. FileLogger and
 * SizeRotateFileLogger are checked on disk for CR LF line ends, append versus truncate, rotation
 * of numbered copies, and recovery after failed opens, renames and writes. They are also checked
 * for whole lines under eight threads, private file modes, and the refusal to write through a
 * link.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.h"
#include "support/test_support.h"

using namespace velnor::log;
using testsupport::ReadFileBytes;
using testsupport::TempDir;

namespace {

// Keeps every record's text; hands ownership back like every logger of the system.
class CapturingLogger : public BaseLogger {
public:
    // Keeps only a copy of the text, so nothing here holds on to the record after Log returns.
    bool Log(LogData* record) override {
        texts.push_back(record->text.str());
        return true;
    }
    std::vector<std::string> texts;
};

// Sends one record through a fresh CapturingLogger and returns the only text it received, read
// after the statement in braces has ended.
std::string Logged(int level, const char* file, int line, const std::string& text) {
    CapturingLogger logger;
    { LogMessage(file, line, level, &logger).Stream() << text; }
    return logger.texts.at(0);
}

// Splits only at '\n', so a CR written before it stays at the end of each line, which the thread
// test relies on.
std::vector<std::string> Lines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::istringstream in(bytes);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Matches a whole line: bracketed date and time, a level padded to five characters, " - 0 ", a
// file name without parentheses with its line number in parentheses, then the text.
const std::regex kLine(R"(\[\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d\] (TRACE|DEBUG|INFO |WARN |ERROR|FATAL|OTHER) - 0 [^()]+\(\d+\): .*)");

}  // namespace

TEST(Log, HeaderAndNewline) {
    std::string info = Logged(kInfo, "/src/zelvik/engine.cpp", 42, "[Zelvik::Init][config loaded]");
    // The final newline is cut off before matching, because '.' in the regex does not match a line
    // terminator.
    EXPECT_TRUE(std::regex_match(info.substr(0, info.size() - 1), kLine)) << info;
    // Only the base name of the path is kept, whether the separators are '/' or '\'.
    EXPECT_NE(info.find("] INFO  - 0 engine.cpp(42): [Zelvik::Init][config loaded]\n"), std::string::npos) << info;

    EXPECT_NE(Logged(kWarn, "a\\b\\opts.cpp", 7, "x").find("] WARN  - 0 opts.cpp(7): x\n"), std::string::npos);
    EXPECT_NE(Logged(kError, "plain.cpp", 1, "x").find("] ERROR - 0 plain.cpp(1): x\n"), std::string::npos);
    EXPECT_NE(Logged(100, "p.cpp", 1, "x").find("] OTHER - 0 p.cpp(1)"), std::string::npos);

    // Text that already ends in a newline gets no second one.
    std::string withNewline = Logged(kDebug, "f.cpp", 1, "ends\n");
    EXPECT_EQ(withNewline.substr(withNewline.size() - 5), "ends\n");
    EXPECT_EQ(withNewline.find("\n\n"), std::string::npos);
}

TEST(Log, LevelNames) {
    // Levels 0 to 5 have their own names, while 6, negative values and large values all give
    // OTHER.
    const std::pair<int, const char*> rows[] = {{0, "TRACE"}, {1, "DEBUG"}, {2, "INFO"}, {3, "WARN"},
                                                {4, "ERROR"}, {5, "FATAL"}, {6, "OTHER"}, {-1, "OTHER"},
                                                {100, "OTHER"}};
    for (const auto& [level, name] : rows) EXPECT_STREQ(LevelName(level), name) << level;
}

// The body is cut to 1023 characters: a 1023-character input fits as it is, and any longer input
// ends in "..." in place of its last three kept characters, still 1023 in total.
TEST(Log, FormatCutsAt1024) {
    for (const auto& [length, expectedTail, expectedLength] :
         std::vector<std::tuple<size_t, std::string, size_t>>{{1023, "xxx", 1023}, {1024, "...", 1023}, {5000, "...", 1023}}) {
        CapturingLogger logger;
        std::string payload(length, 'x');
        { LogMessage("f.cpp", 1, kInfo, &logger).Format("%s", payload.c_str()); }
        std::string text = logger.texts.at(0);
        // The body starts after the first "): ", which closes the line number.
        std::string body = text.substr(text.find("): ") + 3);
        body.pop_back();  // newline
        EXPECT_EQ(body.size(), expectedLength) << length;
        EXPECT_EQ(body.substr(body.size() - 3), expectedTail) << length;
    }
}

TEST(Log, DefaultLoggerDiscardsUntilSetAndKeepsThePrevious) {
    // Before any set call a default logger exists, the same one on each call, and records sent to
    // it are dropped.
    BaseLogger* first = GetDefaultLogger();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetDefaultLogger(), first);
    VLOG_INFO << "discarded";  // freed again (checked by the leak sanitizer)
    CapturingLogger capture;
    // Only the VLOGF between the two set calls goes to capture; after the previous logger is
    // restored, the second VLOG_INFO must not reach it, leaving exactly one text.
    SetDefaultLogger(&capture);
    VLOGF(kWarn, "%d items", 3);
    SetDefaultLogger(first);  // the previous one is still alive and usable
    VLOG_INFO << "discarded again";
    ASSERT_EQ(capture.texts.size(), 1u);
    // The file name in the header comes from the macro's call site, here this test file.
    EXPECT_NE(capture.texts[0].find("WARN  - 0 log_test.cpp("), std::string::npos);
    EXPECT_NE(capture.texts[0].find("): 3 items\n"), std::string::npos);
}

// In text mode each line ends in CR LF; opening with append true keeps the earlier two lines, so
// three remain, and append false truncates the file down to the one new line.
TEST(Log, FileLoggerWritesTextMode) {
    TempDir dir;
    const std::string file = dir / "p.log";
    {
        FileLogger logger(file, false);
        LogMessage("f.cpp", 1, kInfo, &logger).Stream() << "one";
        LogMessage("f.cpp", 2, kInfo, &logger).Stream() << "two";
    }
    std::string bytes = ReadFileBytes(file);
    EXPECT_NE(bytes.find("one\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("two\r\n"), std::string::npos);
    {
        FileLogger logger(file, true);
        LogMessage("f.cpp", 3, kInfo, &logger).Stream() << "three";
    }
    EXPECT_EQ(Lines(ReadFileBytes(file)).size(), 3u);
    {
        FileLogger logger(file, false);
        LogMessage("f.cpp", 3, kInfo, &logger).Stream() << "fresh";
    }
    EXPECT_EQ(Lines(ReadFileBytes(file)).size(), 1u);
}

// Copies .0 to .4 exist beforehand, together with a file whose suffix is not a number and a
// numbered copy beyond the count of 5.
TEST(Log, RotationShiftsCopiesAndKeepsStrayFiles) {
    TempDir dir;
    const std::string file = dir / "zelvik.log";
    for (int i = 0; i <= 4; ++i) testsupport::WriteFileBytes(file + "." + std::to_string(i), "copy " + std::to_string(i));
    testsupport::WriteFileBytes(file + ".abc", "stray");
    testsupport::WriteFileBytes(file + ".7", "too old");

    // One record of this form is about 47 bytes; the limit is crossed by the second record.
    SizeRotateFileLogger logger(file, 60, 5, true);
    LogMessage("f.cpp", 1, kInfo, &logger).Stream() << "first";
    EXPECT_EQ(ReadFileBytes(file + ".0"), "copy 0");  // below the limit: no rotation yet
    // The second record crosses 60, so the live file, holding both records, becomes .0 and each
    // older copy moves up one. Old .4 has no slot left, .7 beyond the count is removed, .abc is
    // left alone, and the live file is then empty.
    LogMessage("f.cpp", 2, kInfo, &logger).Stream() << "second";

    EXPECT_EQ(ReadFileBytes(file), "");
    std::string newest = ReadFileBytes(file + ".0");
    EXPECT_NE(newest.find("first"), std::string::npos);
    EXPECT_NE(newest.find("second"), std::string::npos);  // the line that crossed stays in the copy
    EXPECT_EQ(ReadFileBytes(file + ".1"), "copy 0");
    EXPECT_EQ(ReadFileBytes(file + ".4"), "copy 3");
    EXPECT_EQ(ReadFileBytes(file + ".abc"), "stray");
    EXPECT_FALSE(std::filesystem::exists(file + ".7"));
    EXPECT_FALSE(std::filesystem::exists(file + ".5"));

    // Writing resumes in a fresh live file.
    LogMessage("f.cpp", 3, kInfo, &logger).Stream() << "third";
    EXPECT_NE(ReadFileBytes(file).find("third"), std::string::npos);
}

// The limit is set to one record's size on disk: the captured text plus the CR that text mode
// adds. A file exactly at the limit is not rotated, a limit one byte smaller rotates once, and
// with no older copies only .0 appears.
TEST(Log, RotationAtExactLimitAndWithOnlyTheCurrentFile) {
    TempDir dir;
    const std::string file = dir / "zelvik.log";
    std::string probe = Logged(kInfo, "f.cpp", 1, "abc");
    // For example, a captured text of 50 bytes gives a limit of 51.
    const unsigned size = static_cast<unsigned>(probe.size() + 1);  // + CR
    {
        SizeRotateFileLogger logger(file, size, 5, false);
        LogMessage("f.cpp", 1, kInfo, &logger).Stream() << "abc";
        EXPECT_FALSE(std::filesystem::exists(file + ".0"));  // exactly at the limit
    }
    {
        SizeRotateFileLogger logger(file, size - 1, 5, false);
        LogMessage("f.cpp", 1, kInfo, &logger).Stream() << "abc";
        EXPECT_TRUE(std::filesystem::exists(file + ".0"));  // one byte beyond
        EXPECT_FALSE(std::filesystem::exists(file + ".1"));
    }
}

// The folder is missing at the first record, so "lost" is never written and no rotation is counted
// for it. The next record opens the file again, and the existing .0 moves to .1 only once, when
// "kept" crosses the limit of 10.
TEST(Log, UnopenableFileIsRetriedWithoutShiftingCopies) {
    TempDir dir;
    const std::string folder = dir / "later";
    const std::string file = folder + "/zelvik.log";
    SizeRotateFileLogger logger(file, 10, 5, true);
    LogMessage("f.cpp", 1, kInfo, &logger).Stream() << "lost";
    std::filesystem::create_directory(folder);
    testsupport::WriteFileBytes(file + ".0", "old copy");
    LogMessage("f.cpp", 2, kInfo, &logger).Stream() << "kept";
    EXPECT_EQ(ReadFileBytes(file + ".1"), "old copy");  // the one rotation after the write
    EXPECT_NE(ReadFileBytes(file + ".0").find("kept"), std::string::npos);
    EXPECT_EQ(ReadFileBytes(file + ".0").find("lost"), std::string::npos);
}

// With the folder read-only every rename fails, so all records stay appended to the live file and
// no copy is made.
TEST(Log, RotationInAReadOnlyFolderKeepsAppending) {
    if (testsupport::RunsAsRoot()) {
        EXPECT_EQ(testsupport::RerunUnprivileged(), 0);  // root may rename in any folder
        return;
    }
    TempDir dir;
    const std::string folder = dir / "logs";
    const std::string file = folder + "/zelvik.log";
    std::filesystem::create_directory(folder);
    testsupport::WriteFileBytes(file, "");
    std::filesystem::permissions(folder, std::filesystem::perms(0555));
    {
        SizeRotateFileLogger logger(file, 60, 5, true);
        for (const char* text : {"first", "second", "third", "fourth"})
            LogMessage("f.cpp", 1, kInfo, &logger).Stream() << text;
    }
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    const std::string kept = ReadFileBytes(file);
    for (const char* text : {"first", "second", "third", "fourth"}) EXPECT_NE(kept.find(text), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(file + ".0"));

    // Once the folder is writable again the next limit rotates as usual.
    SizeRotateFileLogger logger(file, 60, 5, true);
    // The live file already holds more than 60 bytes, so this first record of the new logger
    // triggers the rotation and "fifth" ends up in .0.
    LogMessage("f.cpp", 2, kInfo, &logger).Stream() << "fifth";
    EXPECT_NE(ReadFileBytes(file + ".0").find("fifth"), std::string::npos);
    EXPECT_EQ(ReadFileBytes(file), "");
}

// A rotation that cannot move the live file is tried again only once another limit's worth has
// been written, not at every record.
TEST(Log, FailedRotationIsRetriedAfterAnotherLimit) {
    if (testsupport::RunsAsRoot()) {
        EXPECT_EQ(testsupport::RerunUnprivileged(), 0);  // root may rename in any folder
        return;
    }
    TempDir dir;
    const std::string folder = dir / "logs";
    const std::string file = folder + "/zelvik.log";
    std::filesystem::create_directory(folder);
    testsupport::WriteFileBytes(file, "");
    const unsigned limit = 60;
    // The logger is created while the folder is still writable, so opening succeeds and only the
    // later rename fails.
    SizeRotateFileLogger logger(file, limit, 5, true);
    std::filesystem::permissions(folder, std::filesystem::perms(0555));
    LogMessage("f.cpp", 1, kInfo, &logger).Stream() << "first";
    LogMessage("f.cpp", 1, kInfo, &logger).Stream() << "second";  // crosses the limit: the rename fails
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    // failedAt is the live file's size at the failed rename; a retry is expected only once the
    // file grows beyond failedAt plus the limit.
    const size_t failedAt = ReadFileBytes(file).size();
    ASSERT_GT(failedAt, limit);
    ASSERT_FALSE(std::filesystem::exists(file + ".0"));

    // The folder is writable again, yet the next records stay in the live file until the retry.
    int kept = 0;
    for (int record = 0; record < 10 && !std::filesystem::exists(file + ".0"); ++record) {
        LogMessage("f.cpp", 2, kInfo, &logger).Stream() << "record " << record;
        const size_t written = std::filesystem::exists(file + ".0") ? ReadFileBytes(file + ".0").size()
                                                                   : ReadFileBytes(file).size();
        // A copy must exist exactly when the size passes failedAt + limit; with failedAt 95 and a
        // limit of 60, records stay in the live file until it passes 155 bytes.
        EXPECT_EQ(std::filesystem::exists(file + ".0"), written > failedAt + limit) << record;
        if (!std::filesystem::exists(file + ".0")) ++kept;
    }
    // At least one record stayed in the live file, so the retry did not happen at the first record
    // after the folder became writable again.
    EXPECT_GE(kept, 1);
    EXPECT_TRUE(std::filesystem::exists(file + ".0"));
    EXPECT_EQ(ReadFileBytes(file), "");
}

// Eight threads each write 300 records to a logger that rotates at 4 KiB. Every line in every file
// must be whole, end in CR and match the pattern, and each thread-and-index text must appear
// exactly once.
TEST(Log, ThreadsNeverInterleaveLines) {
    TempDir dir;
    const std::string file = dir / "zelvik.log";
    {
        SizeRotateFileLogger logger(file, 4096, 50, true);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&logger, t] {
                for (int i = 0; i < 300; ++i)
                    LogMessage("f.cpp", t, kInfo, &logger).Stream() << "thread " << t << " line " << i << " "
                                                                    << std::string(static_cast<size_t>(i % 40), '#');
            });
        for (auto& thread : threads) thread.join();
    }
    std::set<std::string> seen;
    size_t count = 0;
    // Reads every file in the folder, both the live file and the rotated copies.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::string bytes = ReadFileBytes(entry.path().string());
        for (const auto& line : Lines(bytes)) {
            ASSERT_FALSE(line.empty());
            ASSERT_EQ(line.back(), '\r') << line;
            std::string text = line.substr(0, line.size() - 1);
            // The line field here is the thread number t, which is always a single digit.
            ASSERT_TRUE(std::regex_match(text, std::regex(R"(\[.*\] INFO  - 0 f\.cpp\(\d\): thread \d line \d+ #*)"))) << text;
            seen.insert(text.substr(text.find("thread")));
            ++count;
        }
    }
    // 50 copies of 4 KiB keep about 200 KiB, more than the 2400 lines written.
    EXPECT_EQ(count, 2400u);
    EXPECT_EQ(seen.size(), 2400u);
}

TEST(Log, FailedWriteDoesNotSilenceTheRotatingLogForGood) {
    TempDir dir;
    const std::string file = dir / "zelvik.log";
    SizeRotateFileLogger logger(file, 1 << 20, 5, true);
    LogMessage("f.cpp", 1, kInfo, &logger).Stream() << "before";
    const size_t size = ReadFileBytes(file).size();

    // The file may not grow for a moment (as on a full disk): that record is lost.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = static_cast<rlim_t>(size);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    LogMessage("f.cpp", 2, kInfo, &logger).Stream() << "during";
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previousHandler);

    // Once the limit is restored the logger must write again: "after" reaches the same file and no
    // rotation took place.
    LogMessage("f.cpp", 3, kInfo, &logger).Stream() << "after";
    const std::string bytes = ReadFileBytes(file);
    EXPECT_NE(bytes.find("before"), std::string::npos);
    EXPECT_NE(bytes.find("after"), std::string::npos) << bytes;
    EXPECT_FALSE(std::filesystem::exists(file + ".0"));
}

// The program log is its user's alone, whatever the umask, and is never written through a link
// at its name (nor at a rotated copy's), the link left as it is.
TEST(Log, ProgramLogIsPrivateAndNeverFollowsALink) {
    TempDir dir;
    const std::string file = dir / "zelvik.log";
    // Under umask 022 a default creation would give 644, so reading 600 shows the logger sets the
    // mode of both the live file and the rotated copy itself.
    const mode_t saved = ::umask(022);
    {
        SizeRotateFileLogger logger(file, 60, 5, true);
        LogMessage("f.cpp", 1, kInfo, &logger).Stream() << "first";
        LogMessage("f.cpp", 2, kInfo, &logger).Stream() << "second";  // rotates
        LogMessage("f.cpp", 3, kInfo, &logger).Stream() << "third";
    }
    ::umask(saved);
    // stat -c %a prints each file's octal permission bits, one file per line.
    const auto modes = testsupport::RunCommand("stat -c %a " + testsupport::ShellQuote(file) + " " +
                                               testsupport::ShellQuote(file + ".0"));
    EXPECT_EQ(modes.output, "600\n600\n");

    const std::string privateFile = dir / "private";
    testsupport::WriteFileBytes(privateFile, "own\n");
    // In both append and truncate mode the log name is replaced by a link to another file; after
    // logging, the target keeps its content and the link is still a link.
    for (const bool append : {true, false}) {
        std::filesystem::remove(file);
        std::filesystem::create_symlink(privateFile, file);
        FileLogger logger(file, append);
        LogMessage("f.cpp", 4, kInfo, &logger).Stream() << "through the link";
        EXPECT_EQ(ReadFileBytes(privateFile), "own\n") << append;
        EXPECT_TRUE(std::filesystem::is_symlink(file)) << append;
    }
}
