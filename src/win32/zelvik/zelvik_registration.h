#pragma once
// The registry entries of the server: the AppID table and the class table of CZelvik, with the
// replacements they use, in the order they are written.
#include <span>
#include <string>
#include <vector>

#include "platform/mcom/registrar.h"

namespace velnor::zelvik {

std::span<const mcom::RegistryRow> AppIdRegistryTable();
std::span<const mcom::RegistryRow> ClassRegistryTable();

// APPID, MODULE, Module_Raw, MODULETYPE, MODULEGUID and FriendlyName for the executable at
// modulePath.
std::vector<mcom::Replacement> RegistryReplacements(const std::string& modulePath);

}  // namespace velnor::zelvik
