// zelvikui: the desktop program that drives the zelvik server.
#include <cstdio>
#include <cstring>

#include "ui/widgets/program.h"

int main(int argc, char** argv) {
    // Usage is printed only for exactly one argument that is -h or --help; every other command
    // line goes to RunProgram unchanged.
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs("usage: zelvikui\n"
                   "The desktop program: it starts the server registered under the ProgID \"zelvik\",\n"
                   "speaks German or French after LANGUAGE, LC_ALL, LC_MESSAGES or LANG, and runs once per user.\n",
                   stdout);
        return 0;
    }
    return zelvikui::RunProgram(argc, argv);
}
