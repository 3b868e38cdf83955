/*
 * Helpers for tests that touch the filesystem, the environment and other processes. They cover
 * temporary folders and environment variables restored on destruction, byte-exact file reads and
 * writes, shell quoting, and runs as uid and gid 65534 through setpriv. RerunUnprivileged runs the
 * current gtest case again as that user, first copying the binary and the fixtures into a private
 * folder when that user cannot reach them. ShellQuote guards every path and filter spliced into
 * those shell commands. EndsWithoutWaitingOnFifo runs a call on a thread with a deadline, then
 * keeps opening the FIFO for writing until the call returns.
 */
#include "support/test_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace testsupport {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // TMPDIR is used when set and non-empty, else /tmp; mkdtemp fills the six X's in place, so
    // pattern ends up holding the created path.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/zelvik-test-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Owner permissions are added first so folders a test made unreadable can still be removed;
    // errors go to ec so the destructor never throws.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const std::string& name, std::optional<std::string> value) : name_(name) {
    // The old value is kept only if one was set, so the destructor can tell a variable that was
    // empty from one that was unset. An empty optional unsets the variable.
    if (const char* old = std::getenv(name.c_str())) old_ = old;
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

bool RunsAsRoot() { return ::geteuid() == 0; }

namespace {

// `check` is a test(1) operator: -r to read, -x to run.
bool ReachableByNobody(const std::string& path, const char* check = "-r") {
    const std::string probe =
        std::string("setpriv --reuid=65534 --regid=65534 --clear-groups test ") + check + " " + ShellQuote(path);
    // system returns 0 only when setpriv ran and test(1) succeeded as user 65534 with no groups.
    return std::system(probe.c_str()) == 0;
}

// Folders open to enter and read, files to read (and run, where they could be run before).
void OpenToNobody(const std::string& root) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // The root gets 755. Below it, folders and files with an owner execute bit get 755 and the
    // rest 644. Any error from the walk or a permissions call sets ec and ends the loop.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec, ec);
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const bool runnable =
            it->is_directory(ec) || (it->status(ec).permissions() & fs::perms::owner_exec) != fs::perms::none;
        fs::perms open =
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
        if (runnable) open |= fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
        fs::permissions(it->path(), open, ec);
    }
}

}  // namespace

std::string SourcePath(const std::string& relative) {
    const char* moved = std::getenv("ZELVIK_TEST_SOURCE_DIR");
    // RerunUnprivileged sets ZELVIK_TEST_SOURCE_DIR for the child when the fixtures had to be
    // copied; an empty value falls back to the built-in directory.
    return std::string(moved != nullptr && *moved != '\0' ? moved : ZELVIK_SOURCE_DIR) + "/" + relative;
}

// Returns the child's exit status, or -1 when there is no current test, the binary path or folder
// cannot be had, chown fails, or the child did not exit normally.
int RerunUnprivileged() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) return -1;
    char self[4096];
    // readlink writes no terminator, so one byte is held back for it.
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return -1;
    self[length] = '\0';
    char folder[] = "/tmp/zelvik-nobody-XXXXXX";
    if (::mkdtemp(folder) == nullptr) return -1;
    int result = -1;
    // Chown to 65534 needs privilege; without it the folder is removed and -1 returned.
    if (::chown(folder, 65534, 65534) == 0) {
        // A build tree the user cannot reach (below /root, say): run a copy of the binary.
        std::string binary = self;
        if (!ReachableByNobody(binary, "-x")) {
            binary = std::string(folder) + "/test-binary";
            std::error_code copyError;
            std::filesystem::copy_file(self, binary, copyError);
            if (copyError) std::fprintf(stderr, "cannot copy %s: %s\n", self, copyError.message().c_str());
            ::chmod(binary.c_str(), 0755);
        }
        // Nor the source tree: the fixtures, peers and resources go along.
        std::string sourceSetting;
        if (!ReachableByNobody(SourcePath("tests/fixtures"))) {
            const std::string source = std::string(folder) + "/source";
            for (const char* part : {"tests/fixtures", "tests/peers", "resources", "tools/sim"}) {
                const std::string target = source + "/" + part;
                std::error_code copyError;
                std::filesystem::create_directories(std::filesystem::path(target).parent_path(), copyError);
                if (!copyError)
                    std::filesystem::copy(SourcePath(part), target, std::filesystem::copy_options::recursive,
                                          copyError);
                if (copyError)
                    std::fprintf(stderr, "cannot copy %s: %s\n", SourcePath(part).c_str(), copyError.message().c_str());
            }
            OpenToNobody(source);
            sourceSetting = " ZELVIK_TEST_SOURCE_DIR=" + ShellQuote(source);
        }
        // The filter names only the running test, so the child runs just that case, with its
        // output sent to stderr.
        const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
        // TMPDIR and HOME point to the private folder, so TempDir and anything using HOME write
        // where user 65534 can.
        const std::string command = "env TMPDIR=" + ShellQuote(folder) + " HOME=" + ShellQuote(folder) + sourceSetting +
                                    " setpriv --reuid=65534 --regid=65534 --clear-groups " + ShellQuote(binary) +
                                    " --gtest_filter=" + ShellQuote(filter) + " 1>&2";
        const int status = std::system(command.c_str());
        result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return result;
}

int RunAsOtherUser(const std::string& commandLine) {
    const std::string command =
        "setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c " + ShellQuote(commandLine);
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

CommandResult RunCommand(const std::string& commandLine) {
    CommandResult result;
    FILE* pipe = popen(commandLine.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
    int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Wraps the text in single quotes and turns each quote into '\'' so that it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string BinaryPath(const std::string& relative) { return std::string(ZELVIK_BINARY_DIR) + "/" + relative; }

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << bytes;
}

// symlink_status makes a dangling symlink count as existing.
bool PathExists(const std::string& path) { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

bool EndsWithoutWaitingOnFifo(const std::string& fifoPath, const std::function<void()>& call, int seconds) {
    std::packaged_task<void()> task(call);
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    // The verdict is taken at the deadline; the waiting after it only lets the thread be joined.
    const bool ended = done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        // A writer that comes and goes: the blocked open returns and its read sees the end.
        const int fd = ::open(fifoPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    }
    runner.join();
    return ended;
}

}  // namespace testsupport
