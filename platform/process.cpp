/*
 * Starts programs from Windows-style command lines without a shell. The line is split into
 * arguments and argv[0] is resolved against PATH; the result then goes either to posix_spawn in
 * RunAndCapture or to a double fork in StartDetachedImpl. RunAndCapture polls the child's standard
 * output and an error pipe together until the output ends, the byte limit is reached or the
 * deadline passes. ReapChild then spends the rest of the same deadline waiting for the child,
 * killing it if needed, and keeps draining standard error meanwhile. Fd owns each pipe end, so
 * early returns close them, and failures are reported through SetLastError.
 */
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/codepage.h"
#include "platform/last_error.h"

extern char** environ;

namespace platform {
namespace {

// Only space and tab separate, as in the C run-time's parser, so a newline stays part of an
// argument.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The arguments as the operating system takes them: UTF-8, NUL-terminated, argv[0] the program.
struct Argv {
    // The resolved executable, handed to posix_spawn or execve in place of argv[0].
    std::string path;
    std::vector<std::string> args;
    // Points into the strings of args and ends with a null entry, so args must not change once
    // Prepare has filled this.
    std::vector<char*> pointers;

    // An empty command line fails with kInvalidParameter; a program that FindExecutable cannot
    // locate fails with kFileNotFound.
    bool Prepare(std::string_view commandLine) {
        for (const std::string& arg : SplitCommandLine(commandLine)) args.push_back(ToOsName(arg));
        if (args.empty()) {
            SetLastError(winerr::kInvalidParameter);
            return false;
        }
        path = FindExecutable(args.front());
        if (path.empty()) {
            SetLastError(winerr::kFileNotFound);
            return false;
        }
        // This is filled only after args has stopped growing, because reallocating the vector
        // could move short strings and leave their data() pointers stale.
        for (std::string& arg : args) pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        return true;
    }
};

// A move-only owner of one descriptor; -1 means none, and the destructor closes what is held.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // A move leaves the source at -1, so only one object ever closes a given descriptor.
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = other.Release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

using Clock = std::chrono::steady_clock;

// Clamps the time left to between 0 and 1000000 ms so it fits poll's int timeout; once the
// deadline has passed this gives 0, and poll returns at once.
int RemainingMs(Clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1000000 ? 1000000 : static_cast<int>(left);
}

// The tail of what a child writes on standard error, enough for its last line.
class ErrorTail {
public:
    explicit ErrorTail(int fd) : fd_(fd) {}
    int fd() const { return fd_.get(); }
    // Reads what is there; false once the pipe has ended.
    bool Drain() {
        char buffer[4096];
        for (;;) {
            ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            // End of pipe (0) and errors other than EAGAIN return false; EAGAIN means the
            // nonblocking pipe is merely empty for now and returns true.
            if (got <= 0) return got < 0 && errno == EAGAIN;
            text_.append(buffer, static_cast<std::size_t>(got));
            // Bounds the memory used: past 8192 bytes the text is cut to its last 4096, so 8200
            // bytes lose their first 4104.
            if (text_.size() > 2 * kKept) text_.erase(0, text_.size() - kKept);
        }
    }
    // Skips trailing CR and LF, then takes what follows the previous line end; for "a\nb\r\n" this
    // gives "b", and text made only of line ends gives an empty string.
    std::string LastLine() const {
        const std::size_t end = text_.find_last_not_of("\r\n");
        if (end == std::string::npos) return {};
        const std::size_t lineEnd = text_.find_last_of("\r\n", end);
        const std::size_t start = lineEnd == std::string::npos ? 0 : lineEnd + 1;
        return text_.substr(start, end + 1 - start);
    }

private:
    static constexpr std::size_t kKept = 4096;
    Fd fd_;
    std::string text_;
};

// Waits for the child until the deadline, then kills it; it is reaped in every case, and its
// standard error is read meanwhile. True when it had to be killed.
bool ReapChild(pid_t pid, Clock::time_point end, ErrorTail& errors, CaptureResult& result) {
    int status = 0;
    bool killed = false;
    bool errorsOpen = true;
    for (;;) {
        // With WNOHANG this returns 0 while the child is still running.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            errorsOpen = false;
            // A status of -1 marks that none was obtained, so exitCode and exitSignal keep their
            // defaults.
            status = -1;
            break;
        }
        if (Clock::now() >= end) {
            ::kill(pid, SIGKILL);
            killed = true;
            // After SIGKILL a blocking wait is safe, and the status reports death by SIGKILL.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        // The 2 ms poll on standard error also serves as the pause between waitpid checks; once
        // the pipe has ended, a plain sleep takes its place.
        if (errorsOpen) {
            pollfd watch{errors.fd(), POLLIN, 0};
            if (::poll(&watch, 1, 2) > 0) errorsOpen = errors.Drain();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Picks up whatever the child wrote just before it ended.
    if (errorsOpen) errors.Drain();
    if (status != -1 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (status != -1 && WIFSIGNALED(status)) result.exitSignal = WTERMSIG(status);
    result.lastErrorLine = errors.LastLine();
    return killed;
}

}  // namespace

// For example, `p "a b" c\\\"d` gives p, "a b" without its quotes, and c\"d, because three
// backslashes before a quote give one backslash and a literal quote.
std::vector<std::string> SplitCommandLine(std::string_view line) {
    std::vector<std::string> result;
    std::size_t i = 0;
    const std::size_t n = line.size();

    // The program name: quotes group, no escapes.
    while (i < n && IsBlank(line[i])) ++i;
    // A line of nothing but blanks gives no arguments, which Prepare reports as an invalid
    // parameter.
    if (i == n) return result;
    std::string program;
    bool inQuotes = false;
    for (; i < n; ++i) {
        char c = line[i];
        if (c == '"') {
            inQuotes = !inQuotes;
            continue;
        }
        if (!inQuotes && IsBlank(c)) break;
        program += c;
    }
    result.push_back(program);

    for (;;) {
        while (i < n && IsBlank(line[i])) ++i;
        if (i == n) break;
        std::string arg;
        inQuotes = false;
        for (;;) {
            // Cleared when the current quote only opens or closes a quoted part and so is not
            // kept.
            bool copyChar = true;
            std::size_t slashes = 0;
            while (i < n && line[i] == '\\') {
                ++i;
                ++slashes;
            }
            if (i < n && line[i] == '"') {
                // With an even count the quote is syntax; in both cases the backslashes are
                // halved, so `\\"` gives one backslash and toggles quoting.
                if (slashes % 2 == 0) {
                    if (inQuotes && i + 1 < n && line[i + 1] == '"') {
                        // Skips the first quote of the pair; the second is copied below and
                        // quoting stays on.
                        ++i;  // "" inside quotes: one literal quote
                    } else {
                        copyChar = false;
                        inQuotes = !inQuotes;
                    }
                }
                slashes /= 2;
            }
            // Backslashes not followed by a quote are kept as they are, so a\\b keeps both.
            arg.append(slashes, '\\');
            // A quoted empty argument such as "" still ends up here and is pushed as an empty
            // string.
            if (i == n || (!inQuotes && IsBlank(line[i]))) break;
            if (copyChar) arg += line[i];
            ++i;
        }
        result.push_back(arg);
    }
    return result;
}

// A candidate must be a regular file that access() reports as executable; an empty PATH entry
// stands for the current directory, so PATH "/usr/bin::/bin" tries /usr/bin/x, ./x and /bin/x in
// that order.
std::string FindExecutable(const std::string& program) {
    auto executable = [](const std::string& candidate) {
        struct stat info {};
        return ::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
               ::access(candidate.c_str(), X_OK) == 0;
    };
    if (program.empty()) return {};
    // A name holding '/' is checked as given, relative to the working directory, and never
    // searched.
    if (program.find('/') != std::string::npos) return executable(program) ? program : std::string();
    const char* pathVariable = std::getenv("PATH");
    std::string searchPath = pathVariable ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = searchPath.find(':', start);
        std::string directory = searchPath.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::string candidate = (directory.empty() ? std::string(".") : directory) + "/" + program;
        if (executable(candidate)) return candidate;
        if (colon == std::string::npos) return {};
        start = colon + 1;
    }
}

CaptureResult RunAndCapture(std::string_view commandLine, std::size_t maxBytes,
                            std::chrono::milliseconds deadline) {
    CaptureResult result;
    // One deadline covers both reading the output and waiting for the child.
    const Clock::time_point end = Clock::now() + deadline;
    Argv argv;
    if (!argv.Prepare(commandLine)) return result;

    int ends[2];
    // Close-on-exec keeps these ends out of the child except through the dup2 actions, which give
    // the duplicates without that flag.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        SetLastErrorFromErrno(errno);
        return result;
    }
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    int errorEnds[2];
    if (::pipe2(errorEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        SetLastErrorFromErrno(errno);
        return result;
    }
    ErrorTail errors(errorEnds[0]);
    Fd errorWriteEnd(errorEnds[1]);
    // The child's end blocks as an inherited standard error does.
    ::fcntl(errorWriteEnd.get(), F_SETFL, 0);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard input is /dev/null.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, errorWriteEnd.get(), 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with an empty signal mask and default handling for all signals, so signals
    // ignored or caught here do not carry over; SIGKILL and SIGSTOP are left out because their
    // handling cannot be changed.
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    sigfillset(&signals);
    sigdelset(&signals, SIGKILL);
    sigdelset(&signals, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int spawnError = ::posix_spawn(&pid, argv.path.c_str(), &actions, &attributes,
                                   argv.pointers.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copies of the write ends must be closed, or the read ends would never report
    // end of file.
    writeEnd.Close();
    errorWriteEnd.Close();
    if (spawnError != 0) {
        SetLastErrorFromErrno(spawnError);
        return result;
    }
    result.started = true;

    char buffer[4096];
    bool errorsOpen = true;
    // The loop stops once maxBytes have arrived; with maxBytes 0 nothing is read.
    while (result.output.size() < maxBytes) {
        pollfd watch[2] = {{readEnd.get(), POLLIN, 0}, {errors.fd(), POLLIN, 0}};
        int ready = ::poll(watch, errorsOpen ? 2 : 1, RemainingMs(end));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            result.timedOut = true;
            break;
        }
        if (ready < 0) break;
        // Standard error is drained before the output is read, so a child blocked writing its
        // errors cannot stall the output.
        if (errorsOpen && watch[1].revents != 0) errorsOpen = errors.Drain();
        // Only standard error was ready, so poll again.
        if (watch[0].revents == 0) continue;
        // Keeps the output within maxBytes: with maxBytes 5000 and 4096 already read, at most 904
        // are asked for.
        std::size_t want = std::min(sizeof buffer, maxBytes - result.output.size());
        ssize_t got = ::read(readEnd.get(), buffer, want);
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 is end of file: the child and anything it started have closed standard
        // output.
        if (got <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    // Closing the read end first means a child still writing gets EPIPE or SIGPIPE rather than
    // blocking until it is killed at the deadline.
    readEnd.Close();
    result.killed = ReapChild(pid, end, errors, result);
    return result;
}

namespace {

// Starts the command line detached; with `exitWatch`, the started program is held before its
// exec until a pidfd of it is open, so the descriptor names that program and no other.
bool StartDetachedImpl(std::string_view commandLine, int* exitWatch) {
    Argv argv;
    if (!argv.Prepare(commandLine)) return false;
    // The exec and fork errors travel back through this pipe as an errno; a successful exec closes
    // the close-on-exec write end, so the parent reads end of file instead.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    // The pid pipe carries the grandchild's pid, and the go pipe holds the grandchild until the
    // parent has opened a pidfd of it.
    Fd pidRead, pidWrite, goRead, goWrite;
    if (exitWatch != nullptr) {
        int pidEnds[2];
        int goEnds[2];
        if (::pipe2(pidEnds, O_CLOEXEC) != 0) {
            SetLastErrorFromErrno(errno);
            return false;
        }
        pidRead = Fd(pidEnds[0]);
        pidWrite = Fd(pidEnds[1]);
        if (::pipe2(goEnds, O_CLOEXEC) != 0) {
            SetLastErrorFromErrno(errno);
            return false;
        }
        goRead = Fd(goEnds[0]);
        goWrite = Fd(goEnds[1]);
    }
    // Everything the child needs is taken before fork, so the forked code neither allocates nor
    // touches C++ objects.
    const char* path = argv.path.c_str();
    char** args = argv.pointers.data();
    char** environment = environ;
    const int errorFd = writeEnd.get();
    const int pidFd = pidWrite.get();
    const int goReadFd = goRead.get();
    const int goWriteFd = goWrite.get();

    // Only async-signal-safe calls between fork and exec.
    pid_t middle = ::fork();
    if (middle < 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    // The middle process starts a new session, forks the program's process and exits at once,
    // which leaves that process orphaned and not a child of this one.
    if (middle == 0) {
        ::setsid();
        pid_t child = ::fork();
        // The middle process sends back either the fork's errno or the grandchild's pid, then
        // exits.
        if (child != 0) {
            if (child < 0) {
                int error = errno;
                (void)!::write(errorFd, &error, sizeof error);
            } else if (pidFd >= 0) {
                (void)!::write(pidFd, &child, sizeof child);
            }
            ::_exit(0);
        }
        // The grandchild closes its own copy of the go write end; otherwise its read would never
        // see end of file.
        if (goReadFd >= 0) {
            ::close(goWriteFd);
            char go;
            while (::read(goReadFd, &go, 1) < 0 && errno == EINTR) {
            }
        }
        // Points standard input, output and error at /dev/null, closing the extra descriptor only
        // when it is not one of them.
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2) ::close(null);
        }
        // fork keeps the dispositions and mask of this process, so they are reset before exec.
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execve(path, args, environment);
        // Reached only when execve failed; its errno goes to the parent, and 127 is the exit
        // status.
        int error = errno;
        (void)!::write(errorFd, &error, sizeof error);
        ::_exit(127);
    }
    // The parent drops its copies of the write ends so the reads below can end, and drops the go
    // read end that only the grandchild needs.
    writeEnd.Close();
    pidWrite.Close();
    goRead.Close();
    int status = 0;
    // Reaps the middle process, which exits right after its fork, so no zombie remains.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    Fd watch;
    if (exitWatch != nullptr) {
        pid_t child = 0;
        ssize_t got;
        do {
            // The middle process has already ended, so this read returns either the pid or end of
            // file.
            got = ::read(pidRead.get(), &child, sizeof child);
        } while (got < 0 && errno == EINTR);
        // The program waits for goWrite to close, so it is still there to be named.
        if (got == static_cast<ssize_t>(sizeof child) && child > 0)
            watch = Fd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
        // Closing the go write end releases the grandchild to exec.
        goWrite.Close();
    }
    int childError = 0;
    ssize_t got;
    // Blocks until the exec succeeds (end of file) or an errno arrives; a full int means failure.
    do {
        got = ::read(readEnd.get(), &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof childError)) {
        SetLastErrorFromErrno(childError);
        return false;
    }
    if (exitWatch != nullptr) {
        *exitWatch = watch.get();
        watch.Release();
    }
    return true;
}

}  // namespace

bool StartDetached(std::string_view commandLine) { return StartDetachedImpl(commandLine, nullptr); }

bool StartDetached(std::string_view commandLine, int* exitWatch) {
    // Sets -1 first so the caller finds -1 after any failure.
    if (exitWatch != nullptr) *exitWatch = -1;
    return StartDetachedImpl(commandLine, exitWatch);
}

// The default SleepFunction.
void SleepFor(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace platform
