// The registry of the interfaces that can cross processes.
#include "platform/mcom/remoting.h"

#include <shared_mutex>
#include <unordered_map>

#include "platform/mcom/remote_interfaces.h"

namespace mcom {

// ---- Registry of interfaces ----

namespace {

struct InterfaceRegistry {
    std::shared_mutex mutex;
    std::unordered_map<IID, RegisteredInterface> entries;
};

InterfaceRegistry& Registry() {
    static auto* registry = [] {
        auto* made = new InterfaceRegistry;  // lives until the process ends
        for (const RegisteredInterface& standard : remoting::StandardInterfaces())
            made->entries[standard.desc->iid] = standard;
        return made;
    }();
    return *registry;
}

}  // namespace

void RegisterInterface(const InterfaceDesc& desc, ProxyMaker maker) {
    InterfaceRegistry& registry = Registry();
    std::unique_lock lock(registry.mutex);
    registry.entries[desc.iid] = RegisteredInterface{&desc, maker};
}

const RegisteredInterface* FindRegisteredInterface(const IID& iid) {
    InterfaceRegistry& registry = Registry();
    std::shared_lock lock(registry.mutex);
    auto it = registry.entries.find(iid);
    return it == registry.entries.end() ? nullptr : &it->second;  // entries are never erased
}

}  // namespace mcom
