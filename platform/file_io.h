#pragma once
// Whole-file reads and atomic replacement (temporary file beside the target, synced, renamed over
// it), shared by the stores that rewrite their files: a reader sees the old or the new file, and a
// failed write leaves the old one in place and no temporary behind. Names are OS names.
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

enum class FileIoStage { None, Open, Read, Write, Replace };

struct FileIoResult {
    int err = 0;  // errno of the failing call, 0 on success
    FileIoStage stage = FileIoStage::None;
    explicit operator bool() const { return err == 0; }
};

FileIoResult ReadWholeFile(const std::string& osName, std::string* bytes);
// newMode: permission bits of the file; with keepExistingMode an existing target keeps its own.
FileIoResult ReplaceFileAtomically(const std::string& osName, const std::string& bytes, mode_t newMode,
                                   bool keepExistingMode);

// rename() that never replaces an existing target (a hard link and an unlink where the file
// system has no RENAME_NOREPLACE); errno of the failure, 0 on success.
int RenameNoReplace(const std::string& osFrom, const std::string& osTo);
// Makes the folder's entries durable; "" is the current folder. Failures are ignored.
void SyncDirectory(const std::string& osDirectory);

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
