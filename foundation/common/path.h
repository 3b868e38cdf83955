#pragma once
// A path held as node, device, directory parts and name. Parses both separators and the drive and
// UNC forms; composes with the platform separator.
#include <string>
#include <vector>

namespace velnor::common {

class Path {
public:
    Path() = default;
    Path(const std::string& text, bool isDirectory = false);

    void Assign(const std::string& text, bool isDirectory = false);
    // Throws std::runtime_error carrying the text when the drive part is malformed.
    void Parse(const std::string& text);
    void Clear();

    void PushDirectory(const std::string& dirName);
    void MakeDirectory();
    void MakeParent();
    int Depth() const { return static_cast<int>(dirs_.size()); }

    const std::string& GetFileName() const { return name_; }
    void SetFileName(const std::string& name) { name_ = name; }
    std::string GetBaseName() const;
    std::string GetExtension() const;
    void SetExtension(const std::string& ext);

    std::string ToDirectoryString() const;
    std::string BuildString() const { return ToDirectoryString() + name_; }
    std::string ToString() const { return BuildString(); }

    const std::string& GetNode() const { return node_; }
    const std::string& GetDevice() const { return device_; }
    const std::vector<std::string>& GetDirectories() const { return dirs_; }
    bool IsAbsolute() const { return absolute_; }

private:
    std::string node_;
    std::string device_;
    std::string name_;
    std::vector<std::string> dirs_;
    bool absolute_ = false;
};

}  // namespace velnor::common
