/*
 * Connects the registrar to the platform registry: PlatformRegistryWriter carries out each
 * RegistryWriter call with the functions of platform/registry.h, mapping the hive to that layer's
 * machine or user root.
 */
#pragma once
// The registrar's registry: the file-backed registry stand-in (platform/registry.h).
#include "platform/mcom/registrar.h"

namespace mcom {

class PlatformRegistryWriter final : public RegistryWriter {
public:
    uint32_t CreateKey(RegistryHive hive, std::string_view path) override;
    uint32_t SetString(RegistryHive hive, std::string_view path, std::string_view name, std::string_view value) override;
    uint32_t DeleteValue(RegistryHive hive, std::string_view path, std::string_view name) override;
    uint32_t DeleteTree(RegistryHive hive, std::string_view path) override;
    bool HasSubkeys(RegistryHive hive, std::string_view path) override;
};

}  // namespace mcom
