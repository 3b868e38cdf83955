/*
 * Exercises the platform process helpers: how SplitCommandLine quotes and escapes, how
 * RunAndCapture captures standard output under a byte limit and a deadline and reports the exit
 * code, the signal and the last standard-error line, and how StartDetached launches a program that
 * is neither a child nor in the caller's session. Scripts are written into a TempDir and run
 * through /bin/sh. Most tests end with NoChildLeft, so a helper that leaves an unreaped process
 * fails right where it happens.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/last_error.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// True only when the process has no children at all. waitpid on any child with WNOHANG fails with
// ECHILD in exactly that case. A running child gives 0 instead, and an unreaped zombie gives its
// pid, which also reaps that zombie as a side effect.
bool NoChildLeft() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// The shebang lets the file be run directly by its path, and 0755 makes it executable. The chmod
// result is not checked, so a failure here only shows up later as the program not starting.
void WriteScript(const std::string& path, const std::string& body) {
    testsupport::WriteFileBytes(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

// Waits (bounded) until a file written by a detached process has a complete last line.
std::string WaitForLine(const std::string& path) {
    // 2000 polls of 10 ms give about 20 seconds before the empty string is returned. Requiring a
    // trailing newline skips a file caught part-way through its write.
    for (int i = 0; i < 2000; ++i) {
        if (testsupport::PathExists(path)) {
            std::string text = testsupport::ReadFileBytes(path);
            if (!text.empty() && text.back() == '\n') return text;
        }
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

TEST(SplitCommandLine, FollowsTheWindowsRules) {
    struct Case {
        const char* line;
        std::vector<std::string> args;
    };
    // Blanks and tabs separate arguments outside quotes, and quotes group text and vanish even
    // mid-word. Backslashes are literal unless they come before a quote: 2n of them give n and
    // close or open the quote, while an odd count escapes it. A doubled quote inside quotes gives
    // one quote, an unterminated quote takes the rest of the line, and shell characters have no
    // meaning.
    const Case cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"prog", {"prog"}},
        {"  prog  a\tb  ", {"prog", "a", "b"}},
        {R"("C:\Program Files\hin\hin.exe" -x)", {R"(C:\Program Files\hin\hin.exe)", "-x"}},
        {R"("/opt/my dir/run" "a b" c)", {"/opt/my dir/run", "a b", "c"}},
        {R"(p "a b"c d)", {"p", "a bc", "d"}},
        {R"(p a\\b a\"b)", {"p", R"(a\\b)", R"(a"b)"}},
        {R"(p "a\\" b)", {"p", R"(a\)", "b"}},
        {R"(p a\\\"b)", {"p", R"(a\"b)"}},
        {R"(p "" x)", {"p", "", "x"}},
        {R"(p "a""b" c)", {"p", R"(a"b)", "c"}},
        {R"(p "unterminated arg)", {"p", "unterminated arg"}},
        {R"(p\dir\x.exe "q")", {R"(p\dir\x.exe)", "q"}},
        {R"(p $HOME;ls|cat>`x`)", {"p", "$HOME;ls|cat>`x`"}},
    };
    // The streamed line names the failing case, since all cases share one assertion.
    for (const Case& c : cases) EXPECT_EQ(platform::SplitCommandLine(c.line), c.args) << c.line;
}

TEST(RunAndCapture, ReadsStandardOutputWithoutAShell) {
    // The line is split, not handed to a shell. $HOME and the semicolon reach echo unchanged, the
    // double quotes group "two words" and are stripped, and the single quotes mean nothing and
    // stay in the text.
    auto result = platform::RunAndCapture("echo $HOME;\"two words\" 'x'", 1024, 5s);
    EXPECT_TRUE(result.started);
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(result.killed);
    EXPECT_EQ(result.output, "$HOME;two words 'x'\n");
    EXPECT_TRUE(NoChildLeft());
}

TEST(RunAndCapture, RunsAProgramWhosePathHoldsBlanks) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "my dir").c_str(), 0755), 0);
    // The script prints each argument followed by a bar, so "a b|c|" proves the quoted argument
    // stayed one argument, blank included.
    WriteScript(dir / "my dir/print", "printf '%s|' \"$@\"\n");
    // The program's own path holds a blank and is quoted, so it must be taken as one word.
    auto result = platform::RunAndCapture("\"" + dir.path() + "/my dir/print\" \"a b\" c", 1024, 5s);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.output, "a b|c|");
}

TEST(RunAndCapture, PassesWindows1252ArgumentsAsUtf8) {
    // The argument holds one byte outside ASCII, and the expected output has it re-encoded, so
    // arguments are converted rather than passed through as raw bytes.
    auto result = platform::RunAndCapture("printf %s Z\xFCrich", 1024, 5s);
    EXPECT_EQ(result.output, "Z\xC3\xBCrich");
}

TEST(RunAndCapture, MissingProgramDoesNotStart) {
    // An absolute path that does not exist, a bare name not found on PATH, and empty or blank
    // lines that split into no arguments at all.
    for (const char* line : {"/nonexistent/hin-client -clientapiport", "no-such-program-zelvik", "", "  "}) {
        // Clearing the last error first lets the nonzero check below prove that RunAndCapture set
        // it for this failure.
        platform::SetLastError(0);
        auto result = platform::RunAndCapture(line, 1024, 5s);
        EXPECT_FALSE(result.started) << line;
        EXPECT_TRUE(result.output.empty());
        EXPECT_NE(platform::GetLastError(), 0u) << line;
    }
    EXPECT_TRUE(NoChildLeft());
}

TEST(RunAndCapture, StopsAtTheByteLimit) {
    // yes would write forever, so the capture has to stop at exactly 1024 bytes and still end and
    // reap the child. The first 11 bytes show the output is kept from its start.
    auto result = platform::RunAndCapture("yes 0123456789", 1024, 5s);
    EXPECT_TRUE(result.started);
    EXPECT_EQ(result.output.size(), 1024u);
    EXPECT_EQ(result.output.substr(0, 11), "0123456789\n");
    EXPECT_TRUE(NoChildLeft());
}

TEST(RunAndCapture, DeadlineEndsAHangingChild) {
    TempDir dir;
    // exec turns the shell into sleep, so the hanging program is the child itself. The four bytes
    // printed before the hang must still come back with the timeout.
    WriteScript(dir / "hang", "printf 5018\nexec sleep 30\n");
    auto start = std::chrono::steady_clock::now();
    auto result = platform::RunAndCapture(dir / "hang", 1024, 1500ms);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.timedOut);
    EXPECT_TRUE(result.killed);
    EXPECT_EQ(result.output, "5018");
    // This is far under the 30-second sleep, which shows the deadline ended the run and the script
    // did not.
    EXPECT_LT(took, 10s);
    EXPECT_TRUE(NoChildLeft());
}

TEST(RunAndCapture, ChildThatClosesItsOutputButLingersIsKilledAtTheDeadline) {
    TempDir dir;
    // exec >&- closes standard output before sleeping, so the pipe reaches end of file at once
    // while the process lives on. timedOut stays false because reading finished, yet the child is
    // still killed at the deadline so that it can be reaped.
    WriteScript(dir / "linger", "printf 42\nexec >&- sleep 30\n");
    auto result = platform::RunAndCapture(dir / "linger", 1024, 1500ms);
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.killed);
    EXPECT_EQ(result.output, "42");
    EXPECT_TRUE(NoChildLeft());
}

TEST(RunAndCapture, ReportsTheExitAndTheLastLineOnStandardError) {
    TempDir dir;
    // Far more on standard error than a pipe holds, before and after the answer.
    WriteScript(dir / "noisy", "yes 'early noise' | head -c 300000 >&2\nprintf 5018\n"
                               "yes 'late noise' | head -c 300000 >&2\nprintf 'one\\nthe last line\\r\\n\\n' >&2\nexit 7\n");
    // The script sends SIGTERM to its own shell, so there is no exit code (-1) and exitSignal
    // reports SIGTERM.
    WriteScript(dir / "signalled", "echo 'about to go' >&2\nkill -TERM $$\n");
    WriteScript(dir / "quiet", "printf 42\n");
    struct Case {
        const char* script;
        std::string output;
        int exitCode;
        int exitSignal;
        std::string lastErrorLine;
    };
    // lastErrorLine is the last non-empty line of standard error with its carriage return removed.
    // For noisy, the blank final line and the carriage return are dropped, giving "the last line".
    // quiet writes nothing there, so the result is empty.
    const Case cases[] = {
        {"noisy", "5018", 7, 0, "the last line"},
        {"signalled", "", -1, SIGTERM, "about to go"},
        {"quiet", "42", 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // 600000 bytes of noise go to standard error around the answer. If that pipe were not
        // drained while standard output is read, the script would block, and killed is expected to
        // stay false.
        auto result = platform::RunAndCapture(dir / c.script, 1024, 20s);
        EXPECT_TRUE(result.started);
        EXPECT_FALSE(result.killed);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.exitSignal, c.exitSignal);
        EXPECT_EQ(result.lastErrorLine, c.lastErrorLine);
    }
    EXPECT_TRUE(NoChildLeft());
}

TEST(StartDetached, StartsInItsOwnSessionAndLeavesNoChild) {
    TempDir dir;
    // The script writes its pid, its parent pid, its session id and its first argument to a
    // temporary file, then renames it, so the reader never sees a half-written line.
    WriteScript(dir / "report", "echo \"$$ $PPID $(ps -o sid= -p $$) $1\" > \"$2.tmp\"; mv \"$2.tmp\" \"$2\"\n");
    ASSERT_TRUE(platform::StartDetached("\"" + dir.path() + "/report\" \"arg with blank\" \"" + (dir / "out") + "\""));
    // Checked right after StartDetached returns: the launched program must not be a child of this
    // process, so there is nothing to reap.
    EXPECT_TRUE(NoChildLeft());
    std::string line = WaitForLine(dir / "out");
    ASSERT_FALSE(line.empty());
    int pid = 0, parent = 0, session = 0;
    char arg[64] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d %63[^\n]", &pid, &parent, &session, arg), 4) << line;
    // A different parent and a different session show the program was not left under the test
    // process or in its session.
    EXPECT_NE(parent, ::getpid());
    EXPECT_NE(session, ::getsid(0));
    EXPECT_STREQ(arg, "arg with blank");
}

TEST(StartDetached, ExitWatchTurnsReadableWhenTheProgramEnds) {
    TempDir dir;
    // The program waits for a file, so the watch must stay quiet until the test lets it end.
    WriteScript(dir / "waiting", "while [ ! -e \"$1\" ]; do sleep 0.01; done; echo $$ > \"$2\"\n");
    // Receives a descriptor that becomes readable when the program exits; the test must close it.
    int watch = -1;
    ASSERT_TRUE(platform::StartDetached("\"" + dir.path() + "/waiting\" \"" + (dir / "go") + "\" \"" +
                                            (dir / "pid") + "\"",
                                        &watch));
    ASSERT_GE(watch, 0);
    EXPECT_TRUE(NoChildLeft());
    pollfd ready{watch, POLLIN, 0};
    // 200 ms without the watch turning readable, while the script still waits for the go file,
    // shows the watch does not fire early.
    EXPECT_EQ(::poll(&ready, 1, 200), 0) << "readable while the program runs";
    testsupport::WriteFileBytes(dir / "go", "");
    // Creating the go file lets the script finish, and the watch must then turn readable within 20
    // seconds.
    EXPECT_EQ(::poll(&ready, 1, 20000), 1);
    EXPECT_FALSE(WaitForLine(dir / "pid").empty());
    ::close(watch);

    // Seeded with 7, so the check below proves that a failed start writes -1 into the watch.
    watch = 7;
    EXPECT_FALSE(platform::StartDetached("/nonexistent/server", &watch));
    EXPECT_EQ(watch, -1);
}

TEST(StartDetached, MissingProgramFails) {
    EXPECT_FALSE(platform::StartDetached("/nonexistent/hin-client"));
    EXPECT_FALSE(platform::StartDetached(""));
    TempDir dir;
    // A script that exists but lacks execute permission must also count as a failed start.
    testsupport::WriteFileBytes(dir / "not-executable", "#!/bin/sh\n");
    EXPECT_FALSE(platform::StartDetached(dir / "not-executable"));
    EXPECT_TRUE(NoChildLeft());
}

}  // namespace
