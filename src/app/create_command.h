#pragma once
// "vellox --create PATH [OPTIONS]": makes a .torrent from a file or a folder
// on the command line, with a progress bar on a terminal, and optionally
// starts seeding it at once through the headless client.
//
// Threads: the calling thread lists, waits for the maker's own disk thread
// and writes the file; SIGINT/SIGTERM cancel the hashing.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vx {

struct CreateOptions {
  std::u16string source;
  uint32_t piece_length = 0;  // 0: chosen from the size
  // Each --tracker is one tier; commas inside one separate its URLs.
  std::vector<std::vector<std::string>> tiers;
  std::u16string comment;
  bool private_torrent = false;
  std::optional<std::u16string> output;  // default: "<name>.torrent" in the working folder
  bool seed = false;
  // Passed on to the headless client with --seed.
  std::optional<std::u16string> settings_folder;
  std::optional<uint16_t> port;
  bool plain = false;  // plain progress lines even on a terminal
  bool help = false;
};

struct CreateParse {
  CreateOptions options;
  std::string error;  // empty when understood
};

// Reads the entries after the program name ("--create" among them).
CreateParse parse_create_options(std::span<const std::u16string> args);
std::string create_usage();

// Makes the torrent; prints the result to `out` and problems to `err`.
// Returns 0, or 1 on any failure (nothing is written then), or the headless
// client's status with --seed.
int run_create(const CreateOptions& options, std::FILE* out, std::FILE* err);

// Whole command line to exit code.
int create_main(int argc, char** argv);

}  // namespace vx
