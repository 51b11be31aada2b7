#pragma once
#include <string>

namespace vx {

inline constexpr int version_major = 1;
inline constexpr int version_minor = 2;
inline constexpr int version_patch = 3;
inline constexpr int build_number = 358;

// "Vellox 1.2.3 BETA": the window name.
std::u16string version_window_name();
// "Vellox 1.2.3 BETA (build 358) ": the title line (with its trailing space).
std::u16string version_title_line();

struct StartupOptions;
struct InstanceChannel;

// Opens the window and runs the client until the user exits; the entry
// passes the interface's, so that nothing below it depends on a toolkit.
// Returns the exit code, or kNoWindow when no display can be reached.
using WindowRunner = int (*)(int argc, char** argv, const StartupOptions& options,
                             const InstanceChannel& channel);
inline constexpr int kNoWindow = -1;

// Whether the environment names a display (or a Qt platform) a window could
// use; without one the window's runner answers kNoWindow at once.
bool display_named();

// The start of the program: options, settings folder, hand-off to a running
// instance, then the client (the window when one is given). Returns the
// process's exit code.
int program_main(int argc, char** argv, WindowRunner run_window = nullptr);

}  // namespace vx
