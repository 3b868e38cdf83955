#pragma once
// Stand-ins for the Win32 file-system calls the system uses (attributes, directories, searches,
// delete, move). Names are Windows-1252 inside the system and UTF-8 at the OS; failures set the
// thread's last error (platform/last_error.h).
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

inline constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFFu;
inline constexpr uint32_t kFileAttributeReadOnly = 0x01;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeNormal = 0x80;
inline constexpr uint32_t kFileAttributeDevice = 0x40;

// GetFileAttributesA: the attribute word, or kInvalidFileAttributes with the last error set.
uint32_t GetFileAttributes(const std::string& name);
// CreateDirectoryA with a descriptor that admits only the owner (mode 0700).
bool CreateDirectory(const std::string& name);
// DeleteFileA.
bool DeleteFile(const std::string& name);
// MoveFileA: fails when the target exists.
bool MoveFile(const std::string& from, const std::string& to);
// rename(): replaces the target when it exists (the runtime's rename differs from MoveFileA here
// only in that respect on this system).
bool RenameReplacing(const std::string& from, const std::string& to);

// FindFirstFileA/FindNextFileA/FindClose on all entries of one directory, "." and ".." included,
// in the order the system returns them.
class DirectorySearch {
public:
    explicit DirectorySearch(const std::string& directory);
    ~DirectorySearch();
    DirectorySearch(const DirectorySearch&) = delete;
    DirectorySearch& operator=(const DirectorySearch&) = delete;

    bool IsOpen() const { return dir_ != nullptr; }
    // The next entry name; false at the end (last error kNoMoreItems) or when not open. An entry
    // whose name the code page cannot hold (the invalid-name error) is skipped and kept for
    // TakeRefusedNames: under a '?' it would name another file.
    bool Next(std::string& name);
    // The names (as the system spells them) skipped since the last call.
    std::vector<std::string> TakeRefusedNames();

private:
    void* dir_ = nullptr;
    std::vector<std::string> refused_;
};

}  // namespace platform
