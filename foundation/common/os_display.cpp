/*
 * Builds one line describing the running system. It uses the distribution name from os-release
 * contents, falling back to "Linux", then adds the kernel release in parentheses and a word size
 * guessed from the machine name, and cuts the result to 255 bytes. GetOSDisplayString reads the
 * first of two os-release files that opens and hands its text, with uname's release and machine
 * fields, to BuildOSDisplayString. A failed uname gives an empty text.
 */
#include "common/os_display.h"

#include <fstream>
#include <sstream>
#include <sys/utsname.h>

namespace velnor::common::detail {

namespace {

constexpr size_t kMaxLength = 255;

// The value of NAME=VALUE in os-release syntax: optionally quoted, backslash escapes inside quotes.
std::string OsReleaseValue(const std::string& content, const std::string& name) {
    std::istringstream in(content);
    std::string line;
    std::string result;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The key must start the line and include '=', so looking up "NAME" never matches a
        // "PRETTY_NAME=" line.
        if (line.compare(0, name.size() + 1, name + "=") != 0) continue;
        std::string raw = line.substr(name.size() + 1);
        std::string value;
        // Inside double quotes a backslash takes the next character as it is: "1.0 \"x\"" gives
        // 1.0 "x". Single quotes keep backslashes, and the value ends at the closing quote.
        if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
            const char quote = raw[0];
            for (size_t i = 1; i < raw.size() && raw[i] != quote; ++i) {
                if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
                value += raw[i];
            }
        } else {
            value = raw;
        }
        // Later lines overwrite earlier ones, so the last assignment of the key counts.
        result = value;
    }
    return result;
}

const char* WordSize(const std::string& machine) {
    static const char* const k64[] = {"x86_64", "aarch64", "arm64", "ppc64", "ppc64le", "s390x",
                                      "riscv64", "mips64", "sparc64", "loongarch64", "alpha", "ia64"};
    static const char* const k32[] = {"i386", "i486", "i586", "i686", "armv6l", "armv7l", "armv7",
                                      "arm", "armv8l", "ppc", "s390", "mips", "riscv32", "sparc"};
    // Only exact machine names count; an unlisted one adds no word-size text.
    for (const char* name : k64)
        if (machine == name) return ", 64-bit";
    for (const char* name : k32)
        if (machine == name) return ", 32-bit";
    return "";
}

}  // namespace

std::string BuildOSDisplayString(const std::string& osRelease, const std::string& kernelRelease,
                                 const std::string& machine) {
    std::string name = OsReleaseValue(osRelease, "PRETTY_NAME");
    // Without PRETTY_NAME, NAME=Example and VERSION=1.0 give "Example 1.0", which with kernel
    // "6.1.0" on "x86_64" becomes "Example 1.0 (kernel 6.1.0), 64-bit".
    if (name.empty()) {
        name = OsReleaseValue(osRelease, "NAME");
        const std::string version = OsReleaseValue(osRelease, "VERSION");
        if (!name.empty() && !version.empty()) name += " " + version;
    }
    if (name.empty()) name = "Linux";
    std::string text = name;
    if (!kernelRelease.empty()) text += " (kernel " + kernelRelease + ")";
    text += WordSize(machine);
    if (text.size() > kMaxLength) text.resize(kMaxLength);
    return text;
}

}  // namespace velnor::common::detail

std::string GetOSDisplayString() {
    utsname names{};
    if (uname(&names) != 0) return {};
    std::string content;
    // /etc is tried before /usr/lib; when neither opens, content stays empty and the name falls
    // back to "Linux".
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file, std::ios::binary);
        if (!in) continue;
        std::ostringstream bytes;
        bytes << in.rdbuf();
        content = bytes.str();
        break;
    }
    return velnor::common::detail::BuildOSDisplayString(content, names.release, names.machine);
}
