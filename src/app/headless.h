#pragma once
// "vellox --headless": the same engine the window runs, driven from the
// command line. It adds the torrents it is given (and any a second start
// hands over, and those of its settings folder's last run, which it
// remembers in resume.dat), connects to the peers named with --peer (and,
// with --dht, those the DHT finds), shows the progress
// on the terminal and stops cleanly on SIGINT or SIGTERM, or by itself once
// every torrent is complete when asked to.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dht/dht_node.h"

namespace vx {

struct SaveLocationQuestion;

struct HeadlessPeer {
  uint32_t address = 0;  // IPv4, host order
  uint16_t port = 0;
};

struct HeadlessOptions {
  std::vector<std::u16string> torrents;
  // The program's own command line: a crash writes a report and starts it
  // again. Empty: no crash handler (a run inside another program).
  std::vector<std::string> crash_restart_argv;
  std::optional<std::u16string> directory;       // the folder every torrent added downloads into
  std::optional<uint16_t> port;                  // listening port; 0 picks a free one
  std::vector<HeadlessPeer> peers;               // added to every torrent
  bool dht = false;                              // run the DHT node
  std::optional<std::vector<DhtHostPort>> dht_nodes;  // bootstrap contacts; none: the setting
  std::optional<std::u16string> settings_folder;
  int save_every = 30;  // seconds between saves of resume.dat
  bool exit_when_done = false;
  bool tracker_server = false;  // answer announces and scrapes on the listening port
  bool plain = false;    // plain lines even on a terminal
  bool verbose = false;  // the log store's lines on stderr
  bool upnp = false;     // map the listening port on the router (upnp setting permitting)
  bool help = false;
};

struct HeadlessParse {
  HeadlessOptions options;
  std::string error;  // empty when understood
};

// Reads the entries after the program name ("--headless" among them).
// Options may come in any order; every other entry is a torrent.
HeadlessParse parse_headless_options(std::span<const std::u16string> args);

// The headless options, one per line, for --help.
std::string headless_usage();

// Runs the client until it is asked to stop (or, with exit_when_done,
// until every torrent is complete or failed). Returns 0, or 1 when a
// torrent could not be added or ended in error, or the start failed.
int run_headless(const HeadlessOptions& options, std::FILE* out, std::FILE* err);

// The save-location question answered with nobody there to ask: `folder`
// for a multi-file torrent, the proposed (already safe) file name inside it
// for a single file. Either way the torrent's data stays in `folder`.
std::optional<std::u16string> unattended_save_location(const SaveLocationQuestion& q, std::u16string_view folder);

// The folder a hand-off carries for `torrent` when `folder` was given with
// --directory: for a multi-file torrent its own folder as the folder-chosen
// rule gives it (FOLDER/NAME, or FOLDER itself), else `folder`.
std::u16string hand_off_directory(std::u16string_view torrent, std::u16string_view folder);

// Whole command line to exit code (used by the program's entry).
int headless_main(int argc, char** argv);

}  // namespace vx
