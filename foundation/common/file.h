#pragma once
// File-system questions about one path, and the walk over one directory's entries.
#include <string>
#include <vector>

#include "common/path.h"

namespace velnor::common {

class FileImpl {
public:
    FileImpl() = default;
    explicit FileImpl(const std::string& path) { SetPath(path); }
    virtual ~FileImpl() = default;

    void SetPath(const std::string& path);
    const std::string& GetPath() const { return path_; }

    bool Exists() const;
    bool IsFile() const;
    bool IsDevice() const;
    // Exists() && IsFile() with one look at the path; throws as Exists() does.
    bool ExistsAsFile() const;
    bool CreateDirectory() const;

    // Throws the exception of the calling thread's last Windows error, with the path attached.
    [[noreturn]] static void ThrowLastError(const std::string& path);

private:
    std::string path_;
};

class File : public FileImpl {
public:
    File() = default;
    explicit File(const Path& path) : FileImpl(path.ToString()) {}
    explicit File(const std::string& path) : FileImpl(path) {}
    File(const File& other) : FileImpl(other.GetPath()) {}
    File& operator=(const File& other) {
        SetPath(other.GetPath());
        return *this;
    }
    File& operator=(const Path& path) {
        SetPath(path.ToString());
        return *this;
    }

    void CreateDirectories() const;
    // As CreateDirectories, but every name below `root` on the way down to this folder is the
    // system's own: made owner-only when missing, and a link at any of them (one planted by another
    // user, say) is refused with a FileException naming it instead of being followed. root itself and what lies above it are taken as they are. A folder
    // that is not below root is made as CreateDirectories makes it.
    void CreateDirectoriesBelow(const Path& root) const;
    // The first name below `root` on the way down to this folder at which a link stands, as a
    // path; "" when there is none, or when this folder is not below root. Missing names end the look.
    std::string FirstLinkBelow(const Path& root) const;

private:
    void CreateParentDirectories() const;
};

class DirectoryIteratorImpl {
public:
    explicit DirectoryIteratorImpl(const std::string& directory);
    virtual ~DirectoryIteratorImpl();
    DirectoryIteratorImpl(const DirectoryIteratorImpl&) = delete;
    DirectoryIteratorImpl& operator=(const DirectoryIteratorImpl&) = delete;

    const std::string& Current() const { return current_; }
    const std::string& Next();
    // The names (as the system spells them) passed over so far because the code page cannot
    // hold them; each is handed out once.
    std::vector<std::string> TakeRefusedNames();

private:
    struct Search;
    Search* search_ = nullptr;
    std::string current_;
};

class DirectoryIterator {
public:
    explicit DirectoryIterator(const File& directory);
    ~DirectoryIterator();
    DirectoryIterator(const DirectoryIterator&) = delete;
    DirectoryIterator& operator=(const DirectoryIterator&) = delete;

    bool Next();
    // See DirectoryIteratorImpl::TakeRefusedNames.
    std::vector<std::string> TakeRefusedNames() { return impl_ ? impl_->TakeRefusedNames() : std::vector<std::string>(); }
    const Path& GetPath() const { return path_; }
    const File& GetFile() const { return file_; }
    const std::string& Current() const { return path_.GetFileName(); }

private:
    Path path_;
    File file_;
    DirectoryIteratorImpl* impl_ = nullptr;
};

}  // namespace velnor::common
