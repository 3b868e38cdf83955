// Runs one custom action the way the installer does: opens a session from a file of properties,
// loads the action library by name, calls the action with the session and prints its result and
// the session's properties afterwards.
//   installer-host PROPERTIES LIBRARY ACTION
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "installer.h"

namespace {

using CustomAction = uint32_t (*)(MSIHANDLE);

const char kUsage[] = "usage: installer-host PROPERTIES LIBRARY ACTION\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 4) return Usage();
    const std::string first = argv[1];
    std::ifstream file(first, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", first.c_str());
        return 1;
    }
    std::stringstream content;
    content << file.rdbuf();
    std::map<std::string, std::string> properties;
    std::string error;
    if (!installer::ParsePropertyFile(content.str(), &properties, &error)) {
        std::fprintf(stderr, "%s: %s\n", first.c_str(), error.c_str());
        return 1;
    }
    void* library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[2], dlerror());
        return 1;
    }
    auto action = reinterpret_cast<CustomAction>(dlsym(library, argv[3]));
    if (action == nullptr) {
        std::fprintf(stderr, "%s has no action %s\n", argv[2], argv[3]);
        dlclose(library);
        return 1;
    }
    const MSIHANDLE session = installer::OpenSession(std::move(properties));
    const uint32_t result = action(session);
    std::printf("result=%u\n", result);
    for (const auto& [name, value] : installer::SessionProperties(session)) {
        std::printf("%s=%s\n", name.c_str(), value.c_str());
    }
    installer::CloseSession(session);
    dlclose(library);
    return 0;
}
