/*
 * Builds the hidden names used by interrupted moves and parked uploads, and recovers moves that an
 * earlier run left unfinished. Every name is made of the ".zelvik-" prefix followed by a tag or a
 * kind marker. RecoverInterruptedMoves scans the source for ".moving." entries and looks for each
 * one's part, first in the part folders and then in the subfolders of the dated roots. Depending
 * on what it finds, it removes the hidden input, renames it back, or leaves it for a later run.
 * Afterwards it deletes orphan parts in the owned folders, sparing those of moves it could not
 * undo. Folders are read with opendir and readdir, and names are converted through the code-page
 * helpers.
 */
#include "interrupted_moves.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.h"
#include "platform/codepage.h"
#include "platform/file_io.h"
#include "step_work_object.h"

namespace velnor::zelvik {

using common::Path;

namespace {

constexpr char kHiddenPrefix[] = ".zelvik-";
constexpr char kPartSuffix[] = ".part";
constexpr char kMovingMark[] = ".moving.";

bool StartsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The names of folder's entries (in the program's code page); names outside it are left out.
std::vector<std::string> EntryNames(const Path& folder) {
    std::vector<std::string> names;
    const std::string osFolder = platform::ToOsName(folder.ToDirectoryString());
    if (osFolder.empty()) return names;  // no folder set
    DIR* directory = ::opendir(osFolder.c_str());
    if (!directory) return names;
    while (const dirent* entry = ::readdir(directory)) {
        std::string name;
        // Only names beginning with '.' are kept, because every name looked for starts with the
        // hidden prefix; "." and ".." pass this test but match no prefix. The sort below gives
        // recovery a fixed order.
        if (entry->d_name[0] == '.' && platform::FromOsName(entry->d_name, name)) names.push_back(name);
    }
    ::closedir(directory);
    std::sort(names.begin(), names.end());
    return names;
}

std::string OsPath(const Path& folder, const std::string& name) {
    Path path = folder;
    path.SetFileName(name);
    return platform::ToOsName(path.ToString());
}

enum class Presence { kAbsent, kPresent, kUnknown };

Presence PresenceOf(const std::string& osName) {
    struct stat st {};
    // lstat counts a dangling link as present. Any error other than ENOENT or ENOTDIR (a
    // permission error, for example) means presence cannot be told, which makes the search
    // incomplete.
    if (::lstat(osName.c_str(), &st) == 0) return Presence::kPresent;
    return errno == ENOENT || errno == ENOTDIR ? Presence::kAbsent : Presence::kUnknown;
}

// The folders directly below each root (hidden ones left out); false when a root that exists
// cannot be listed.
bool SubfoldersOf(const std::vector<Path>& roots, std::vector<Path>& folders) {
    bool complete = true;
    for (const Path& root : roots) {
        const std::string osRoot = platform::ToOsName(root.ToDirectoryString());
        if (osRoot.empty()) continue;
        DIR* directory = ::opendir(osRoot.c_str());
        if (!directory) {
            // A root that does not exist is not a failure; only a root that exists but cannot be
            // opened marks the list incomplete.
            if (errno != ENOENT && errno != ENOTDIR) complete = false;
            continue;
        }
        while (const dirent* entry = ::readdir(directory)) {
            std::string name;
            if (entry->d_name[0] == '.') continue;
            if (!platform::FromOsName(entry->d_name, name)) continue;  // no folder the steps write
            struct stat st {};
            const std::string osFolder = osRoot + entry->d_name;
            // lstat with S_ISDIR means a symbolic link to a folder is not descended into.
            if (::lstat(osFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // no link is entered
            Path folder = root;
            folder.MakeDirectory();
            folder.PushDirectory(name);
            folders.push_back(folder);
        }
        ::closedir(directory);
    }
    return complete;
}

// The tag of a part's name, "" when it is none.
std::string TagOfPart(const std::string& name) {
    if (!StartsWith(name, kHiddenPrefix) || !EndsWith(name, kPartSuffix)) return "";
    // Each sizeof minus 1 is the literal's length without its terminating zero. Example:
    // ".zelvik-abc.part" gives substr(8, 16 - 8 - 5) = "abc".
    const std::string tag = name.substr(sizeof kHiddenPrefix - 1, name.size() - (sizeof kHiddenPrefix - 1) - (sizeof kPartSuffix - 1));
    // A tag containing '.' is rejected, so a moving or parked name that happens to end in ".part"
    // is not taken for a part.
    return tag.find('.') == std::string::npos ? tag : std::string();
}

}  // namespace

bool IsReservedFileName(const std::string& name) { return StartsWith(name, kHiddenPrefix); }

std::string NewMoveTag() {
    // Computed once per process: the pid and the realtime clock in nanoseconds, both in hex. The
    // atomic counter gives each call on any thread its own number, starting at 1.
    static const std::string process = [] {
        timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        char text[64];
        std::snprintf(text, sizeof text, "%x-%llx", static_cast<unsigned>(::getpid()),
                      static_cast<unsigned long long>(now.tv_sec) * 1000000000ull + static_cast<unsigned long long>(now.tv_nsec));
        return std::string(text);
    }();
    static std::atomic<unsigned> counter{0};
    return process + "-" + std::to_string(++counter);
}

std::string PartFileName(const std::string& tag) { return kHiddenPrefix + tag + kPartSuffix; }

std::string MovingFileName(const std::string& tag, const std::string& name) {
    return kHiddenPrefix + tag + kMovingMark + name;
}

std::string SendingFileName(const std::string& name) { return kSendingPrefix + name; }

std::string NameOfSendingFile(const std::string& fileName) {
    if (!StartsWith(fileName, kSendingPrefix)) return "";
    // Example: ".zelvik-sending.a.xml" gives "a.xml". A name equal to the bare prefix gives "",
    // the same result as a name that does not match.
    return fileName.substr(sizeof kSendingPrefix - 1);
}

std::string UnrecordedFileName(const std::string& name) { return kUnrecordedPrefix + name; }

std::string NameOfUnrecordedFile(const std::string& fileName) {
    if (!StartsWith(fileName, kUnrecordedPrefix)) return "";
    return fileName.substr(sizeof kUnrecordedPrefix - 1);
}

bool FitsParkedNames(const std::string& name) {
    // The length is measured in bytes of the name as the system spells it, against the limit for
    // one directory entry, and both parked forms must fit.
    for (const std::string& hidden : {SendingFileName(name), UnrecordedFileName(name)})
        if (platform::ToOsName(hidden).size() > NAME_MAX) return false;
    return true;
}

int RecoverInterruptedMoves(const Path& source, const std::vector<Path>& partFolders, const std::vector<Path>& ownedFolders,
                            const std::vector<Path>& datedRoots) {
    int restored = 0;
    std::set<std::string> liveTags;
    // The dated folders are listed only when a cut-off move is found.
    bool datedListed = false, datedComplete = true;
    std::vector<Path> datedFolders;
    for (const std::string& name : EntryNames(source)) {
        if (!StartsWith(name, kHiddenPrefix)) continue;
        // The search for ".moving." starts after the prefix. Example: ".zelvik-t1.moving.a.xml"
        // gives the tag "t1" and the original "a.xml"; a parked original keeps its prefix, so
        // restoring it parks it again.
        const size_t mark = name.find(kMovingMark, sizeof kHiddenPrefix - 1);
        if (mark == std::string::npos) continue;
        const std::string tag = name.substr(sizeof kHiddenPrefix - 1, mark - (sizeof kHiddenPrefix - 1));
        const std::string original = name.substr(mark + sizeof kMovingMark - 1);
        if (tag.empty() || original.empty()) continue;
        const std::string osHidden = OsPath(source, name);

        std::string osPart;
        bool searchComplete = true;
        // Stops at the first part found. An undeterminable folder marks the search incomplete, but
        // the remaining folders are still checked.
        auto lookIn = [&](const std::vector<Path>& folders) {
            for (const Path& folder : folders) {
                if (!osPart.empty()) return;
                if (folder.ToDirectoryString().empty()) continue;
                const std::string candidate = OsPath(folder, PartFileName(tag));
                const Presence presence = PresenceOf(candidate);
                if (presence == Presence::kPresent) osPart = candidate;
                if (presence == Presence::kUnknown) searchComplete = false;
            }
        };
        lookIn(partFolders);
        if (osPart.empty() && !datedRoots.empty()) {
            // A move into a dated folder may have been cut off on an earlier day.
            if (!datedListed) {
                datedComplete = SubfoldersOf(datedRoots, datedFolders);
                datedListed = true;
            }
            if (!datedComplete) searchComplete = false;
            lookIn(datedFolders);
        }
        if (osPart.empty() && !searchComplete) {
            // Its part may lie where it could not be looked for: the input stays hidden for now.
            VLOG_ERROR << "[RecoverInterruptedMoves][" << original << "][left for a later run, a folder could not be searched]";
            continue;
        }
        if (osPart.empty()) {
            // The new file had its name: the move was complete but for the old file's removal.
            if (::unlink(osHidden.c_str()) == 0) {
                VLOG_INFO << "[RecoverInterruptedMoves][" << original << "][finished a move cut off by an earlier run]";
            } else {
                VLOG_ERROR << "[RecoverInterruptedMoves][" << original << "][cannot remove " << name << ", errno " << errno << "]";
            }
            continue;
        }
        // The new file never got its name: the input comes back and the move runs again.
        Path wanted = source;
        wanted.SetFileName(original);
        // err starts at EEXIST only so the loop runs. A name taken between MakeUniquePath and the
        // rename gives EEXIST again and another try, up to 100 tries. A MakeUniquePath error
        // leaves err at EEXIST and ends in the failure branch.
        int err = EEXIST;
        for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
            uint32_t error = 0;
            const Path unique = MakeUniquePath(wanted, &error);
            if (error != 0) break;
            err = platform::RenameNoReplace(osHidden, platform::ToOsName(unique.ToString()));
            if (err == 0 && unique.GetFileName() != original)
                VLOG_WARN << "[RecoverInterruptedMoves][" << original << "][given back as " << unique.GetFileName() << "]";
        }
        if (err != 0) {
            VLOG_ERROR << "[RecoverInterruptedMoves][" << original << "][cannot give back " << name << ", errno " << err << "]";
            liveTags.insert(tag);  // its part stays for a later attempt
            continue;
        }
        ::unlink(osPart.c_str());
        ++restored;
        VLOG_WARN << "[RecoverInterruptedMoves][" << original << "][undid a move cut off by an earlier run]";
    }
    // Syncs the source folder so that the names given back persist.
    if (restored) platform::SyncDirectory(platform::ToOsName(source.ToDirectoryString()));

    // This runs after the loop so that liveTags holds every move that could not be undone. Those
    // moves' parts survive for a later attempt.
    for (const Path& folder : ownedFolders) {
        for (const std::string& name : EntryNames(folder)) {
            const std::string tag = TagOfPart(name);
            if (tag.empty() || liveTags.count(tag)) continue;
            if (::unlink(OsPath(folder, name).c_str()) == 0)
                VLOG_INFO << "[RecoverInterruptedMoves][removed " << name << ", left by a write cut off by an earlier run]";
        }
    }
    return restored;
}

std::vector<std::string> ListParkedUploads(const Path& folder) {
    std::vector<std::string> found;
    // EntryNames has already sorted the names, so the list keeps that order.
    for (const std::string& name : EntryNames(folder))
        if (!NameOfSendingFile(name).empty() || !NameOfUnrecordedFile(name).empty()) found.push_back(name);
    return found;
}

}  // namespace velnor::zelvik
