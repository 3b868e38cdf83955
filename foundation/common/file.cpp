/*
 * Answers file-system questions about one stored path through platform calls, and turns a failed
 * call's last error into a FileException-family exception with ThrowLastError. Creating folders
 * works two ways: CreateDirectories recurses up through CreateParentDirectories until an ancestor
 * exists, while CreateDirectoriesBelow makes each name below a root as an owner-only folder and
 * refuses links. DirectoryIteratorImpl wraps a platform directory search and skips "." and "..".
 * It also skips names the code page cannot hold, and keeps those for TakeRefusedNames.
 * DirectoryIterator keeps a Path whose file name is swapped to each entry, and an empty name marks
 * the end of the walk.
 */
#include "common/file.h"

#include <algorithm>
#include <cctype>

#include "common/exception.h"
#include "common/path_separator.h"
#include "log/log.h"
#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/fs.h"
#include "platform/last_error.h"

namespace velnor::common {

namespace {
// The message of the FileException thrown when CreatePrivateFolder's error counts as a refused
// link; the offending path travels as the second text.
constexpr char kRefusedLinkText[] = "a link where a folder of this program belongs, refused";

// The paths of the names of `folder` below `root`, outermost first; empty when it is not below.
std::vector<std::string> NamesBelow(const Path& root, const std::string& folder) {
    // Both sides are in directory form with a trailing separator. For root "/srv/app" and folder
    // "/srv/app/data/logs", base is "/srv/app/" (9 characters) and own is "/srv/app/data/logs/".
    const std::string base = root.ToDirectoryString();
    const std::string own = Path(folder, true).ToDirectoryString();
    std::vector<std::string> names;
    // A folder equal to the root, shorter than it, or on another branch gives no names; so does an
    // empty root.
    if (base.empty() || own.size() <= base.size() || own.compare(0, base.size(), base) != 0) return names;
    // The search starts at base.size(), so the root's own separators are never ends. In the
    // example the separators at 13 and 18 yield "/srv/app/data" and then "/srv/app/data/logs".
    for (size_t end = own.find_first_of(kPathSeparators, base.size()); end != std::string::npos;
         end = own.find_first_of(kPathSeparators, end + 1))
        if (!IsPathSeparator(own[end - 1])) names.push_back(own.substr(0, end));
    return names;
}

// These four errors mean "nothing there" rather than a failure, so Exists and ExistsAsFile answer
// false instead of throwing.
bool IsAbsentError(uint32_t error) {
    return error == platform::winerr::kFileNotFound || error == platform::winerr::kPathNotFound ||
           error == platform::winerr::kInvalidDrive || error == platform::winerr::kNotReady;
}
}  // namespace

void FileImpl::SetPath(const std::string& path) {
    path_ = path;
    // A drive root such as "C:\" keeps its separator, because "C:" would name the drive's current
    // folder; a lone "/" is kept by the size check.
    const bool driveRoot = path_.size() == 3 && path_[1] == ':';
    // Only one trailing separator is removed, so "C:\dir\" becomes "C:\dir".
    if (path_.size() > 1 && IsPathSeparator(path_.back()) && !driveRoot) path_.pop_back();
}

bool FileImpl::Exists() const {
    if (platform::GetFileAttributes(path_) != platform::kInvalidFileAttributes) return true;
    // Any other failure, such as access denied, throws rather than being reported as absent.
    if (IsAbsentError(platform::GetLastError())) return false;
    ThrowLastError(path_);
}

// Unlike ExistsAsFile, a missing path throws here instead of answering false.
bool FileImpl::IsFile() const {
    uint32_t attributes = platform::GetFileAttributes(path_);
    if (attributes == platform::kInvalidFileAttributes) ThrowLastError(path_);
    if (attributes & platform::kFileAttributeDirectory) return false;
    // Device names exist for the system but are not files.
    return !IsDevice();
}

bool FileImpl::ExistsAsFile() const {
    const uint32_t attributes = platform::GetFileAttributes(path_);
    if (attributes == platform::kInvalidFileAttributes) {
        if (IsAbsentError(platform::GetLastError())) return false;
        ThrowLastError(path_);
    }
    if (attributes & platform::kFileAttributeDirectory) return false;
    return !IsDevice();
}

bool FileImpl::IsDevice() const {
    // Any path in the "\\.\" device namespace counts as a device.
    if (path_.compare(0, 4, "\\\\.\\") == 0) return true;
    std::string upper = path_;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The whole path is compared, so "CON" is a device but "C:\x\CON" is not.
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    // Only one digit 1 to 9 is accepted: "COM1" and "LPT9" are devices, while "COM0" and "COM10"
    // are not.
    if (upper.size() == 4 && (upper.compare(0, 3, "LPT") == 0 || upper.compare(0, 3, "COM") == 0))
        return upper[3] >= '1' && upper[3] <= '9';
    return false;
}

// Returns false when a directory is already there and true when one was made; a failure to make
// one throws.
bool FileImpl::CreateDirectory() const {
    if (Exists()) {
        // Attributes are read again because Exists only says that something is there; if it
        // vanished in between, this throws.
        uint32_t attributes = platform::GetFileAttributes(path_);
        if (attributes == platform::kInvalidFileAttributes) ThrowLastError(path_);
        if (attributes & platform::kFileAttributeDirectory) return false;
    }
    // When a non-directory already stands at the path, creation is still attempted, and its error
    // decides the exception.
    if (platform::CreateDirectory(path_)) return true;
    ThrowLastError(path_);
}

// Each error number maps to the most specific class of the tree. Plain cases carry the path as
// message, and cases with a fixed text carry the path as the second text. Unlisted numbers fall to
// FileException.
void FileImpl::ThrowLastError(const std::string& path) {
    const uint32_t n = platform::GetLastError();
    const int code = static_cast<int>(n);
    switch (n) {
    case 2: case 3: case 15: case 53: case 1921: case 123: case 161: case 206: case 267:
        throw FileNotFoundException(path, code);
    case 5: throw FileAccessDeniedException(path, code);
    case 29: throw WriteFileException(path, code);
    case 30: throw ReadFileException(path, code);
    case 32: throw FileException("sharing violation", path, code);
    case 33: throw FileException("lock violation", path, code);
    case 38: throw ReadFileException("EOF reached", path, code);
    case 39: case 112: throw WriteFileException("disk is full", path, code);
    case 80: case 183: throw FileExistsException(path, code);
    case 82: throw CreateFileException(path, code);
    case 131: throw FileException("negative seek", path, code);
    case 145: throw FileException("directory not empty", path, code);
    case 6009: throw FileReadOnlyException(path, code);
    default: throw FileException(path, code);
    }
}

// With "/a/b" the directory form has Depth 2, so "/a/" is made first; with "/a" the depth is 1 and
// nothing above it is made.
void File::CreateParentDirectories() const {
    Path path(GetPath());
    path.MakeDirectory();
    if (path.Depth() > 1) {
        path.MakeParent();
        // This recursion ends at Depth 1 or at the first ancestor that exists, since
        // CreateDirectories returns early there.
        File(path).CreateDirectories();
    }
}

void File::CreateDirectories() const {
    // Something already at the path ends the call, even when it is a file rather than a folder.
    if (Exists()) return;
    CreateParentDirectories();
    Path path(GetPath());
    path.MakeDirectory();
    // Parents come first, so this single CreateDirectory finds its parent in place.
    File(path).CreateDirectory();
}

void File::CreateDirectoriesBelow(const Path& root) const {
    // NamesBelow lists the folders outermost first, so each one is made inside a parent that was
    // checked just before.
    const std::vector<std::string> names = NamesBelow(root, GetPath());
    if (names.empty()) {
        CreateDirectories();
        return;
    }
    // The root and everything above it go through the plain path, with no link check.
    File(root).CreateDirectories();
    for (const std::string& name : names) {
        const int err = platform::CreatePrivateFolder(platform::ToOsName(name));
        if (err == 0) continue;
        // The errno is turned into the thread's last error, so that ThrowLastError below reads the
        // matching code.
        const int code = static_cast<int>(platform::SetLastErrorFromErrno(err));
        if (platform::IsRefusedLink(err)) throw FileException(kRefusedLinkText, name, code);
        ThrowLastError(name);
    }
}

std::string File::FirstLinkBelow(const Path& root) const {
    // Names are checked outermost first, so the link nearest the root is reported.
    for (const std::string& name : NamesBelow(root, GetPath()))
        if (platform::IsSymbolicLink(platform::ToOsName(name))) return name;
    return "";
}

// --- directory walk ---------------------------------------------------------------------------

struct DirectoryIteratorImpl::Search {
    // The search handle is opened on the directory at construction; IsOpen tells whether that
    // worked.
    explicit Search(const std::string& directory) : handle(directory), directory(directory) {}
    // The next entry; entries whose names the code page cannot hold are reported and skipped.
    bool Next(std::string& name) {
        const bool found = handle.Next(name);
        // Refused names are drained after every step, so each is logged once and kept for
        // TakeRefusedNames even when found is false.
        for (std::string& refused : handle.TakeRefusedNames()) {
            VLOG_WARN << "[DirectoryIterator][" << directory << "][skipped, the name cannot be held in the code page ("
                      << platform::winerr::kInvalidName << "): " << platform::FromOsName(refused) << "]";
            refusedNames.push_back(std::move(refused));
        }
        return found;
    }
    platform::DirectorySearch handle;
    std::string directory;
    std::vector<std::string> refusedNames;
};

DirectoryIteratorImpl::DirectoryIteratorImpl(const std::string& directory) {
    const std::string text = Path(directory).ToString();
    // An empty path would give an empty search text, so the current folder "." is searched
    // instead.
    search_ = new Search(text.empty() ? std::string(".") : text);
    // When the search failed to open, current_ stays empty and the walk has no entries.
    if (!search_->handle.IsOpen()) return;
    if (search_->Next(current_)) {
        // Skipping here means the first Current is never "." or "..".
        if (current_ == "." || current_ == "..") Next();
    } else {
        current_.clear();
    }
}

DirectoryIteratorImpl::~DirectoryIteratorImpl() { delete search_; }

std::vector<std::string> DirectoryIteratorImpl::TakeRefusedNames() {
    std::vector<std::string> names;
    // The swap empties the kept list, so a second call returns only names refused since the first.
    if (search_) names.swap(search_->refusedNames);
    return names;
}

const std::string& DirectoryIteratorImpl::Next() {
    do {
        // At the end of the search current_ becomes empty, which is neither "." nor "..", so the
        // loop stops and the empty name signals the end.
        if (!search_->Next(current_)) current_.clear();
    } while (current_ == "." || current_ == "..");
    return current_;
}

DirectoryIterator::DirectoryIterator(const File& directory) : path_(directory.GetPath()) {
    impl_ = new DirectoryIteratorImpl(directory.GetPath());
    // Directory form makes a trailing name part of the folder, so each entry name can become the
    // file name.
    path_.MakeDirectory();
    path_.SetFileName(impl_->Current());
    file_ = path_;
}

DirectoryIterator::~DirectoryIterator() { delete impl_; }

bool DirectoryIterator::Next() {
    if (!impl_) return false;
    const std::string& name = impl_->Next();
    // At the end, path_ and file_ keep the last entry and false is returned.
    if (name.empty()) return false;
    path_.SetFileName(name);
    file_ = path_;
    return true;
}

}  // namespace velnor::common
