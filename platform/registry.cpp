/*
 * Emulates Win32 registry keys on hives kept as text files. Each operation loads the hive file
 * afresh into a tree of Key nodes. Changes go through ModifyHive, which takes an exclusive flock
 * on a lock file, reloads the hive, applies the change and saves only when something changed; a
 * handle therefore holds no data, only a hive, a path and access rights. The classes root is a
 * view over Software\Classes in the user and machine hives: the user's copy of a key wins, and new
 * keys go beside their deepest existing ancestor. Names of keys and values compare after ASCII
 * upper-casing.
 */
#include "platform/registry.h"

#include "platform/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "platform/last_error.h"

namespace platform {

namespace {

// Classes has no file of its own; each use resolves it to User or Machine.
enum class Hive { Machine, User, Classes };

// Write rights that opening a key asks for.
constexpr uint32_t kWriteRights = regaccess::kSetValue | regaccess::kCreateSubKey | regaccess::kDelete |
                                  0x40000 /* WRITE_DAC */ | 0x80000 /* WRITE_OWNER */;

// Only a to z change, so bytes above 0x7F compare exactly.
std::string Fold(const std::string& name) {
    std::string folded = name;
    for (char& c : folded)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return folded;
}

struct Value {
    std::string name;
    uint32_t type = regtype::kNone;
    std::string data;
};

struct Key {
    std::string name;
    std::vector<Value> values;                         // in the order they were first written
    std::map<std::string, std::unique_ptr<Key>> subkeys;  // by folded name

