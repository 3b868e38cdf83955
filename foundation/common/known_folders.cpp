#include "common/known_folders.h"

#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "platform/codepage.h"
#include "platform/last_error.h"

namespace velnor::common {

namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The home folder in OS (UTF-8) form: $HOME, else the password database.
std::string HomeFolder() {
    std::string home = Environment("HOME");
    if (!home.empty() && home[0] == '/') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

// XDG base folder for configuration; relative values are ignored as the XDG rules say.
std::string ConfigHome() {
    std::string config = Environment("XDG_CONFIG_HOME");
    if (!config.empty() && config[0] == '/') return config;
    std::string home = HomeFolder();
    return home.empty() ? std::string() : home + "/.config";
}

// One line of user-dirs.dirs: XDG_DOCUMENTS_DIR="$HOME/Documents" or an absolute path.
std::string DocumentsFromUserDirs(const std::string& configHome, const std::string& home) {
    if (configHome.empty()) return {};
    std::ifstream in(configHome + "/user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DOCUMENTS_DIR=";
    std::string result;
    while (std::getline(in, line)) {
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::string value = line.substr(start + key.size());
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.pop_back();
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        std::string unescaped;
        for (size_t i = 0; i < value.size(); ++i) {
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            unescaped += value[i];
        }
        if (unescaped.rfind("$HOME", 0) == 0) {
            if (home.empty()) continue;
            unescaped = home + unescaped.substr(5);
        }
        if (!unescaped.empty() && unescaped[0] == '/') result = unescaped;  // the last one counts
    }
    return result;
}

}  // namespace

namespace {

// A folder the code page cannot hold gives the empty text of a failed query (invalid name):
// with '?' in its place the folder would be another one.
std::string HeldInCodePage(const std::string& folder) {
    std::string converted;
    if (folder.empty()) return folder;
    if (platform::FromOsName(folder, converted)) return converted;
    platform::SetLastError(platform::winerr::kInvalidName);
    return {};
}

}  // namespace

std::string GetAppDataFolder() { return HeldInCodePage(ConfigHome()); }

std::string GetPersonalFolder() {
    const std::string home = HomeFolder();
    std::string folder = DocumentsFromUserDirs(ConfigHome(), home);
    if (folder.empty() && !home.empty()) folder = home + "/Documents";
    return HeldInCodePage(folder);
}

std::string GetModulePath() {
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) return {};
        if (static_cast<size_t>(n) < buffer.size())
            return HeldInCodePage(std::string(buffer.data(), static_cast<size_t>(n)));
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace velnor::common
