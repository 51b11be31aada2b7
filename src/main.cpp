#include "app/program.h"

int main(int argc, char** argv) { return vx::program_main(argc, argv); }
