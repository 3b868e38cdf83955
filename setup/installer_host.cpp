// Runs one custom action the way the installer does: opens a session from a file of properties,
// loads the action library by name, calls the action with the session and prints its result and
// the session's properties afterwards. Only a function that the library itself exports is run,
// never one the loader finds in a library it depends on.
//   installer-host PROPERTIES LIBRARY ACTION
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>  // ElfW: 64-bit on this platform, as ELF64_ST_TYPE below
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "installer.h"

namespace {

using CustomAction = uint32_t (*)(MSIHANDLE);

const char kUsage[] = "usage: installer-host PROPERTIES LIBRARY ACTION\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// The whole content of a readable regular file; false (errno set) for anything else, a folder
// or a pipe included.
bool ReadRegularFile(const char* path, std::string* content) {
    // Without O_NONBLOCK a FIFO would hold the open until a writer comes.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = S_ISDIR(st.st_mode) ? EISDIR : st.st_mode != 0 ? EINVAL : errno;
        ::close(fd);
        errno = error;
        return false;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        if (n == 0) break;
        content->append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

// The function `name` as the library itself exports it; null for a name it does not define
// (found in a library it depends on), for data and for a missing name.
CustomAction FindOwnAction(void* library, const char* name) {
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) return nullptr;
    link_map* own = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr) return nullptr;
    Dl_info info{};
    void* defining = nullptr;
    if (dladdr1(symbol, &info, &defining, RTLD_DL_LINKMAP) == 0) return nullptr;
    if (static_cast<link_map*>(defining) != own || info.dli_saddr != symbol) return nullptr;
    void* entry = nullptr;
    if (dladdr1(symbol, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) return nullptr;
    if (ELF64_ST_TYPE(static_cast<const ElfW(Sym)*>(entry)->st_info) != STT_FUNC) return nullptr;
    return reinterpret_cast<CustomAction>(symbol);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 4) return Usage();
    const std::string first = argv[1];
    std::string content;
    if (!ReadRegularFile(first.c_str(), &content)) {
        std::fprintf(stderr, "cannot read %s: %s\n", first.c_str(), std::strerror(errno));
        return 1;
    }
    std::map<std::string, std::string> properties;
    std::string error;
    if (!installer::ParsePropertyFile(content, &properties, &error)) {
        std::fprintf(stderr, "%s: %s\n", first.c_str(), error.c_str());
        return 1;
    }
    void* library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[2], dlerror());
        return 1;
    }
    const CustomAction action = FindOwnAction(library, argv[3]);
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
