/*
 * Moves an entry into a freedesktop-style trash. MoveToTrash makes the path absolute and normal,
 * uses the home trash when that lies on the entry's device, and otherwise a trash at the top of
 * the entry's own file system, since a rename cannot cross file systems. It claims a free name by
 * creating the info file exclusively, writes the record, then renames the entry into "files". A
 * failure after the info file exists removes that file again. Errors come back as text, with
 * strerror appended when errno is set.
 */
#include "ui/core/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace zelvikui {

namespace {

// Bounds the name search: "name", "name.2" and so on up to "name.10000"; after that the move gives
// up.
constexpr int kMaxNameTries = 10000;

// Appends strerror only when errno is nonzero; MoveToTrash clears errno first, so checks that set
// no errno report no stale reason. Always returns false so that callers can return it directly.
bool Fail(std::string* error, const std::string& what) {
    if (error) *error = what + (errno ? std::string(": ") + std::strerror(errno) : std::string());
    return false;
}

// Creates a folder and the missing ones above it, owner-only.
bool MakeFolders(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return true;
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    // The parent != path test stops the recursion at "/", whose parent is itself.
    if (!parent.empty() && parent != path && !MakeFolders(parent.string())) return false;
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    // Another process creating the folder meanwhile gives EEXIST, which still counts as success
    // when a folder now stands there.
    return errno == EEXIST && std::filesystem::is_directory(path, ec);
}

// Also false when stat fails, so a trash that cannot be looked at is treated as being on another
// device.
bool SameDevice(const std::string& a, dev_t device) {
    struct stat st {};
    return ::stat(a.c_str(), &st) == 0 && st.st_dev == device;
}

// The mount point of the file system that holds path (a folder's path without a trailing "/").
std::string TopDirectory(const std::string& path, dev_t device) {
    // Climbs from the entry's folder while the next folder up is on the same device. For
    // /mnt/usb/a/b with a file system mounted at /mnt/usb, /mnt is on another device, so the climb
    // stops at /mnt/usb.
    std::filesystem::path current = std::filesystem::path(path).parent_path();
    while (current.has_parent_path() && current.parent_path() != current) {
        const std::filesystem::path up = current.parent_path();
        if (!SameDevice(up.string(), device)) break;
        current = up;
    }
    return current.string();
}

// The trash of a file system other than the home's: "$top/.Trash/$uid" when an administrator has
// made "$top/.Trash" (a real folder with the sticky bit), else "$top/.Trash-$uid".
std::string TopTrashFolder(const std::string& top) {
    const std::string uid = std::to_string(::getuid());
    const std::string shared = (std::filesystem::path(top) / ".Trash").string();
    struct stat st {};
    // lstat means a symbolic link named .Trash is not accepted; the sticky bit is also required.
    // If the per-user subfolder cannot be made, the .Trash-uid form is used.
    if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
        const std::string own = shared + "/" + uid;
        if (MakeFolders(own)) return own;
    }
    return (std::filesystem::path(top) / (".Trash-" + uid)).string();
}

std::string DeletionDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    // Local time to the second without a time zone, in the form YYYY-MM-DDThh:mm:ss.
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Loops over partial writes and retries on EINTR; a write of zero bytes counts as failure
        // so the loop cannot spin forever.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string HomeTrashFolder() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // A relative or empty XDG_DATA_HOME is ignored; with HOME unset too, the result is
    // "/.local/share/Trash".
    if (data != nullptr && data[0] == '/') return std::string(data) + "/Trash";
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.local/share/Trash";
}

std::string EscapeTrashPath(const std::string& path) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        // Every byte outside the kept set becomes %XX. A space gives "%20", and each byte of a
        // UTF-8 letter is escaped on its own: the high nibble comes from c >> 4 and the low one
        // from c & 15.
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool MoveToTrash(const std::string& given, std::string* error) {
    errno = 0;
    if (given.empty()) return Fail(error, "no path");
    std::error_code ec;
    // absolute() joins a relative path to the current folder without following links;
    // lexically_normal then drops "." and ".." by text alone.
    std::filesystem::path absolute = std::filesystem::absolute(given, ec);
    if (ec) return Fail(error, "no absolute path");
    absolute = absolute.lexically_normal();
    std::string path = absolute.string();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::string name = std::filesystem::path(path).filename().string();
    // The root "/" has no name and is refused here.
    if (name.empty() || name == "." || name == "..") return Fail(error, "not an entry");

    struct stat entry {};
    // lstat, so a symbolic link is itself moved, not its target.
    if (::lstat(path.c_str(), &entry) != 0) return Fail(error, "cannot see " + path);

    std::string trash = HomeTrashFolder();
    std::string recorded = path;
    // The home trash is used only when it can be made and sits on the entry's device; otherwise
    // the trash at the entry's file system top is used.
    if (!MakeFolders(trash) || !SameDevice(trash, entry.st_dev)) {
        const std::string top = TopDirectory(path, entry.st_dev);
        trash = TopTrashFolder(top);
        // A trash on the entry's own file system records the path relative to its top folder.
        recorded = std::filesystem::path(path).lexically_relative(top).string();
    }
    const std::string files = trash + "/files";
    const std::string info = trash + "/info";
    if (!MakeFolders(files) || !MakeFolders(info)) return Fail(error, "cannot create " + trash);

    // The info file is claimed first (created exclusively), so two deletions never share a name.
    for (int attempt = 1; attempt <= kMaxNameTries; ++attempt) {
        // Attempt 1 uses the plain name; later attempts add ".2", ".3" and so on.
        const std::string trashName = attempt == 1 ? name : name + "." + std::to_string(attempt);
        const std::string infoPath = info + "/" + trashName + ".trashinfo";
        const std::string target = files + "/" + trashName;
        const int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            // O_EXCL makes a taken name fail with EEXIST, which moves on to the next name; any
            // other error ends the move.
            if (errno == EEXIST) continue;
            return Fail(error, "cannot write " + infoPath);
        }
        struct stat taken {};
        if (::lstat(target.c_str(), &taken) == 0) {
            // A file left without its info entry keeps its name.
            ::close(fd);
            ::unlink(infoPath.c_str());
            continue;
        }
        const std::string record =
            "[Trash Info]\nPath=" + EscapeTrashPath(recorded) + "\nDeletionDate=" + DeletionDate() + "\n";
        const bool written = WriteAll(fd, record);
        // close is checked as well, since a write error can first show up at close.
        const bool closed = ::close(fd) == 0;
        if (!written || !closed) {
            // errno is saved because unlink may overwrite it before Fail formats the reason.
            const int saved = errno;
            ::unlink(infoPath.c_str());
            errno = saved;
            return Fail(error, "cannot write " + infoPath);
        }
        // rename fails when the target is on another file system, so the entry is never copied;
        // the claimed info file is then removed.
        if (::rename(path.c_str(), target.c_str()) != 0) {
            const int saved = errno;
            ::unlink(infoPath.c_str());
            errno = saved;
            return Fail(error, "cannot move " + path);
        }
        return true;
    }
    return Fail(error, "no free name in " + files);
}

}  // namespace zelvikui
