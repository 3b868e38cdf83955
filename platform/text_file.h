#pragma once
// Stand-in for a file opened for appending in text mode and shared for reading and writing:
// every write goes to the end of the file, LF written as CR LF. The file is never opened through
// a link at its name (platform/file_io.h); a new one is its user's alone.
#include <cstdint>
#include <string>

namespace platform {

class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile() { Close(); }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Creates the file when missing, empties it when truncate; sets the last error.
    bool Open(const std::string& name, bool truncate = false);
    void Close();
    bool IsGood() const { return fd_ >= 0 && good_; }
    // errno of the last failed Open (ELOOP: a link at the name), 0 after a good one.
    int OpenError() const { return openError_; }
    // Writes the text whole (LF as CR LF); false, and the stream no longer good, on failure.
    bool Write(const std::string& text);
    // The size of the open file in bytes, -1 when none is open or it cannot be told.
    int64_t Size() const;
    // True while name still names the file held open (not removed, renamed or replaced).
    bool IsNamedBy(const std::string& name) const;

private:
    int fd_ = -1;
    bool good_ = false;
    int openError_ = 0;
};

}  // namespace platform
