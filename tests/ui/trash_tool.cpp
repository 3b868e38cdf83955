// Moves the entry named on the command line to the trash; 0 when it went (for tests that run it
// as another user).
#include <cstdio>
#include <string>

#include "ui/core/trash.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::string error;
    if (zelvikui::MoveToTrash(argv[1], &error)) return 0;
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
}
