/*
 * Writes registration tables into the registry and removes them again, below Software\Classes of
 * the hive the scope selects. Both directions first pass every row through ExpandAll, so a bad
 * replacement or malformed key rejects the whole table before the registry is touched. Register
 * then walks the rows in order, clearing each ForceRemove key once before anything at or under it
 * is written. Unregister folds the rows into a Node tree whose keys match without regard to case,
 * and Remover deletes that tree depth first, keeping the first error. Type-library registration
 * builds its own rows, with their strings held in a deque, and sends them through the same two
 * paths.
 */
#include "platform/mcom/registrar.h"

#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <set>

namespace mcom {

namespace {

// The error number the RegistryWriter contract gives for a missing key or value; deletions here
// count it as success.
constexpr uint32_t kNotFound = 2;

// Folds ASCII letters only, which is all the case-insensitive key and replacement comparisons here
// rely on; other bytes pass unchanged.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Copies text, replacing each %NAME% with the value of the replacement whose name matches without
// regard to case, and "%%" with one '%'. A '%' with no closing '%', or a name with no replacement,
// gives nullopt. With MODULE = "C:\m.dll", "%module%,1" becomes "C:\m.dll,1". When several
// replacements match, the last one in the span wins.
std::optional<std::string> Expand(std::string_view text, std::span<const Replacement> replacements) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        size_t end = text.find('%', i + 1);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view name = text.substr(i + 1, end - i - 1);
        if (name.empty()) {
            out += '%';
        } else {
            const Replacement* found = nullptr;
            for (const Replacement& r : replacements)
                if (Lower(r.name) == Lower(name)) found = &r;
            if (found == nullptr) return std::nullopt;
            out += found->value;
        }
        // Jump to the closing '%'; the loop's ++i then moves past it.
        i = end;
    }
    return out;
}

// Rejects an empty key, a leading or trailing backslash and two backslashes in a row, so Segments
// never yields an empty segment.
bool IsValidKey(std::string_view key) {
    if (key.empty() || key.front() == '\\' || key.back() == '\\') return false;
    return key.find("\\\\") == std::string_view::npos;
}

// A table row after replacement; it owns its strings because the expanded text no longer lives in
// the table.
struct Row {
    std::string key;
    KeyRule rule;
    bool setsValue;
    std::string name;
    std::string data;
};

// All or nothing: one failed expansion or invalid key in any row gives nullopt, so callers write
// or delete nothing for a malformed table.
std::optional<std::vector<Row>> ExpandAll(std::span<const RegistryRow> table, std::span<const Replacement> replacements) {
    std::vector<Row> rows;
    for (const RegistryRow& source : table) {
        auto key = Expand(source.key, replacements);
        auto name = Expand(source.valueName, replacements);
        auto data = Expand(source.data, replacements);
        if (!key || !name || !data || !IsValidKey(*key)) return std::nullopt;
        rows.push_back(Row{*key, source.rule, source.setsValue, *name, *data});
    }
    return rows;
}

