#pragma once
// The nine views of the details page over the server's folders, without widgets: what each view
// lists, where a double click leads and which entry the delete button removes.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelvikui {

// Control ids of the details page.
namespace detailsid {
inline constexpr int kNotSent = 1000;
inline constexpr int kArchive = 1001;
inline constexpr int kRejected = 1002;
inline constexpr int kResponses = 1003;
inline constexpr int kResponseArchive = 1004;
inline constexpr int kLogs = 1005;
inline constexpr int kDelete = 1006;
inline constexpr int kInvoiceHeading = 1007;
inline constexpr int kResponseHeading = 1008;
inline constexpr int kLogHeading = 1009;
inline constexpr int kList = 1010;
}  // namespace detailsid

namespace view {
inline constexpr int kNone = -1;
inline constexpr int kInput = 0;
inline constexpr int kArchiveDays = 1;
inline constexpr int kArchiveDay = 2;
inline constexpr int kResponses = 3;
inline constexpr int kResponseDays = 4;
inline constexpr int kResponseDay = 5;
inline constexpr int kErrorDays = 6;
inline constexpr int kErrorDay = 7;
inline constexpr int kLogs = 8;
}  // namespace view

// directory + separator + name, the separator not doubled.
std::u16string JoinUiPath(const std::u16string& directory, const std::u16string& name);

// The entries of one directory in the order the directory search gives them ("." and ".." first,
// then sorted without regard to case), "." and ".." included; empty when it cannot be read.
// Never changes the current directory.
std::vector<std::u16string> DirectoryEntries(const std::u16string& directory);
bool IsDirectory(const std::u16string& path);

// The server's two folders, read at the moment they are needed; a failing read throws.
struct ServerFolders {
    std::function<std::u16string()> work;
    std::function<std::u16string()> input;
};

// What a double click asks for.
struct ViewerRequest {
    std::u16string file;  // empty: no file
    std::u16string log;   // empty: no log
};

class DetailsModel {
public:
    explicit DetailsModel(ServerFolders folders) : folders_(std::move(folders)) {}

    int View() const { return view_; }
    const std::u16string& Folder() const { return folder_; }
    const std::vector<std::u16string>& Lines() const { return lines_; }

    // A radio button (1000 to 1005): lists its view anew. A failing read lists nothing and
    // keeps what was there.
    void Choose(int radioId);
    // The double click on a row (-1: none). Lists another view, or gives what the viewer shows.
    std::optional<ViewerRequest> DoubleClick(int row);
    // The entry the delete button removes for a row, or none in the views without deletion.
    std::optional<std::u16string> DeletePath(int row) const;
    // A deleted entry's line goes; the others stay.
    void RemoveLine(int row);

private:
    void List(int view);
    std::u16string Base(int view) const;

    ServerFolders folders_;
    int view_ = view::kNone;
    std::u16string folder_;
    std::vector<std::u16string> lines_;
};

// The radio button's view.
int ViewOfRadio(int radioId);
// Names beginning with "." are left out of every list, except ".." in a day's folder.
// The files of a directory (no directories), as the dialog directory list shows them.
std::vector<std::u16string> ListFiles(const std::u16string& directory);
// The sub-directories of a directory, newest (last enumerated) first.
std::vector<std::u16string> ListDayFolders(const std::u16string& directory);
// Every entry of a day's folder, ".." (first) included, in enumeration order.
std::vector<std::u16string> ListDay(const std::u16string& directory);
// The session logs, each cut before its last ".", in reverse enumeration order.
std::vector<std::u16string> ListLogs(const std::u16string& directory);

}  // namespace zelvikui
