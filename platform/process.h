#pragma once
// Stand-in for the Win32 process calls (CreateProcessA, CreatePipe + ReadFile on a child's
// standard output, DETACHED_PROCESS, Sleep). Nothing goes through a shell: a Windows-style
// command line is split into argv by the rules of the C run-time's argument parser.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Splits a Windows command line into arguments. The program name ends at the first blank or tab
// outside quotes; its quotes only group (no escapes there). In the arguments blanks and
// tabs separate outside quotes; 2n backslashes before '"' give n backslashes and the quote opens
// or closes a quoted part, 2n+1 give n backslashes and a literal '"'; other backslashes are
// literal; inside a quoted part "" gives a literal '"'.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// The program an argv[0] names: taken as it is when it holds a '/', else searched in PATH.
// Empty when no executable file is found.
std::string FindExecutable(const std::string& program);

struct CaptureResult {
    bool started = false;     // the program could be started
    bool timedOut = false;    // the deadline ended the read before the output ended
    bool killed = false;      // the child was still running at the deadline and got SIGKILL
    std::string output;       // the bytes read from its standard output
    int exitCode = -1;        // its exit code when it ended by itself, else -1
    int exitSignal = 0;       // the signal that ended it, 0 when none did
    std::string lastErrorLine;  // the last line it wrote on standard error, without its line end
};

// Runs the command line with standard output and standard error on pipes (standard input from
// /dev/null) and reads until the output ends, maxBytes have arrived or the deadline passes. The
// child is then waited for until the deadline; one still running is killed. It is always reaped
// before the call returns. Of standard error only the last line is kept.
CaptureResult RunAndCapture(std::string_view commandLine, std::size_t maxBytes,
                            std::chrono::milliseconds deadline);

// Starts the command line detached: in a session of its own, standard handles on /dev/null, not a
// child of this process (so nothing is left to reap). True when the program was executed.
bool StartDetached(std::string_view commandLine);
// The same; *exitWatch then holds a descriptor that becomes readable once the started program has
// ended (-1 when the system offers none). The caller closes it.
bool StartDetached(std::string_view commandLine, int* exitWatch);

// A sleep the callers can replace in tests.
using SleepFunction = std::function<void(std::chrono::milliseconds)>;
void SleepFor(std::chrono::milliseconds duration);

}  // namespace platform
