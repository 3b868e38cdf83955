/*
 * Passes this runtime's folder name to the platform's runtime-folder lookup.
 */
#include "platform/mcom/runtime_folder.h"

#include "platform/runtime_dir.h"

namespace mcom {

std::string RuntimeFolder(std::string* error) { return platform::RuntimeFolder("velnor-mcom", error); }

}  // namespace mcom
