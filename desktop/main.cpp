// The desktop application's entry.
#include "desktop/shell/program.h"

int main(int argc, char** argv) { return shell::run_program(argc, argv); }
