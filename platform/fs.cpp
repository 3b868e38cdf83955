#include "platform/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/last_error.h"

namespace platform {

uint32_t GetFileAttributes(const std::string& name) {
    struct stat st {};
    if (name.empty()) {
        SetLastError(winerr::kFileNotFound);
        return kInvalidFileAttributes;
    }
    if (::stat(ToOsName(name).c_str(), &st) != 0) {
        SetLastErrorFromErrno(errno);
        return kInvalidFileAttributes;
    }
    if (S_ISDIR(st.st_mode)) return kFileAttributeDirectory;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return kFileAttributeDevice;
    uint32_t attributes = kFileAttributeNormal;
    if (::access(ToOsName(name).c_str(), W_OK) != 0 && errno == EACCES) attributes = kFileAttributeReadOnly;
    return attributes;
}

bool CreateDirectory(const std::string& name) {
    if (::mkdir(ToOsName(name).c_str(), kPrivateFolderMode) == 0) return true;
    SetLastErrorFromErrno(errno);
    return false;
}

bool DeleteFile(const std::string& name) {
    if (::unlink(ToOsName(name).c_str()) == 0) return true;
    SetLastErrorFromErrno(errno);
    return false;
}

bool MoveFile(const std::string& from, const std::string& to) {
    const std::string osFrom = ToOsName(from), osTo = ToOsName(to);
    if (::renameat2(AT_FDCWD, osFrom.c_str(), AT_FDCWD, osTo.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    // File systems without RENAME_NOREPLACE: test, then rename.
    struct stat st {};
    if (::lstat(osTo.c_str(), &st) == 0) {
        SetLastError(winerr::kAlreadyExists);
        return false;
    }
    if (::rename(osFrom.c_str(), osTo.c_str()) == 0) return true;
    SetLastErrorFromErrno(errno);
    return false;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
    if (::rename(ToOsName(from).c_str(), ToOsName(to).c_str()) == 0) return true;
    SetLastErrorFromErrno(errno);
    return false;
}

namespace {

// The code points of a UTF-8 name; a byte that starts no valid sequence stands for itself.
std::u32string CodePoints(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        char32_t value = length == 1 ? c : length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
        if (length == 0 || i + length > text.size()) {
            out.push_back(c);
            ++i;
            continue;
        }
        bool valid = true;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            value = (value << 6) | (next & 0x3F);
        }
        if (!valid) {
            out.push_back(c);
            ++i;
            continue;
        }
        out.push_back(value);
        i += length;
    }
    return out;
}

// Upper case of the letters the code page holds, as the platform's file systems compare names.
char32_t UpperForListing(char32_t c) {
    if (c >= U'a' && c <= U'z') return c - U'a' + U'A';
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
    switch (c) {
    case 0xFF: return 0x178;   // ÿ
    case 0x153: return 0x152;  // œ
    case 0x161: return 0x160;  // š
    case 0x17E: return 0x17D;  // ž
    default: return c;
    }
}

int DotRank(std::string_view name) { return name == "." ? 0 : name == ".." ? 1 : 2; }

}  // namespace

bool ComesBeforeInListing(std::string_view a, std::string_view b) {
    const int rankA = DotRank(a), rankB = DotRank(b);
    if (rankA != rankB) return rankA < rankB;
    const std::u32string pointsA = CodePoints(a), pointsB = CodePoints(b);
    const size_t common = std::min(pointsA.size(), pointsB.size());
    for (size_t i = 0; i < common; ++i) {
        const char32_t upperA = UpperForListing(pointsA[i]), upperB = UpperForListing(pointsB[i]);
        if (upperA != upperB) return upperA < upperB;
    }
    if (pointsA.size() != pointsB.size()) return pointsA.size() < pointsB.size();
    // Names that differ only in case (possible here, not there) keep one fixed order.
    return a < b;
}

DirectorySearch::DirectorySearch(const std::string& directory) {
    dir_ = ::opendir(ToOsName(directory).c_str());
    if (!dir_) {
        SetLastErrorFromErrno(errno);
        return;
    }
    endError_ = winerr::kNoMoreItems;
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(static_cast<DIR*>(dir_));
        if (!entry) {
            // A read error ends the listing with what was read before it.
            if (errno != 0) {
                SetLastErrorFromErrno(errno, IoDirection::Read);
                endError_ = GetLastError();  // what SetLastErrorFromErrno set
            }
            break;
        }
        Entry found;
        found.osName = entry->d_name;
        found.held = FromOsName(found.osName, found.name);
        entries_.push_back(std::move(found));
    }
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return ComesBeforeInListing(a.osName, b.osName); });
}

DirectorySearch::~DirectorySearch() {
    if (dir_) ::closedir(static_cast<DIR*>(dir_));
}

bool DirectorySearch::Next(std::string& name) {
    if (!dir_) return false;
    while (next_ < entries_.size()) {
        Entry& entry = entries_[next_++];
        if (entry.held) {
            name = std::move(entry.name);
            return true;
        }
        refused_.push_back(std::move(entry.osName));
    }
    SetLastError(endError_);
    return false;
}

std::vector<std::string> DirectorySearch::TakeRefusedNames() {
    std::vector<std::string> names;
    names.swap(refused_);
    return names;
}

}  // namespace platform
