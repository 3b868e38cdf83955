/*
 * Tests StepSemaphore, a named token that IsGreen tries to take without waiting and SetGreen gives
 * back, shared by every handle of the same name within one process and across processes.
 * SemaphoreTest points XDG_RUNTIME_DIR at a private temporary folder, so each test starts with a
 * free token of its own. A last test checks that SetSingleFile sets and clears the single-file and
 * pipeline flags together.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "log/log.h"
#include "step_semaphore.h"
#include "support/test_support.h"

using namespace velnor::zelvik;

namespace {
class SemaphoreTest : public ::testing::Test {
protected:
    testsupport::TempDir runtime;
    testsupport::ScopedEnv env{"XDG_RUNTIME_DIR", runtime.path()};
};
}  // namespace

TEST_F(SemaphoreTest, OneHolderAtATimeAndReleaseWhileFreeChangesNothing) {
    StepSemaphore semaphore("zkStSem");
    StepSemaphore other("zkStSem");  // a second handle on the same name
    EXPECT_TRUE(semaphore.IsGreen());
    EXPECT_FALSE(semaphore.IsGreen());
    EXPECT_FALSE(other.IsGreen());
    semaphore.SetGreen();
    semaphore.SetGreen();  // second release: still count one
    // The token is shared by name, so the handle that did not take it can take it once it is
    // released.
    EXPECT_TRUE(other.IsGreen());
    EXPECT_FALSE(semaphore.IsGreen());
    other.SetGreen();
}

TEST_F(SemaphoreTest, ThreadsRaceForOneToken) {
    StepSemaphore semaphore("zkStSem");
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    // Eight threads try at once and exactly one may win, since the token counts one.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (semaphore.IsGreen()) ++winners;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
}

TEST_F(SemaphoreTest, AKilledHolderProcessNeverLeavesItTaken) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child takes the token, reports through the pipe and sleeps until it is killed, so it
    // holds the token without ever releasing it.
    if (child == 0) {
        StepSemaphore held("zkStSem");
        char ok = held.IsGreen() ? '1' : '0';
        (void)!write(ready[1], &ok, 1);
        pause();
        _exit(0);
    }
    char ok = 0;
    // Reading the byte waits until the child has tried, so the parent's attempt comes after the
    // child's.
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    EXPECT_EQ(ok, '1');
    StepSemaphore mine("zkStSem");
    // A second process sees the token taken.
    EXPECT_FALSE(mine.IsGreen());
    kill(child, SIGKILL);
    // Once waitpid returns the child is gone, and the token has to be free again even though
    // SetGreen never ran in the child.
    waitpid(child, nullptr, 0);
    EXPECT_TRUE(mine.IsGreen());
    mine.SetGreen();
    close(ready[0]);
    close(ready[1]);
}

TEST_F(SemaphoreTest, ARefusedRuntimeFolderIsLoggedAsAWarning) {
    std::ostringstream log;
    velnor::log::OstreamLogger logger(&log);
    velnor::log::BaseLogger* before = velnor::log::GetDefaultLogger();
    velnor::log::SetDefaultLogger(&logger);
    // Mode 0755 lets other users reach the runtime folder, which StepSemaphore refuses with a
    // warning; the default logger has been swapped for a string stream to catch it.
    chmod(runtime.path().c_str(), 0755);  // reachable by others: refused
    {
        StepSemaphore semaphore("zkStSem");
        EXPECT_TRUE(semaphore.IsGreen());  // the in-process token still works
        EXPECT_FALSE(semaphore.IsGreen());
        semaphore.SetGreen();
    }
    // The earlier default logger is restored while the local one still exists; otherwise the
    // global would point at a destroyed logger after the test.
    velnor::log::SetDefaultLogger(before);
    chmod(runtime.path().c_str(), 0700);
    const std::string text = log.str();
    EXPECT_NE(text.find("WARN"), std::string::npos) << text;
    EXPECT_NE(text.find("reachable by other users"), std::string::npos) << text;
}

TEST(RequestFlags, SingleFileSwitchesPipelineMode) {
    SetSingleFile(true, "a.xml");
    EXPECT_TRUE(SingleFileMode);
    EXPECT_TRUE(PipelineMode);
    EXPECT_EQ(GetSingleFileName(), "a.xml");
    // Switching off clears both flags and the name, whatever name is passed.
    SetSingleFile(false, "ignored");
    EXPECT_FALSE(SingleFileMode);
    EXPECT_FALSE(PipelineMode);
    EXPECT_EQ(GetSingleFileName(), "");
}
