#pragma once
// Stand-in for a file opened for appending in text mode and shared for reading and writing:
// every write goes to the end of the file, LF written as CR LF.
#include <string>

namespace platform {

class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile() { Close(); }
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    bool Open(const std::string& name);  // creates the file when missing; sets the last error
    void Close();
    bool IsGood() const { return fd_ >= 0 && good_; }
    // Writes the text whole (LF as CR LF); false, and the stream no longer good, on failure.
    bool Write(const std::string& text);

private:
    int fd_ = -1;
    bool good_ = false;
};

}  // namespace platform
