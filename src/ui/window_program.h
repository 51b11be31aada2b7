#pragma once
// "vellox" with a window: the same engine as the headless mode brought up
// under a Qt application, the main window on top of it, hand-offs from a
// second start and the engine's torrent events posted to the window's
// event loop, and the exit through the engine's shut-down steps. Runs on the
// process's main thread, which becomes the window thread.
#include "app/command_line.h"
#include "app/single_instance.h"

namespace vx::ui {

// Whether a window can be shown: a Qt platform was named, or an X or
// Wayland display is there.
bool window_possible();

// Runs the window until the user exits (or SIGINT/SIGTERM arrives).
// Returns the process's exit code, or kNoWindow (program.h) without a
// display.
int run_window(int argc, char** argv, const StartupOptions& options, const InstanceChannel& channel);

}  // namespace vx::ui
