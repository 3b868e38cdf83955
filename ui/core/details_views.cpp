/*
 * Backs the details page's list without widgets. DetailsModel keeps the current view, the day
 * folder chosen in it and the listed lines. Choose maps a radio id to a view and lists it.
 * DoubleClick either steps between a days view and its day view, or returns what the viewer should
 * open. DeletePath and RemoveLine work on the row numbers of the last listing. Folder paths are
 * built afresh from ServerFolders at each use, so a failing read throws out of these calls.
 */
#include "ui/core/details_views.h"

#include <algorithm>

#include "common/path_separator.h"
#include "platform/fs.h"
#include "platform/mcom/bstr.h"

namespace zelvikui {

std::u16string JoinUiPath(const std::u16string& directory, const std::u16string& name) {
    if (directory.empty()) return name;
    const char16_t last = directory.back();
    if (last == u'/' || last == u'\\') return directory + name;
    return directory + static_cast<char16_t>(velnor::common::kPathSeparator) + name;
}

std::vector<std::u16string> DirectoryEntries(const std::u16string& directory) {
    std::vector<std::u16string> names;
    if (directory.empty()) return names;
    // The search works on ANSI names, so the directory goes through AnsiFromUtf16 and every found
    // name back through Utf16FromAnsi.
    platform::DirectorySearch search(mcom::AnsiFromUtf16(directory));
    if (!search.IsOpen()) return names;
    for (std::string name; search.Next(name);) names.push_back(mcom::Utf16FromAnsi(name));
    return names;
}

namespace {

uint32_t Attributes(const std::u16string& path) { return platform::GetFileAttributes(mcom::AnsiFromUtf16(path)); }

// Names beginning with "." are the server's own (its work files) and never listed; only ".."
// is, in a day's folder, as the way back.
bool IsHidden(const std::u16string& name) { return !name.empty() && name[0] == u'.'; }

}  // namespace

bool IsDirectory(const std::u16string& path) {
    const uint32_t attributes = Attributes(path);
    return attributes != platform::kInvalidFileAttributes && (attributes & platform::kFileAttributeDirectory) != 0;
}

std::vector<std::u16string> ListFiles(const std::u16string& directory) {
    std::vector<std::u16string> files;
    for (const std::u16string& name : DirectoryEntries(directory)) {
        if (IsHidden(name)) continue;
        // Attributes are read through the full path; an entry that vanished or cannot be queried
        // is skipped instead of listed.
        const uint32_t attributes = Attributes(JoinUiPath(directory, name));
        if (attributes == platform::kInvalidFileAttributes) continue;
        // Directories and devices are both left out, so only plain files remain.
        if (attributes & (platform::kFileAttributeDirectory | platform::kFileAttributeDevice)) continue;
        files.push_back(name);
    }
    return files;
}

std::vector<std::u16string> ListDayFolders(const std::u16string& directory) {
    std::vector<std::u16string> folders;
    for (const std::u16string& name : DirectoryEntries(directory))
        if (!IsHidden(name) && IsDirectory(JoinUiPath(directory, name))) folders.push_back(name);
    // Reversing the enumeration order puts the last-enumerated folder first: folders found as A,
    // B, C are shown C, B, A.
    std::reverse(folders.begin(), folders.end());
    return folders;
}

std::vector<std::u16string> ListDay(const std::u16string& directory) {
    std::vector<std::u16string> entries = DirectoryEntries(directory);
    // "." is removed here as well, since it begins with a dot; ".." is the one hidden name kept.
    std::erase_if(entries, [](const std::u16string& name) { return IsHidden(name) && name != u".."; });
    // A folder that cannot be read lists nothing at all, not even the way back.
    return entries;
}

std::vector<std::u16string> ListLogs(const std::u16string& directory) {
    std::vector<std::u16string> logs;
    for (const std::u16string& name : DirectoryEntries(directory)) {
        if (IsHidden(name)) continue;
        // rfind cuts at the last dot only, so "run.2.log" becomes "run.2" and a name without a dot
        // stays whole; DeletePath adds ".log" back.
        const size_t dot = name.rfind(u'.');
        logs.push_back(dot == std::u16string::npos ? name : name.substr(0, dot));
    }
    std::reverse(logs.begin(), logs.end());
    return logs;
}

// Ids without a view, such as the delete button or the headings, give kNone, which Choose ignores.
int ViewOfRadio(int radioId) {
    switch (radioId) {
    case detailsid::kNotSent: return view::kInput;
    case detailsid::kArchive: return view::kArchiveDays;
    case detailsid::kRejected: return view::kErrorDays;
    case detailsid::kResponses: return view::kResponses;
    case detailsid::kResponseArchive: return view::kResponseDays;
    case detailsid::kLogs: return view::kLogs;
    default: return view::kNone;
    }
}

// A day view shares its days view's base; callers add the day's own folder. Each call reads work()
// or input() again and so may throw.
std::u16string DetailsModel::Base(int v) const {
    switch (v) {
    case view::kInput: return folders_.input();
    case view::kArchiveDays:
    case view::kArchiveDay: return JoinUiPath(folders_.work(), u"archive");
    case view::kResponses: return JoinUiPath(folders_.work(), u"responses");
    case view::kResponseDays:
    case view::kResponseDay: return JoinUiPath(folders_.work(), u"responses-archive");
    case view::kErrorDays:
    case view::kErrorDay: return JoinUiPath(folders_.work(), u"err");
    case view::kLogs: return JoinUiPath(folders_.work(), u"logs");
    default: return {};
    }
}

void DetailsModel::List(int v) {
    // The folder is read first: when that fails nothing changes.
    const std::u16string base = Base(v);
    switch (v) {
    case view::kInput:
    case view::kResponses: lines_ = ListFiles(base); break;
    case view::kArchiveDays:
    case view::kResponseDays:
    case view::kErrorDays: lines_ = ListDayFolders(base); break;
    case view::kArchiveDay:
    case view::kResponseDay:
    // Day views need folder_ already set to the chosen day; DoubleClick sets it before calling.
    case view::kErrorDay: lines_ = ListDay(JoinUiPath(base, folder_)); break;
    case view::kLogs: lines_ = ListLogs(base); break;
    // An unknown view returns before anything is assigned, leaving view_ and lines_ as they were.
    default: return;
    }
    // view_ changes only after the listing succeeded, so a throw leaves the old view matching the
    // old lines.
    view_ = v;
}

void DetailsModel::Choose(int radioId) {
    const int v = ViewOfRadio(radioId);
    if (v != view::kNone) List(v);
}

std::optional<ViewerRequest> DetailsModel::DoubleClick(int row) {
    // Row -1 (no selection) and rows past the end give nothing.
    if (row < 0 || static_cast<size_t>(row) >= lines_.size()) return std::nullopt;
    // A copy, because List below replaces lines_ while this line is still needed.
    const std::u16string line = lines_[static_cast<size_t>(row)];
    // Any line starting with two dots counts as the way back, not only ".." itself.
    const bool back = line.size() >= 2 && line[0] == u'.' && line[1] == u'.';
    switch (view_) {
    case view::kInput: return ViewerRequest{JoinUiPath(folders_.input(), line), {}};
    case view::kResponses: return ViewerRequest{JoinUiPath(Base(view_), line), folder_};
    case view::kArchiveDays:
    case view::kResponseDays:
    case view::kErrorDays: {
        const std::u16string before = folder_;
        // folder_ is set before listing because List builds the day path from it; on a throw the
        // old value is restored. Days view v opens day view v + 1, e.g. kArchiveDays (1) opens
        // kArchiveDay (2).
        folder_ = line;
        try {
            List(view_ + 1);
        } catch (...) {
            folder_ = before;
            throw;
        }
        return std::nullopt;
    }
    case view::kArchiveDay:
    case view::kResponseDay:
    case view::kErrorDay:
        if (back) {
            // Goes back to the days view v - 1; folder_ keeps the day just left.
            List(view_ - 1);
            return std::nullopt;
        }
        return ViewerRequest{JoinUiPath(JoinUiPath(Base(view_), folder_), line), folder_};
    // A log view sends no file; the chosen log name is kept in folder_ and passed on as the log.
    case view::kLogs: folder_ = line; return ViewerRequest{{}, line};
    default: return std::nullopt;
    }
}

std::optional<std::u16string> DetailsModel::DeletePath(int row) const {
    if (row < 0 || static_cast<size_t>(row) >= lines_.size()) return std::nullopt;
    const std::u16string& line = lines_[static_cast<size_t>(row)];
    switch (view_) {
    case view::kInput:
    case view::kArchiveDays:
    // In a days view the whole day folder is the deleted entry; all three response views fall to
    // the default, so their rows cannot be deleted.
    case view::kErrorDays: return JoinUiPath(Base(view_), line);
    case view::kArchiveDay:
    case view::kErrorDay: return JoinUiPath(JoinUiPath(Base(view_), folder_), line);
    // Log lines were shown without their extension, so ".log" is appended: line "run" deletes the
    // logs folder's run.log.
    case view::kLogs: return JoinUiPath(Base(view_), line + u".log");
    default: return std::nullopt;
    }
}

void DetailsModel::RemoveLine(int row) {
    // Out-of-range rows are ignored, so a stale row number changes nothing.
    if (row >= 0 && static_cast<size_t>(row) < lines_.size()) lines_.erase(lines_.begin() + row);
}

}  // namespace zelvikui
