/*
 * Splits path text into an optional UNC node or drive letter, an absolute flag, directory parts
 * and a final name, and normalizes "." and ".." while parsing. Parse feeds each part to
 * PushDirectory. MakeDirectory moves the name into the parts, MakeParent climbs one level, and
 * ToDirectoryString rebuilds the text with the platform separator.
 */
#include "common/path.h"

#include <stdexcept>

#include "common/path_separator.h"

namespace velnor::common {

Path::Path(const std::string& text, bool isDirectory) { Assign(text, isDirectory); }

void Path::Assign(const std::string& text, bool isDirectory) {
    Parse(text);
    if (isDirectory) MakeDirectory();
}

void Path::Clear() {
    node_.clear();
    device_.clear();
    name_.clear();
    dirs_.clear();
    absolute_ = false;
}

// "C:\a\..\b\f.txt" parses to device "C", absolute, parts [b] and name "f.txt", which
// ToDirectoryString and the name rebuild as "C:/b/f.txt".
void Path::Parse(const std::string& text) {
    Clear();
    const size_t n = text.size();
    size_t pos = 0;
    if (n == 0) return;
    if (IsPathSeparator(text[0])) {
        absolute_ = true;
        ++pos;
    }
    // "//server/share/x" gives node "server", part "share" and name "x".
    if (absolute_ && pos < n && IsPathSeparator(text[pos])) {
        ++pos;
        while (pos < n && !IsPathSeparator(text[pos])) node_ += text[pos++];
        if (pos < n) ++pos;
    } else if (pos < n && pos + 1 < n && text[pos + 1] == ':') {
        const unsigned char d = static_cast<unsigned char>(text[pos]);
        const bool letter = (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z');
        // "/C:\x" and "1:\x" throw, because a drive must be a letter and must come first.
        if (absolute_ || !letter) throw std::runtime_error(text);
        absolute_ = true;
        device_ = std::string(1, text[pos]);
        pos += 2;
        // A drive must be followed by a separator, so "C:" and "C:x" throw.
        if (pos >= n || !IsPathSeparator(text[pos])) throw std::runtime_error(text);
        ++pos;
    }
    while (pos < n) {
        size_t end = pos;
        while (end < n && !IsPathSeparator(text[end])) ++end;
        std::string part = text.substr(pos, end - pos);
        // Text ending in a separator leaves the name empty: "a/b/" gives parts [a, b] and no name.
        if (end == n) {
            name_ = part;
            pos = n;
        } else {
            PushDirectory(part);
            pos = end + 1;
        }
    }
    // In "\\server\share" the share lands as the name; here it moves to the parts so that it
    // counts as a folder.
    if (!node_.empty() && dirs_.empty() && !name_.empty()) MakeDirectory();
}

void Path::PushDirectory(const std::string& dirName) {
    // Empty parts from doubled separators and "." are dropped.
    if (dirName.empty() || dirName == ".") return;
    // ".." removes the previous real part. At the top of an absolute path it is dropped ("/.."
    // stays "/"), and in a relative path with nothing to remove it is kept ("../..").
    if (dirName == "..") {
        if (!dirs_.empty() && dirs_.back() != "..")
            dirs_.pop_back();
        else if (!absolute_)
            dirs_.push_back(dirName);
        return;
    }
    dirs_.push_back(dirName);
}

void Path::MakeDirectory() {
    if (name_.empty()) return;
    PushDirectory(name_);
    name_.clear();
}

// A path with a name becomes its own folder; otherwise the last part goes. A relative path that is
// empty or ends in ".." gains another "..", and an absolute root stays as it is.
void Path::MakeParent() {
    if (!name_.empty()) {
        name_.clear();
        return;
    }
    if (!dirs_.empty()) {
        if (dirs_.back() == "..")
            dirs_.push_back("..");
        else
            dirs_.pop_back();
        return;
    }
    if (!absolute_) dirs_.push_back("..");
}

std::string Path::GetBaseName() const {
    // The last dot splits: "archive.tar.gz" gives base "archive.tar" and extension "gz", while
    // ".profile" gives an empty base.
    size_t dot = name_.rfind('.');
    return dot == std::string::npos ? name_ : name_.substr(0, dot);
}

std::string Path::GetExtension() const {
    size_t dot = name_.rfind('.');
    return dot == std::string::npos ? std::string() : name_.substr(dot + 1);
}

void Path::SetExtension(const std::string& ext) {
    std::string base = GetBaseName();
    // An empty extension removes the old one along with its dot.
    name_ = ext.empty() ? base : base + "." + ext;
}

std::string Path::ToDirectoryString() const {
    std::string text;
    // A node takes precedence over a device; a relative path with no parts gives "".
    if (!node_.empty()) {
        text += kPathSeparator;
        text += kPathSeparator;
        text += node_;
        text += kPathSeparator;
    } else if (!device_.empty()) {
        text += device_;
        text += ':';
        text += kPathSeparator;
    } else if (absolute_) {
        text += kPathSeparator;
    }
    for (const auto& dir : dirs_) {
        text += dir;
        text += kPathSeparator;
    }
    return text;
}

}  // namespace velnor::common
