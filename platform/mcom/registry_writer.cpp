/*
 * Implements the registrar's RegistryWriter over the platform registry functions. Each hive
 * becomes its root key, and each call opens the key, acts on it and closes it. OpenKey holds a key
 * only for the length of one call and closes it only when the open succeeded. Error numbers from
 * the platform layer are passed back unchanged, and a failed open is returned before any other
 * step.
 */
#include "platform/mcom/registry_writer.h"

#include <string>

#include "platform/registry.h"

namespace mcom {

namespace {

// Paths are taken relative to this root, so registrar calls carry Software\Classes themselves.
platform::RegistryKey Root(RegistryHive hive) {
    return hive == RegistryHive::kLocalMachine ? platform::RegistryLocalMachine() : platform::RegistryCurrentUser();
}

// An open key, closed when it goes.
class OpenKey {
public:
    // key_ is declared before result_, so it is already null when the open call in result_'s
    // initializer writes to it.
    OpenKey(RegistryHive hive, std::string_view path, uint32_t access)
        : result_(platform::RegistryOpenKey(Root(hive), std::string(path), access, &key_)) {}
    ~OpenKey() {
        // Only a key whose open returned 0 is closed.
        if (result_ == 0) platform::RegistryCloseKey(key_);
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    uint32_t Result() const { return result_; }
    platform::RegistryKey Get() const { return key_; }

private:
    platform::RegistryKey key_ = nullptr;
    uint32_t result_;
};

}  // namespace

uint32_t PlatformRegistryWriter::CreateKey(RegistryHive hive, std::string_view path) {
    platform::RegistryKey key = nullptr;
    // Only the key's existence matters, so the handle is closed right away.
    uint32_t result = platform::RegistryCreateKey(Root(hive), std::string(path), platform::regaccess::kWrite, &key, nullptr);
    if (result == 0) platform::RegistryCloseKey(key);
    return result;
}

uint32_t PlatformRegistryWriter::SetString(RegistryHive hive, std::string_view path, std::string_view name,
                                           std::string_view value) {
    // Set-value access is enough to write; the key has to exist, which Register ensures by
    // creating it first.
    OpenKey key(hive, path, platform::regaccess::kSetValue);
    if (key.Result() != 0) return key.Result();
    return platform::RegistrySetString(key.Get(), std::string(name), std::string(value));
}

uint32_t PlatformRegistryWriter::DeleteValue(RegistryHive hive, std::string_view path, std::string_view name) {
    // Deleting a value takes the same set-value access as writing one.
    OpenKey key(hive, path, platform::regaccess::kSetValue);
    if (key.Result() != 0) return key.Result();
    return platform::RegistryDeleteValue(key.Get(), std::string(name));
}

uint32_t PlatformRegistryWriter::DeleteTree(RegistryHive hive, std::string_view path) {
    // Tree deletion goes from the hive root by path, so no key is opened here.
    return platform::RegistryDeleteTree(Root(hive), std::string(path));
}

bool PlatformRegistryWriter::HasSubkeys(RegistryHive hive, std::string_view path) {
    OpenKey key(hive, path, platform::regaccess::kRead);
    if (key.Result() != 0) return false;
    std::string name;
    // Enumerating index 0 succeeds only when at least one subkey exists; a key that cannot be
    // opened counts as having none.
    return platform::RegistryEnumKey(key.Get(), 0, &name) == 0;
}

}  // namespace mcom