// "CLSID\{X}\InprocServer32" gives CLSID, {X} and InprocServer32. On the last segment find returns
// npos, and substr then takes the rest of the key.
std::vector<std::string> Segments(std::string_view key) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t end = key.find('\\', start);
        parts.emplace_back(key.substr(start, end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// "CLSID" becomes "Software\Classes\CLSID", the path below the hive root that RegistryWriter
// expects.
std::string Full(std::string_view key) { return std::string(Registrar::kClassesRoot) + "\\" + std::string(key); }

// The keys of a table as a tree, for removal.
struct Node {
    // Path relative to the classes root, spelled as in the first row that reached this node; empty
    // for the root.
    std::string path;
    // Set when some row names this key itself; unnamed nodes are only parents and are never
    // deleted.
    bool named = false;
    bool noRemove = false;
    // Value names the rows set here, deleted one by one when the key itself has to stay.
    std::vector<std::string> values;
    std::vector<std::unique_ptr<Node>> children;

    // Finds the child for a segment without regard to case, or appends a new one, so rows that
    // spell a key differently share one node.
    Node* Child(const std::string& segment) {
        std::string prefix = path.empty() ? "" : path + "\\";
        for (auto& child : children)
            if (Lower(child->path) == Lower(prefix + segment)) return child.get();
        children.push_back(std::make_unique<Node>());
        children.back()->path = prefix + segment;
        return children.back().get();
    }
};

class Remover {
public:
    Remover(RegistryWriter& registry, RegistryHive hive) : registry_(registry), hive_(hive) {}

    // A named key without NoRemove goes whole through DeleteTree, taking its values and children
    // with it. Otherwise its own values are deleted one by one and each child is visited, last
    // added first.
    void Remove(const Node& node) {
        if (node.named && !node.noRemove) {
            Note(registry_.DeleteTree(hive_, Full(node.path)));
            return;
        }
        for (const std::string& value : node.values) Note(registry_.DeleteValue(hive_, Full(node.path), value));
        for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) Remove(**it);
    }
    HRESULT Result() const { return result_; }

private:
    // Keeps only the first real failure; a missing key or value counts as already removed, and
    // later errors never replace the first.
    void Note(uint32_t error) {
        if (error != 0 && error != kNotFound && Succeeded(result_)) result_ = HresultFromWin32(error);
    }
    RegistryWriter& registry_;
    RegistryHive hive_;
    HRESULT result_ = S_OK;
};

// Lower-case hex without leading zeros: major 1 and minor 0 give "1.0", and lcid 0x409 gives
// "409".
std::string Hex(uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%x", static_cast<unsigned>(value));
    return buffer;
}

// Doubles each '%' so that Expand gives the text back unchanged. These rows go through Register
// with no replacements, where a lone '%' would reject the table.
std::string EscapePercent(std::string_view text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

// The rows of a type library's registration; the strings live in `storage`.
std::vector<RegistryRow> TypeLibraryRows(const LibraryDesc& library, std::string_view modulePath,
                                         std::deque<std::string>& storage) {
    // Moves each string into the deque and returns a view of it. emplace_back on a deque keeps
    // earlier elements in place, so the views in the rows stay valid while storage lives.
    auto keep = [&](std::string text) -> std::string_view { return storage.emplace_back(std::move(text)); };
    std::string libid = FormatGuid(library.libid);
    std::string version = Hex(library.major) + "." + Hex(library.minor);
    std::string base = "TypeLib\\" + libid + "\\" + version;
    std::string path = EscapePercent(modulePath);
    size_t slash = path.find_last_of("/\\");
    // The escaped path up to its last '/' or '\'; a path with neither gives an empty HELPDIR.
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);

    std::vector<RegistryRow> rows;
    rows.push_back(DefaultRow(keep(base), keep(EscapePercent(library.help))));
    rows.push_back(DefaultRow(keep(base + "\\FLAGS"), "0"));
    rows.push_back(DefaultRow(keep(base + "\\" + Hex(library.lcid) + "\\win32"), keep(path)));
    rows.push_back(DefaultRow(keep(base + "\\HELPDIR"), keep(folder)));
    std::string proxyStub = FormatGuid(CLSID_AutomationProxyStub);
    for (const InterfaceDesc* iface : library.interfaces) {
        // Interfaces that are neither dual nor flagged oleautomation get no Interface entries.
        if (iface->kind != InterfaceKind::kDual && (iface->flags & kInterfaceOleAutomation) == 0) continue;
        std::string key = "Interface\\" + FormatGuid(iface->iid);
        rows.push_back(DefaultRow(keep(key), keep(std::string(iface->name))));
        rows.push_back(DefaultRow(keep(key + "\\ProxyStubClsid"), keep(proxyStub)));
        rows.push_back(DefaultRow(keep(key + "\\ProxyStubClsid32"), keep(proxyStub)));
        rows.push_back(DefaultRow(keep(key + "\\TypeLib"), keep(libid)));
        rows.push_back(ValueRow(keep(key + "\\TypeLib"), "Version", keep(version)));
    }
    return rows;
}

}  // namespace

