#pragma once
// Reading the server's session log for the viewer: each record "time|level|class|origin|code|
// file|text" becomes one readable line, optionally only the records about one file.
#include <optional>
#include <string>
#include <vector>

namespace zelvikui {

// The longest line the server writes (without its line end); a longer one is shown cut to it.
inline constexpr size_t kMaxLogLineLength = 1023;

// The fixed word tables of the log list; "????" for a value without a word.
std::u16string OriginName(int origin);
std::u16string MsgClassName(int msgClass);
std::u16string LevelName(int level);

// One record of the session log: its readable line, or none when the line is skipped (fewer than
// seven fields, an empty field, a time that does not fit 64 bits or has no local time, another
// file than the filter). The rest of the line after the sixth separator is the text.
std::optional<std::u16string> FormatLogLine(const std::u16string& line, const std::u16string* fileFilter);

// The filter for a file path: the part after its last "\" or "/" (the whole path without one);
// none for an empty path.
std::optional<std::u16string> FileFilterOf(const std::u16string& filePath);

// The readable lines of a log file (a name of the system's code page), read once; a log that
// cannot be opened gives none.
std::vector<std::u16string> ReadSessionLog(const std::string& logPath, const std::u16string& filePath);

// The log of a session: workDirectory + "logs" + name + ".log".
std::u16string SessionLogPath(const std::u16string& workDirectory, const std::u16string& logName);

}  // namespace zelvikui
