// zelvikui: the desktop program that drives the zelvik server.
#include "ui/widgets/program.h"

int main(int argc, char** argv) { return zelvikui::RunProgram(argc, argv); }
