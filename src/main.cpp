/*
 * Passes the command line and vx::ui::run_window to vx::program_main and returns its result.
 */
#include "app/program.h"
#include "ui/window_program.h"

int main(int argc, char** argv) { return vx::program_main(argc, argv, &vx::ui::run_window); }
