#pragma once
// Helpers shared by the test binaries.
#include <functional>
#include <optional>
#include <string>

namespace testsupport {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Sets (or with nullopt unsets) an environment variable for the scope, restoring it after.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

struct CommandResult {
    int exitCode = -1;
    std::string output;  // standard output only
};

// Runs a shell command line (tests only) and captures its standard output.
CommandResult RunCommand(const std::string& commandLine);
std::string ShellQuote(const std::string& text);

std::string SourcePath(const std::string& relative);  // below the source tree (or its copy, ZELVIK_TEST_SOURCE_DIR)
std::string BinaryPath(const std::string& relative);  // below the build tree

// Permission tests mean nothing as root. RunsAsRoot() tells a test to hand itself over with
// RerunUnprivileged(): the current test of this binary runs again as user and group 65534 (through
// setpriv, no supplementary groups, TMPDIR a fresh folder that user owns); its exit code is
// returned, 0 when every assertion held. -1 when the child could not be started.
bool RunsAsRoot();
int RerunUnprivileged();
// Runs a shell command line as user and group 65534 (another local user than the test's, when it
// runs as root); its exit code.
int RunAsOtherUser(const std::string& commandLine);

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
bool PathExists(const std::string& path);

// Runs call on a thread of its own and waits up to `seconds` for it. A call still blocked then on
// the FIFO at fifoPath (an open for reading waiting for a writer) is set free by opening the FIFO
// for writing once, so the test ends; false tells that it had to be.
bool EndsWithoutWaitingOnFifo(const std::string& fifoPath, const std::function<void()>& call, int seconds = 30);

}  // namespace testsupport
