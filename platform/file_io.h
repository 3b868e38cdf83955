#pragma once
// The one way the system's files and folders reach the disk. Files the system makes are its
// user's alone (0600, folders 0700, whatever the umask), are never made or opened through a link
// at the last component, and are written whole and synced before they get their names; every sync
// is made here. Whole-file reads and atomic replacement (temporary file beside the target, synced,
// renamed over it): a reader sees the old or the new file, and a failed write leaves the old one in
// place and no temporary behind. Names are OS names.
#include <cerrno>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

enum class FileIoStage { None, Open, Read, Write, Replace };

struct FileIoResult {
    int err = 0;  // errno of the failing call, 0 on success
    FileIoStage stage = FileIoStage::None;
    explicit operator bool() const { return err == 0; }
};

// A function with write(2)'s contract; tests put faults in through it.
using WriteCall = ssize_t (*)(int fd, const void* data, size_t size);

// True when err is what a link at the last component gives where none may be followed.
inline bool IsRefusedLink(int err) { return err == ELOOP; }

// Reads a regular file whole. Opened without blocking, so a pipe under the name cannot hold the
// caller; anything but a regular file is refused (EISDIR for a folder, EINVAL for the rest).
FileIoResult ReadWholeFile(const std::string& osName, std::string* bytes);

// What ReplaceFileAtomically does with a target that is a symbolic link.
enum class LinkedTarget {
    ReplaceLink,  // the link itself is replaced by the new file
    WriteTarget,  // the file the link names is replaced; the link stays
};
// newMode: permission bits of a new file; with keepExistingMode an existing target keeps its own.
FileIoResult ReplaceFileAtomically(const std::string& osName, const std::string& bytes, mode_t newMode,
                                   bool keepExistingMode, LinkedTarget linked = LinkedTarget::ReplaceLink);

// Creates osName exclusively (0600, never through a link), writes the bytes whole and syncs them;
// on failure the file is removed again. write defaults to write(2).
FileIoResult WriteNewFile(const std::string& osName, const std::string& bytes, WriteCall write = nullptr);
// Gives a file written by WriteNewFile its name without replacing anything, and makes the new
// name durable; errno of the failure (EEXIST: the name is taken), 0 on success.
int PublishNewFile(const std::string& osFrom, const std::string& osTo);

// Opens a log for appending: an existing regular file, or a new one made exclusively (0600); a
// link at the last component is refused (ELOOP), as is anything but a regular file (EINVAL).
// The descriptor, or -1 with errno set.
int OpenAppendFile(const std::string& osName);
// Appends bytes whole and syncs their data; errno of the failure, 0 on success.
int AppendDurably(int fd, const std::string& bytes, WriteCall write = nullptr);

// mkdir with mode 0700. An existing folder is accepted as it is (*created false); a link at the
// name is refused (ELOOP), so is any other file (ENOTDIR). errno of the failure, 0 on success.
int CreatePrivateFolder(const std::string& osName, bool* created = nullptr);

// True when a symbolic link stands at the name itself (its target is not looked at).
bool IsSymbolicLink(const std::string& osName);

// rename() that never replaces an existing target (a hard link and an unlink where the file
// system has no RENAME_NOREPLACE); errno of the failure, 0 on success.
int RenameNoReplace(const std::string& osFrom, const std::string& osTo);
// Makes the folder's entries durable; "" is the current folder. Failures are ignored.
void SyncDirectory(const std::string& osDirectory);
// The folder part of an OS name ("" for a bare name).
std::string FolderOf(const std::string& osName);

// Folders whose entries a series of renames changed, each synced once when the series ends: a
// rename is atomic, only its durability waits. A sync that must come before a later step (a new
// file's name before its input is deleted) is not batched. Used by one thread.
class DirectorySyncBatch {
public:
    DirectorySyncBatch() = default;
    ~DirectorySyncBatch();
    DirectorySyncBatch(const DirectorySyncBatch&) = delete;
    DirectorySyncBatch& operator=(const DirectorySyncBatch&) = delete;

    void Add(const std::string& osDirectory);
    // Syncs every folder added since the last call, once each.
    void SyncAll();

private:
    std::vector<std::string> pending_;
};

// Sees every folder sync (tests); an empty function ends it.
void SetDirectorySyncObserverForTesting(std::function<void(const std::string& osDirectory)> observer);

}  // namespace platform
