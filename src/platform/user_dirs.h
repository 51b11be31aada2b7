#pragma once
#include <optional>
#include <string>
#include <string_view>

// Where the program and its user keep things: the program's own folder, the
// per-user configuration and runtime folders, private folders, the user id.
// Paths are UTF-16 with '/' and no trailing slash unless they are "/".
namespace vx::os {

// The variable's value, or none when it is unset.
std::optional<std::u16string> get_env(std::string_view name);

// The real user id of this process.
unsigned current_uid();

// The folder that holds the running program file (from /proc/self/exe).
std::optional<std::u16string> program_folder();
// The running program file itself.
std::optional<std::u16string> program_path();

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
std::optional<std::u16string> data_home();

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config (the home
// folder from the password database when $HOME is unset or relative).
std::optional<std::u16string> config_home();

// $XDG_RUNTIME_DIR when it is an absolute path to a folder that belongs to
// this user and that nobody else may enter; none otherwise.
std::optional<std::u16string> runtime_dir();

// True when a regular file (or a link to one) exists at the path.
bool is_regular_file(std::u16string_view path);

struct MakeFolderResult {
  int error = 0;         // vx::err code, 0 on success
  bool created = false;  // the folder did not exist before this call
};

// Creates the folder and any missing parents, each new one with mode 0700.
// An existing folder is success with `created` false; an existing file is
// err::path_not_found.
MakeFolderResult make_folders(std::u16string_view path);

// Makes sure the folder exists, is a real folder (not a link) owned by this
// user that no one else may write to, and has mode 0700 (tightening read and
// search bits). Another owner, or write access for others, is access_denied:
// someone else could have replaced what it holds. Used for the folder that
// holds the local control socket.
int ensure_private_folder(std::u16string_view path);

}  // namespace vx::os