RegistryHive Registrar::Hive() const {
    // Machine scope maps to the local-machine hive, and every other scope to the current-user
    // hive.
    return scope_ == RegistrationScope::kMachine ? RegistryHive::kLocalMachine : RegistryHive::kCurrentUser;
}

HRESULT Registrar::Register(std::span<const RegistryRow> table, std::span<const Replacement> replacements) {
    auto rows = ExpandAll(table, replacements);
    if (!rows) return E_INVALIDARG;
    // Lower-cased so that a ForceRemove key matches rows that spell it in any case.
    std::set<std::string> forceRemove;
    for (const Row& row : *rows)
        if (row.rule == KeyRule::kForceRemove) forceRemove.insert(Lower(row.key));
    std::set<std::string> removed;
    for (const Row& row : *rows) {
        // A ForceRemove key goes once, before the first row that writes it or anything below it.
        std::string prefix;
        for (const std::string& segment : Segments(row.key)) {
            prefix += prefix.empty() ? segment : "\\" + segment;
            std::string lower = Lower(prefix);
            if (forceRemove.count(lower) && !removed.count(lower)) {
                uint32_t error = registry_.DeleteTree(Hive(), Full(prefix));
                // A key that is not there yet is no failure; any other error stops here, and the
                // earlier rows stay written.
                if (error != 0 && error != kNotFound) return HresultFromWin32(error);
                removed.insert(lower);
            }
        }
        // The key has to exist before SetString, which needs it.
        if (uint32_t error = registry_.CreateKey(Hive(), Full(row.key)); error != 0) return HresultFromWin32(error);
        if (row.setsValue) {
            if (uint32_t error = registry_.SetString(Hive(), Full(row.key), row.name, row.data); error != 0)
                return HresultFromWin32(error);
        }
    }
    return S_OK;
}

HRESULT Registrar::Unregister(std::span<const RegistryRow> table, std::span<const Replacement> replacements) {
    auto rows = ExpandAll(table, replacements);
    if (!rows) return E_INVALIDARG;
    Node root;
    for (const Row& row : *rows) {
        Node* node = &root;
        // Rows CLSID\{X} and CLSID\{X}\InprocServer32 share the CLSID and {X} nodes, and the
        // second adds a child under {X}.
        for (const std::string& segment : Segments(row.key)) node = node->Child(segment);
        // A key named by several rows keeps NoRemove if any of them carries it; ForceRemove counts
        // as no rule here.
        node->named = true;
        if (row.rule == KeyRule::kNoRemove) node->noRemove = true;
        if (row.setsValue) node->values.push_back(row.name);
    }
    Remover remover(registry_, Hive());
    // The root is never named and holds no values, since every key has at least one segment, so
    // removal really starts at its children.
    remover.Remove(root);
    return remover.Result();
}

HRESULT Registrar::RegisterTypeLibrary(const LibraryDesc& library, std::string_view modulePath) {
    // storage has to outlive Register, because the rows only hold views of its strings.
    std::deque<std::string> storage;
    std::vector<RegistryRow> rows = TypeLibraryRows(library, modulePath, storage);
    return Register(rows, {});
}

HRESULT Registrar::UnregisterTypeLibrary(const LibraryDesc& library) {
    std::deque<std::string> storage;
    // Keys and value names do not depend on the module path, and data is not needed for removal,
    // so no path is passed.
    std::vector<RegistryRow> rows = TypeLibraryRows(library, {}, storage);
    HRESULT hr = Unregister(rows, {});
    // No row names this parent, so Unregister leaves it; it is removed here only when no version
    // key remains below it.
    std::string libraryKey = Full("TypeLib\\" + FormatGuid(library.libid));
    if (!registry_.HasSubkeys(Hive(), libraryKey)) {
        uint32_t error = registry_.DeleteTree(Hive(), libraryKey);
        // Unlike in Register, this failure does not stop anything; it is kept only if Unregister
        // succeeded.
        if (error != 0 && error != kNotFound && Succeeded(hr)) hr = HresultFromWin32(error);
    }
    return hr;
}

}  // namespace mcom
