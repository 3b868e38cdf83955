// zelvik: the out-of-process COM server.
//   zelvik -RegServer | -UnregServer | -RegServerPerUser | -UnregServerPerUser
//   zelvik [anything else, such as -Embedding]     serves until no client needs it
//   zelvik -h | --help                             prints the usage
// The result of a failed operation is printed as 0x%08X on standard error; the exit code is 0
// on success, else the low byte of the HRESULT (1 when that is 0).
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/heap.h"
#include "src/win32/zelvik/zelvik_module.h"

int main(int argc, char** argv) {
    platform::TuneHeapForDocuments();
    // A write past the file size limit fails like one on a full disk instead of ending the server.
    std::signal(SIGXFSZ, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
        std::fputs("usage: zelvik -RegServerPerUser | -UnregServerPerUser | -RegServer | -UnregServer\n"
                   "       zelvik -Embedding   (as clients start it: serves until no client needs it)\n",
                   stdout);
        return 0;
    }
    mcom::HRESULT hr;
    {
        velnor::zelvik::zelvikLib module;
        hr = module.WinMain(args);
    }
    if (hr == -1) return 255;
    if (hr == mcom::S_OK) return 0;
    std::fprintf(stderr, "0x%08X\n", static_cast<unsigned>(hr));
    int code = static_cast<int>(static_cast<uint32_t>(hr) & 0xFF);
    return code == 0 ? 1 : code;
}