    // AddChild keeps the first spelling: adding "FOO" where "Foo" exists returns the existing key,
    // still named "Foo".
    Key* Child(const std::string& childName) const {
        auto it = subkeys.find(Fold(childName));
        return it == subkeys.end() ? nullptr : it->second.get();
    }
    Key* AddChild(const std::string& childName) {
        auto& slot = subkeys[Fold(childName)];
        if (!slot) {
            slot = std::make_unique<Key>();
            slot->name = childName;
        }
        return slot.get();
    }
    Value* FindValue(const std::string& valueName) {
        const std::string folded = Fold(valueName);
        for (Value& v : values)
            if (Fold(v.name) == folded) return &v;
        return nullptr;
    }
};

using KeyPath = std::vector<std::string>;

// An empty path gives the root; the first missing part gives null.
Key* Walk(Key& root, const KeyPath& path) {
    Key* key = &root;
    for (const std::string& part : path) {
        key = key->Child(part);
        if (!key) return nullptr;
    }
    return key;
}

// ---- where the hives live ----

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The environment override puts both hives in one folder under different file names; the user
// folder uses XDG_CONFIG_HOME only when it is absolute, else HOME/.config, and is empty without
// HOME.
std::string HiveFolder(Hive hive) {
    std::string overridden = Environment("VELNOR_REGISTRY_DIR");
    if (!overridden.empty()) return overridden;
    if (hive == Hive::Machine) return "/var/lib/velnor/registry";
    std::string config = Environment("XDG_CONFIG_HOME");
    if (config.empty() || config[0] != '/') {
        const std::string home = Environment("HOME");
        if (home.empty()) return {};
        config = home + "/.config";
    }
    return config + "/velnor/registry";
}

std::string HiveFile(Hive hive) {
    return HiveFolder(hive) + (hive == Hive::Machine ? "/machine.hive" : "/user.hive");
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool HiveWritable(Hive hive) {
    const std::string folder = HiveFolder(hive);
    if (folder.empty()) return false;
    // A machine.readonly marker makes the machine hive read-only whatever the file permissions.
    if (hive == Hive::Machine && Exists(folder + "/machine.readonly")) return false;
    const std::string file = HiveFile(hive);
    // The folder must be writable too, because the lock file is created there.
    if (Exists(file)) return ::access(file.c_str(), W_OK) == 0 && ::access(folder.c_str(), W_OK) == 0;
    // The nearest folder that exists must let us create the rest.
    std::string probe = folder;
    // Walks up to the nearest existing folder: for /home/u/.config/x/registry with only /home/u
    // present, /home/u is tested; a relative path with no slash falls back to ".".
    while (!Exists(probe)) {
        const size_t slash = probe.find_last_of('/');
        if (slash == std::string::npos) {
            probe = ".";
            break;
        }
        if (slash == 0) {
            probe = "/";
            break;
        }
        probe.resize(slash);
    }
    return ::access(probe.c_str(), W_OK) == 0;
}

// Creates each prefix in turn, and existing ones are accepted: "/a/b" skips the empty part before
// the first '/', then makes "/a" and "/a/b".
bool MakeFolders(const std::string& folder, mode_t mode) {
    std::string partial;
    size_t start = 0;
    while (start <= folder.size()) {
        size_t slash = folder.find('/', start);
        if (slash == std::string::npos) slash = folder.size();
        partial = folder.substr(0, slash);
        if (!partial.empty() && ::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
        start = slash + 1;
    }
    return true;
}

// ---- hive files ----
// Text lines: a header, then "K <path>" for every key (depth first) followed by its values as
// "V <type> <hex data or -> <name>". Names are percent-escaped; path parts are joined with '\'.
// No tree is ever deeper than kMaxKeyDepth, so the functions that walk it recursively (writing
// the file, and freeing a tree or a deleted branch) stay far from the end of the stack.

constexpr const char* kHeader = "VELNOR-REGISTRY 1";

// Spaces, control bytes, non-ASCII bytes, '%' and '\' become %XX, so a name never holds the space,
// newline or '\' that the line format uses as separators; "a b\c" becomes "a%20b%5Cc".
std::string Escape(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || c == '%' || c == '\\') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Each '%' needs two hex digits of either case, so "%4" at the end fails.
bool Unescape(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// Empty data is written as "-", which FromHex reads back as empty.
std::string ToHex(const std::string& bytes) {
    static const char* hex = "0123456789abcdef";
    if (bytes.empty()) return "-";
    std::string out;
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

bool FromHex(const std::string& text, std::string& out) {
    out.clear();
    if (text == "-") return true;
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// Children come out in folded-name order, since that is the map's order; root, Software and
// Software\Classes give "K ", "K Software" and "K Software\Classes".
void SerializeKey(const Key& key, const std::string& path, std::string& out) {
    out += "K " + path + "\n";
    for (const Value& v : key.values)
        out += "V " + std::to_string(v.type) + " " + ToHex(v.data) + " " + Escape(v.name) + "\n";
    for (const auto& [folded, child] : key.subkeys)
        SerializeKey(*child, path.empty() ? Escape(child->name) : path + "\\" + Escape(child->name), out);
}

std::string Serialize(const Key& root) {
    std::string out = std::string(kHeader) + "\n";
    SerializeKey(root, "", out);
    return out;
}

// The first line must be the header, and each V line belongs to the latest K line; a V line before
// any K line is rejected. AddChild creates missing parents, so repeated or out-of-order K lines
// merge into one tree.
bool Parse(const std::string& text, Key& root) {
    size_t start = 0;
    bool header = false;
    Key* current = nullptr;
    // Where each value of a key sits, by folded name: a later line of the same name replaces it.
    std::unordered_map<Key*, std::unordered_map<std::string, size_t>> positions;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) return false;  // a complete file ends in a newline
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!header) {
            if (line != kHeader) return false;
            header = true;
            continue;
        }
        if (line.rfind("K ", 0) == 0) {
            current = &root;
            const std::string path = line.substr(2);
            size_t from = 0;
            size_t depth = 0;
            // An empty path ("K " alone) names the root; an empty part, as in "a\\b", is rejected.
            while (!path.empty() && from <= path.size()) {
                size_t sep = path.find('\\', from);
                if (sep == std::string::npos) sep = path.size();
                std::string part;
                if (!Unescape(path.substr(from, sep - from), part) || part.empty()) return false;
                if (++depth > kMaxKeyDepth) return false;
                current = current->AddChild(part);
                from = sep + 1;
            }
        } else if (line.rfind("V ", 0) == 0 && current) {
            const size_t typeEnd = line.find(' ', 2);
            if (typeEnd == std::string::npos) return false;
            const size_t dataEnd = line.find(' ', typeEnd + 1);
            if (dataEnd == std::string::npos) return false;
            Value v;
            char* stop = nullptr;
            const std::string typeText = line.substr(2, typeEnd - 2);
            v.type = static_cast<uint32_t>(std::strtoul(typeText.c_str(), &stop, 10));
            // The type is decimal; an empty field or trailing characters reject the file.
            if (typeText.empty() || *stop) return false;
            if (!FromHex(line.substr(typeEnd + 1, dataEnd - typeEnd - 1), v.data)) return false;
            if (!Unescape(line.substr(dataEnd + 1), v.name)) return false;
            // A repeated name overwrites the earlier value in place, so the value keeps its first
            // position, as RegistrySetValue does.
            auto [at, added] = positions[current].try_emplace(Fold(v.name), current->values.size());
            if (added)
                current->values.push_back(std::move(v));
            else
                current->values[at->second] = std::move(v);
        } else {
            return false;
        }
    }
    // An empty file counts as an empty hive.
    return header || text.empty();
}

// Reads a hive; a missing file is an empty hive.
uint32_t LoadHive(Hive hive, Key& root) {
    // The tree is reset first, so the caller never sees content from an earlier load.
    root = Key();
    std::string bytes;
    const FileIoResult read = ReadWholeFile(HiveFile(hive), &bytes);
    if (!read) {
        // A missing file or missing folder is an empty hive, not an error.
        if (read.stage == FileIoStage::Open && (read.err == ENOENT || read.err == ENOTDIR)) return winerr::kSuccess;
        return WinErrorFromErrno(read.err, read.stage == FileIoStage::Read ? IoDirection::Read : IoDirection::None);
    }
    return Parse(bytes, root) ? winerr::kSuccess : regerr::kBadDatabase;
}

uint32_t SaveHive(Hive hive, const Key& root) {
    // The user's hive is private to the owner; the machine's is readable by all.
    const mode_t mode = hive == Hive::Machine ? 0644 : 0600;
    const FileIoResult written = ReplaceFileAtomically(HiveFile(hive), Serialize(root), mode, false);
    return written ? winerr::kSuccess : WinErrorFromErrno(written.err, IoDirection::Write);
}

// Runs change on the current content of the hive under its exclusive lock and writes the result
// when change succeeded and reports a modification.
uint32_t ModifyHive(Hive hive, const std::function<uint32_t(Key& root, bool& modified)>& change) {
    if (!HiveWritable(hive)) return winerr::kAccessDenied;
    const std::string folder = HiveFolder(hive);
    if (!MakeFolders(folder, hive == Hive::Machine ? 0755 : 0700)) return WinErrorFromErrno(errno);
    // The lock is taken on a separate file, so it is unaffected by the hive file being rewritten.
    const std::string lockName = HiveFile(hive) + ".lock";
    const int lock = ::open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return WinErrorFromErrno(errno);
    while (::flock(lock, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const uint32_t err = WinErrorFromErrno(errno);
            ::close(lock);
            return err;
        }
    }
    // The hive is reloaded under the lock, so changes saved by another writer since any earlier
    // read are kept.
    Key root;
    uint32_t err = LoadHive(hive, root);
    bool modified = false;
    if (err == winerr::kSuccess) err = change(root, modified);
    if (err == winerr::kSuccess && modified) err = SaveHive(hive, root);
    ::flock(lock, LOCK_UN);
    ::close(lock);
    return err;
}

const KeyPath kClassesPath = {"Software", "Classes"};

KeyPath Concat(const KeyPath& a, const KeyPath& b) {
    KeyPath path = a;
    path.insert(path.end(), b.begin(), b.end());
    return path;
}

}  // namespace

// A handle: a hive, the path of the key inside it (inside the classes for the classes root) and
// the access it was opened with.
struct RegistryKeyObject {
    Hive hive;
    KeyPath path;
    uint32_t access;
    bool predefined;
};

namespace {

// The predefined roots are static, have empty paths and are never freed by RegistryCloseKey.
RegistryKeyObject gClassesRoot{Hive::Classes, {}, regaccess::kAllAccess, true};
RegistryKeyObject gCurrentUser{Hive::User, {}, regaccess::kAllAccess, true};
RegistryKeyObject gLocalMachine{Hive::Machine, {}, regaccess::kAllAccess, true};

// The real hive and full path of a classes key: the user's when the user has the key, else the
// machine's.
struct Location {
    Hive hive;
    KeyPath path;
};

// error is always set to success; a user hive that fails to load counts as lacking the key, and
// the machine is chosen even when it lacks the key too.
Location Resolve(Hive hive, const KeyPath& path, uint32_t* error) {
    *error = winerr::kSuccess;
    if (hive != Hive::Classes) return {hive, path};
    Key user;
    const uint32_t err = LoadHive(Hive::User, user);
    if (err == winerr::kSuccess && Walk(user, Concat(kClassesPath, path))) return {Hive::User, Concat(kClassesPath, path)};
    return {Hive::Machine, Concat(kClassesPath, path)};
}

// "a\\b" into its parts; a trailing '\\' is allowed, a leading one or an empty part is not.
bool SplitSubKey(const std::string& subKey, KeyPath& parts) {
    parts.clear();
    if (subKey.empty()) return true;
    if (subKey[0] == '\\') return false;
    std::string text = subKey;
    if (text.back() == '\\') text.pop_back();
    size_t start = 0;
    for (;;) {
        const size_t sep = text.find('\\', start);
        std::string part = text.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        if (part.empty()) return false;
        parts.push_back(part);
        if (sep == std::string::npos) return true;
        start = sep + 1;
    }
}

// Where a new classes key is written: beside its deepest existing ancestor, and in the machine's
// classes when it has none.
Hive ClassesHiveForNewKey(const KeyPath& path) {
    Key user, machine;
    const bool userRead = LoadHive(Hive::User, user) == winerr::kSuccess;
    const bool machineRead = LoadHive(Hive::Machine, machine) == winerr::kSuccess;
    for (size_t n = path.size(); n >= 1; --n) {
        const KeyPath prefix = Concat(kClassesPath, KeyPath(path.begin(), path.begin() + static_cast<long>(n)));
        if (userRead && Walk(user, prefix)) return Hive::User;
        if (machineRead && Walk(machine, prefix)) return Hive::Machine;
    }
    return Hive::Machine;
}

bool Valid(RegistryKey key) { return key != nullptr; }

// Allocated here and freed by RegistryCloseKey.
RegistryKey NewHandle(Hive hive, KeyPath path, uint32_t access) {
    return new RegistryKeyObject{hive, std::move(path), access, false};
}

// Existence of a key in the view of a handle's hive (the merged view for the classes root).
bool KeyExists(Hive hive, const KeyPath& path, uint32_t* error) {
    if (hive == Hive::Classes) {
        Key user, machine;
        uint32_t errUser = LoadHive(Hive::User, user);
        uint32_t errMachine = LoadHive(Hive::Machine, machine);
        *error = winerr::kSuccess;
        if (errUser == winerr::kSuccess && Walk(user, Concat(kClassesPath, path))) return true;
        if (errMachine == winerr::kSuccess && Walk(machine, Concat(kClassesPath, path))) return true;
        *error = errUser != winerr::kSuccess ? errUser : errMachine;
        return false;
    }
    Key root;
    *error = LoadHive(hive, root);
    return *error == winerr::kSuccess && Walk(root, path);
}

// Reads the key of a handle for a query: the function gets a snapshot of it.
uint32_t ReadKey(RegistryKey key, const std::function<uint32_t(Key&)>& read) {
    uint32_t err;
    const Location where = Resolve(key->hive, key->path, &err);
    Key root;
    err = LoadHive(where.hive, root);
    if (err != winerr::kSuccess) return err;
    Key* found = Walk(root, where.path);
    if (!found) {
        if (!key->predefined) return regerr::kKeyDeleted;
        Key empty;
        return read(empty);
    }
    return read(*found);
}

uint32_t WriteKey(RegistryKey key, const std::function<uint32_t(Key&, bool&)>& write) {
    uint32_t err;
    const Location where = Resolve(key->hive, key->path, &err);
    // The key is looked up again under the lock; for a predefined root the missing path, such as
    // Software\Classes, is created.
    return ModifyHive(where.hive, [&](Key& root, bool& modified) -> uint32_t {
        Key* found = Walk(root, where.path);
        if (!found) {
            if (!key->predefined) return regerr::kKeyDeleted;
            found = &root;
            for (const std::string& part : where.path) found = found->AddChild(part);
        }
        return write(*found, modified);
    });
}

}  // namespace

RegistryKey RegistryClassesRoot() { return &gClassesRoot; }
RegistryKey RegistryCurrentUser() { return &gCurrentUser; }
RegistryKey RegistryLocalMachine() { return &gLocalMachine; }

uint32_t RegistryOpenKey(RegistryKey parent, const std::string& subKey, uint32_t access, RegistryKey* result) {
    if (!Valid(parent)) return regerr::kInvalidHandle;
    if (!result) return winerr::kInvalidParameter;
    *result = nullptr;
    KeyPath parts;
    if (!SplitSubKey(subKey, parts)) return winerr::kBadPathName;
    const KeyPath path = Concat(parent->path, parts);
    uint32_t err;
    // An empty path is a hive root and is not checked, so a root opens even when its file is
    // missing.
    if (!path.empty() && !KeyExists(parent->hive, path, &err))
        return err != winerr::kSuccess ? err : winerr::kFileNotFound;
    if (access & kWriteRights) {
        const Location where = Resolve(parent->hive, path, &err);
        if (!HiveWritable(where.hive)) return winerr::kAccessDenied;
    }
    *result = NewHandle(parent->hive, path, access);
    return winerr::kSuccess;
}

uint32_t RegistryCreateKey(RegistryKey parent, const std::string& subKey, uint32_t access, RegistryKey* result,
                           uint32_t* disposition) {
    if (!Valid(parent)) return regerr::kInvalidHandle;
    if (!result) return winerr::kInvalidParameter;
    *result = nullptr;
    KeyPath parts;
    if (!SplitSubKey(subKey, parts)) return winerr::kBadPathName;
    const KeyPath path = Concat(parent->path, parts);
    uint32_t err;
    // An existing key is opened as RegistryOpenKey would open it.
    if (path.empty() || KeyExists(parent->hive, path, &err)) {
        if (access & kWriteRights) {
            const Location where = Resolve(parent->hive, path, &err);
            if (!HiveWritable(where.hive)) return winerr::kAccessDenied;
        }
        if (disposition) *disposition = kRegOpenedExistingKey;
        *result = NewHandle(parent->hive, path, access);
        return winerr::kSuccess;
    }
    if (err != winerr::kSuccess) return err;
    const bool classes = parent->hive == Hive::Classes;
    // The Software\Classes prefix counts toward the depth limit for classes keys.
    if ((classes ? kClassesPath.size() : 0) + path.size() > kMaxKeyDepth) return winerr::kBadPathName;
    const Hive target = classes ? ClassesHiveForNewKey(path) : parent->hive;
    bool created = false;
    err = ModifyHive(target, [&](Key& root, bool& modified) -> uint32_t {
        Key* key = &root;
        const KeyPath full = classes ? Concat(kClassesPath, path) : path;
        for (const std::string& part : full) {
            // Decided under the lock, so a key that another writer created after KeyExists gives
            // opened-existing and no rewrite.
            if (!key->Child(part)) created = true;
            key = key->AddChild(part);
        }
        modified = created;
        return winerr::kSuccess;
    });
    if (err != winerr::kSuccess) return err;
    if (disposition) *disposition = created ? kRegCreatedNewKey : kRegOpenedExistingKey;
    *result = NewHandle(parent->hive, path, access);
    return winerr::kSuccess;
}

uint32_t RegistryCloseKey(RegistryKey key) {
    if (!Valid(key)) return regerr::kInvalidHandle;
    // Freeing a predefined root would free static storage.
    if (!key->predefined) delete key;
    return winerr::kSuccess;
}

// With null data only the size is reported; with a short buffer the needed size comes back with
// kMoreData, so a 10-byte value and *size 4 give 10 and kMoreData.
uint32_t RegistryQueryValue(RegistryKey key, const std::string& name, uint32_t* type, void* data, uint32_t* size) {
    if (!Valid(key)) return regerr::kInvalidHandle;
    if (data && !size) return winerr::kInvalidParameter;
    if (!(key->access & regaccess::kQueryValue)) return winerr::kAccessDenied;
    return ReadKey(key, [&](Key& found) -> uint32_t {
        Value* value = found.FindValue(name);
        if (!value) return winerr::kFileNotFound;
        if (type) *type = value->type;
        const auto needed = static_cast<uint32_t>(value->data.size());
        if (!data) {
            if (size) *size = needed;
            return winerr::kSuccess;
        }
        if (*size < needed) {
            *size = needed;
            return winerr::kMoreData;
        }
        std::memcpy(data, value->data.data(), needed);
        *size = needed;
        return winerr::kSuccess;
    });
}

uint32_t RegistrySetValue(RegistryKey key, const std::string& name, uint32_t type, const void* data, uint32_t size) {
    if (!Valid(key)) return regerr::kInvalidHandle;
    if (!data && size) return winerr::kInvalidParameter;
    if (!(key->access & regaccess::kSetValue)) return winerr::kAccessDenied;
    const std::string bytes = size ? std::string(static_cast<const char*>(data), size) : std::string();
    return WriteKey(key, [&](Key& found, bool& modified) -> uint32_t {
        if (Value* value = found.FindValue(name)) {
            value->type = type;
            value->data = bytes;
        } else {
            // New values are appended, so enumeration follows the order of first writing.
            found.values.push_back(Value{name, type, bytes});
        }
        modified = true;
        return winerr::kSuccess;
    });
}

uint32_t RegistryDeleteValue(RegistryKey key, const std::string& name) {
    if (!Valid(key)) return regerr::kInvalidHandle;
    if (!(key->access & regaccess::kSetValue)) return winerr::kAccessDenied;
    return WriteKey(key, [&](Key& found, bool& modified) -> uint32_t {
        const std::string folded = Fold(name);
        auto it = std::find_if(found.values.begin(), found.values.end(),
                               [&](const Value& v) { return Fold(v.name) == folded; });
        if (it == found.values.end()) return winerr::kFileNotFound;
        found.values.erase(it);
        modified = true;
        return winerr::kSuccess;
    });
}

uint32_t RegistryEnumKey(RegistryKey key, uint32_t index, std::string* name) {
    if (!Valid(key)) return regerr::kInvalidHandle;
    if (!name) return winerr::kInvalidParameter;
    if (!(key->access & regaccess::kEnumerateSubKeys)) return winerr::kAccessDenied;
    // The user hive is collected first and emplace never overwrites, so the user's spelling wins;
    // the index counts in folded-name order over a fresh load on every call.
    std::map<std::string, std::string> names;  // folded -> as written; the user's name wins
    auto collect = [&](Hive hive, const KeyPath& path) -> uint32_t {
        Key root;
        const uint32_t err = LoadHive(hive, root);
        if (err != winerr::kSuccess) return err;
        if (Key* found = Walk(root, path))
            for (const auto& [folded, child] : found->subkeys) names.emplace(folded, child->name);
        return winerr::kSuccess;
    };
    uint32_t err;
    if (key->hive == Hive::Classes) {
        err = collect(Hive::User, Concat(kClassesPath, key->path));
        if (err == winerr::kSuccess) err = collect(Hive::Machine, Concat(kClassesPath, key->path));
    } else {
        err = collect(key->hive, key->path);
    }
    if (err != winerr::kSuccess) return err;
    if (index >= names.size()) return winerr::kNoMoreItems;
    auto it = names.begin();
    std::advance(it, index);
    *name = it->second;
    return winerr::kSuccess;
}

uint32_t RegistryEnumValue(RegistryKey key, uint32_t index, std::string* name, uint32_t* type) {
    if (!Valid(key)) return regerr::kInvalidHandle;
    if (!name) return winerr::kInvalidParameter;
    if (!(key->access & regaccess::kQueryValue)) return winerr::kAccessDenied;
    // For the classes root only the resolved key's values are listed (the user's when the user has
    // the key), not a merge of both hives.
    return ReadKey(key, [&](Key& found) -> uint32_t {
        if (index >= found.values.size()) return winerr::kNoMoreItems;
        *name = found.values[index].name;
        if (type) *type = found.values[index].type;
        return winerr::kSuccess;
    });
}

namespace {

uint32_t DeleteBelow(RegistryKey parent, const std::string& subKey, bool recursive) {
    if (!Valid(parent)) return regerr::kInvalidHandle;
    KeyPath parts;
    if (!SplitSubKey(subKey, parts)) return winerr::kBadPathName;
    if (parts.empty()) return winerr::kInvalidParameter;  // a root or the parent itself
    const KeyPath path = Concat(parent->path, parts);
    uint32_t err;
    if (!KeyExists(parent->hive, path, &err)) return err != winerr::kSuccess ? err : winerr::kFileNotFound;
    const Location where = Resolve(parent->hive, path, &err);
    // For a classes key this deletes the copy that Resolve picks, the user's when it exists, so a
    // machine copy can remain visible afterwards.
    return ModifyHive(where.hive, [&](Key& root, bool& modified) -> uint32_t {
        KeyPath parentPath = where.path;
        const std::string last = parentPath.back();
        parentPath.pop_back();
        Key* holder = Walk(root, parentPath);
        Key* victim = holder ? holder->Child(last) : nullptr;
        if (!victim) return winerr::kFileNotFound;
        // Without recursion a key with subkeys is refused; otherwise erasing the owning pointer
        // frees the whole branch.
        if (!recursive && !victim->subkeys.empty()) return winerr::kAccessDenied;
        holder->subkeys.erase(Fold(last));
        modified = true;
        return winerr::kSuccess;
    });
}

}  // namespace

uint32_t RegistryDeleteKey(RegistryKey parent, const std::string& subKey) { return DeleteBelow(parent, subKey, false); }

uint32_t RegistryDeleteTree(RegistryKey parent, const std::string& subKey) { return DeleteBelow(parent, subKey, true); }

uint32_t RegistrySetString(RegistryKey key, const std::string& name, const std::string& text) {
    // Stored with its terminating NUL, so "abc" takes 4 bytes.
    const std::string bytes = text + '\0';
    return RegistrySetValue(key, name, regtype::kString, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

uint32_t RegistrySetDword(RegistryKey key, const std::string& name, uint32_t value) {
    // Stored little-endian whatever the host byte order.
    unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                              static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    return RegistrySetValue(key, name, regtype::kDword, bytes, 4);
}

uint32_t RegistryGetString(RegistryKey key, const std::string& name, std::string* text) {
    uint32_t type = 0, size = 0;
    // Queries once for the size, then reads; the text is cut at the first NUL, so stored "abc\0"
    // gives "abc".
    uint32_t err = RegistryQueryValue(key, name, &type, nullptr, &size);
    if (err != winerr::kSuccess) return err;
    if (type != regtype::kString && type != regtype::kExpandString) return winerr::kInvalidParameter;
    std::string bytes(size, '\0');
    err = RegistryQueryValue(key, name, &type, bytes.data(), &size);
    if (err != winerr::kSuccess) return err;
    bytes.resize(size);
    const size_t nul = bytes.find('\0');
    if (nul != std::string::npos) bytes.resize(nul);
    *text = bytes;
    return winerr::kSuccess;
}

uint32_t RegistryGetDword(RegistryKey key, const std::string& name, uint32_t* value) {
    // A value longer than 4 bytes fails in RegistryQueryValue with kMoreData; a shorter one or
    // another type gives kInvalidParameter.
    uint32_t type = 0, size = 4;
    unsigned char bytes[4] = {};
    const uint32_t err = RegistryQueryValue(key, name, &type, bytes, &size);
    if (err != winerr::kSuccess) return err;
    if (type != regtype::kDword || size != 4) return winerr::kInvalidParameter;
    *value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    return winerr::kSuccess;
}

}  // namespace platform
