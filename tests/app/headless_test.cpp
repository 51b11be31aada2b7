// The headless client: its options, the progress display in both forms,
// and the program itself run as separate processes on loopback: one
// instance downloading from another, failures that end with status 1 and
// their texts, a second start handing its torrent over, and the folders
// that XDG_CONFIG_HOME and XDG_RUNTIME_DIR choose.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/headless.h"
#include "app/progress_display.h"
#include "app_test_support.h"
#include "platform/utf.h"
#include "torrent_files.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::error_output;
using test::TempFolder;

// Bounds each wait for a start-up line, a process exit or a hand-over; kTransferLimit is used only
// where a whole download between two processes must finish.
constexpr auto kStartLimit = 30s;
constexpr auto kTransferLimit = 120s;

// Copies each byte into one char16_t, so only ASCII arguments come out as their UTF-16 form, e.g.
// "--port" becomes u"--port"; this builds argument lists in the form parse_headless_options takes.
std::vector<std::u16string> words(std::initializer_list<const char*> list) {
  std::vector<std::u16string> out;
  for (const char* w : list) out.emplace_back(std::u16string(w, w + std::char_traits<char>::length(w)));
  return out;
}

// ---------------------------------------------------------------- options

TEST(HeadlessOptions, ReadsEveryOptionInAnyOrder) {
  // Options, repeated --peer values and torrent paths are mixed in one list; everything after "--"
  // is taken as a torrent even when it starts with dashes, so "--odd-name.torrent" becomes the
  // third torrent.
  HeadlessParse p = parse_headless_options(words({"--headless", "a.torrent", "--port", "0", "--peer", "127.0.0.1:6881",
                                                  "--directory", "/data", "--peer", "10.0.0.2:51413", "b.torrent",
                                                  "--exit-when-done", "--settings", "/cfg", "--plain", "--verbose",
                                                  "--", "--odd-name.torrent"}));
  ASSERT_EQ(p.error, "");
  const HeadlessOptions& o = p.options;
  // Torrents keep the order they were given in, whatever options come between them.
  EXPECT_EQ(o.torrents, words({"a.torrent", "b.torrent", "--odd-name.torrent"}));
  // "--port 0" is kept as a present zero, which is not the same as no port at all.
  EXPECT_EQ(o.port, std::optional<uint16_t>(0));
  ASSERT_EQ(o.peers.size(), 2u);
  EXPECT_EQ(o.peers[0].address, 0x7F000001u);
  EXPECT_EQ(o.peers[0].port, 6881);
  EXPECT_EQ(o.peers[1].address, 0x0A000002u);
  EXPECT_EQ(o.peers[1].port, 51413);
  EXPECT_EQ(o.directory, std::optional<std::u16string>(u"/data"));
  EXPECT_EQ(o.settings_folder, std::optional<std::u16string>(u"/cfg"));
  EXPECT_TRUE(o.exit_when_done);
  EXPECT_TRUE(o.plain);
  EXPECT_TRUE(o.verbose);
  EXPECT_FALSE(o.help);

  // With only --headless there is no error, no torrent, no port and exit_when_done stays off: the
  // defaults every other option changes.
  HeadlessParse none = parse_headless_options(words({"--headless"}));
  EXPECT_EQ(none.error, "");
  EXPECT_TRUE(none.options.torrents.empty());
  EXPECT_FALSE(none.options.port.has_value());
  EXPECT_FALSE(none.options.exit_when_done);
}

TEST(HeadlessOptions, DhtIsOffUnlessAskedForAndItsNodesReplaceTheSetting) {
  // One row per argument list: whether DHT ends up on, and the node list expected, where nullopt
  // means the setting's own list is kept.
  struct Case {
    std::vector<std::u16string> args;
    bool dht;
    std::optional<std::vector<DhtHostPort>> nodes;
  };
  using Nodes = std::vector<DhtHostPort>;
  // A torrent alone leaves DHT off; --dht turns it on without nodes; any --dht-node also turns it
  // on and its values replace the list in the order given; "none" gives an empty list, which
  // differs from nullopt.
  const std::vector<Case> cases = {
      {words({"a.torrent"}), false, std::nullopt},
      {words({"--dht"}), true, std::nullopt},
      {words({"--dht-node", "127.0.0.10:7000"}), true, Nodes{{"127.0.0.10", 7000}}},
      {words({"--dht-node", "127.0.0.10:7000", "--dht-node", "router.example:6881"}), true,
       Nodes{{"127.0.0.10", 7000}, {"router.example", 6881}}},
      {words({"--dht-node", "none"}), true, Nodes{}},
  };
  for (const Case& c : cases) {
    HeadlessParse p = parse_headless_options(c.args);
    ASSERT_EQ(p.error, "");
    EXPECT_EQ(p.options.dht, c.dht);
    EXPECT_EQ(p.options.dht_nodes, c.nodes);
  }
  // A node without a port and one with port 0 are both refused with the same text; --dht-node with
  // nothing after it gets its own message.
  EXPECT_EQ(parse_headless_options(words({"--dht-node", "127.0.0.1"})).error,
            "--dht-node needs HOST:PORT, e.g. 127.0.0.10:6881");
  EXPECT_EQ(parse_headless_options(words({"--dht-node", "h:0"})).error,
            "--dht-node needs HOST:PORT, e.g. 127.0.0.10:6881");
  EXPECT_EQ(parse_headless_options(words({"--dht-node"})).error, "--dht-node needs a value");
}

TEST(HeadlessOptions, RejectsWhatItCannotUse) {
  // Each row is one argument list the parser must refuse, with the exact error text it must give.
  struct Case {
    std::vector<std::u16string> args;
    std::string error;
  };
  // Ports run from 0 to 65535, so 65536 and "12ab" fail alike; a peer needs a literal IP, so
  // "localhost" fails, and a nonzero port; an empty --settings counts as no value.
  const std::vector<Case> cases = {
      {words({"--port"}), "--port needs a value"},
      {words({"--port", "65536"}), "--port needs a number from 0 to 65535"},
      {words({"--port", "12ab"}), "--port needs a number from 0 to 65535"},
      {words({"--peer", "localhost:80"}), "--peer needs IP:PORT, e.g. 127.0.0.1:6881"},
      {words({"--peer", "127.0.0.1"}), "--peer needs IP:PORT, e.g. 127.0.0.1:6881"},
      {words({"--peer", "127.0.0.1:0"}), "--peer needs IP:PORT, e.g. 127.0.0.1:6881"},
      {words({"--directory"}), "--directory needs a value"},
      {words({"--settings", ""}), "--settings needs a value"},
      {words({"--frobnicate"}), "unknown option --frobnicate"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_headless_options(c.args).error, c.error);
  // Only two option names are looked for in the usage text, not its whole wording.
  EXPECT_NE(headless_usage().find("--peer IP:PORT"), std::string::npos);
  EXPECT_NE(headless_usage().find("--exit-when-done"), std::string::npos);
}

// ---------------------------------------------------------------- display

// What a display wrote into a temporary file.
class Captured {
 public:
  // tmpfile opens a nameless file for both reading and writing that is removed when closed; if it
  // fails, file_ stays null and the destructor skips fclose.
  Captured() : file_(tmpfile()) {}
  ~Captured() {
    if (file_) fclose(file_);
  }
  std::FILE* file() { return file_; }
  // Returns only what was written since the previous take, so each check sees one step's output:
  // flush any buffered writes, read from read_ to the current end, then move read_ forward.
  std::string take() {
    std::fflush(file_);
    const long end = std::ftell(file_);
    std::string text(size_t(end - read_), '\0');
    std::fseek(file_, read_, SEEK_SET);
    const size_t n = std::fread(text.data(), 1, text.size(), file_);
    // fread may return fewer bytes than asked for, so the string is cut to what was read.
    text.resize(n);
    read_ = end;
    // A stream open for update needs a seek between reading and writing, and the display's next
    // writes must go after the text already there, so the position goes back to the end.
    std::fseek(file_, 0, SEEK_END);
    return text;
  }

 private:
  std::FILE* file_;
  // Offset of the first byte take has not yet returned.
  long read_ = 0;
};

// Sets only name, progress and status, leaving every other field at its default; progress is in
// tenths of a percent, so 453 shows as 45.3%.
TorrentProgress row(std::u16string name, uint32_t progress, std::u16string status) {
  TorrentProgress p;
  p.name = std::move(name);
  p.progress = progress;
  p.status = std::move(status);
  return p;
}

TEST(ProgressDisplay, LineTexts) {
  TorrentProgress p = row(u"ubuntu.iso", 453, u"Downloading");
  // The expected texts fit 1024-byte units with the digit cut rather than rounded: 1500000/1048576
  // is 1.43, shown as "1.4 MB/s", and 300/1024 is 0.29, shown as "0.2 kB/s".
  p.download_rate = 1500000;
  p.upload_rate = 300;
  p.peers = 3;
  p.seeds = 1;
  // A time_left of 80 seconds is written as "1m 20s"; "1 seed" is singular where a count of 0
  // gives "0 seeds".
  p.time_left = 80;
  EXPECT_EQ(plain_progress_line(p),
            "ubuntu.iso: 45.3% Downloading, 3 peers (1 seed), down 1.4 MB/s, up 0.2 kB/s, 1m 20s left");
  // At 120 columns the name is padded to 24 columns: "ubuntu.iso" is 10, so 14 spaces follow; the
  // 20-cell bar fills 9 cells for 45.3% (453 × 20 / 1000 = 9.06, cut to 9).
  const std::string live = live_progress_line(p, 120);
  EXPECT_EQ(live.substr(0, 24), "ubuntu.iso" + std::string(24 - 10, ' '));
  EXPECT_NE(live.find("[#########-----------]"), std::string::npos);
  EXPECT_NE(live.find(" 45.3%"), std::string::npos);
  EXPECT_NE(live.find("1m 20s"), std::string::npos);
  EXPECT_NE(live.find("Downloading"), std::string::npos);

  // No time without an estimate; names cannot drive the terminal.
  TorrentProgress odd = row(u"evil\x1b[2Jname", 1000, u"Seeding");
  // The plain line shows the escape character as "?" and has no time field, since the default
  // time_left gives no estimate; the live line keeps no escape byte at all.
  EXPECT_EQ(plain_progress_line(odd), "evil?[2Jname: 100.0% Seeding, 0 peers (0 seeds), down 0.0 kB/s, up 0.0 kB/s");
  EXPECT_EQ(live_progress_line(odd).find('\x1b'), std::string::npos);
  TorrentProgress longer = row(u"a-very-long-torrent-name-that-goes-on", 0, u"Queued");
  // A name too long for its column is cut and ends in "..." and a space: at 120 columns 26
  // characters survive (30 columns in all), at 80 only "a-very-lo" (13 columns).
  EXPECT_EQ(live_progress_line(longer, 120).substr(0, 30), "a-very-long-torrent-name-t... ");
  EXPECT_EQ(live_progress_line(longer, 80).substr(0, 13), "a-very-lo... ");
}

TEST(ProgressDisplay, TrackerTextIsShownPrintableAndShortAndAChangePrintsALine) {
  TorrentProgress p = row(u"set", 500, u"Downloading");
  p.tracker = u"working with 2 peers";
  // A tracker text adds a ", tracker: …" field at the end of the plain line; in the live line it
  // follows two spaces.
  EXPECT_EQ(plain_progress_line(p),
            "set: 50.0% Downloading, 0 peers (0 seeds), down 0.0 kB/s, up 0.0 kB/s, tracker: working with 2 peers");
  EXPECT_NE(live_progress_line(p, 200).find("  tracker: working with 2 peers"), std::string::npos);

  // A tracker's failure text cannot drive the terminal or flood the line.
  p.tracker = u"Failure: \x1b[2J" + std::u16string(200, u'x');
  const std::string field = tracker_field(p);
  EXPECT_EQ(field.find('\x1b'), std::string::npos);
  EXPECT_EQ(field.size(), std::string("tracker: ").size() + kTrackerFieldWidth);

  Captured out;
  ProgressDisplay d(out.file(), ProgressStyle::lines);
  TorrentProgress q = row(u"set", 0, u"Downloading");
  // The first show's lines are thrown away, so the check below sees only what the tracker change
  // alone printed.
  d.show({q});
  (void)out.take();
  q.tracker = u"UDP tracker did not answer";
  d.show({q});
  EXPECT_EQ(out.take(), "set: 0.0% Downloading, 0 peers (0 seeds), down 0.0 kB/s, up 0.0 kB/s, tracker: UDP tracker did "
                        "not answer\n");
}

TEST(ProgressDisplay, PlainLinesOnlyWhenStatusOrTenthChanges) {
  Captured out;
  ProgressDisplay d(out.file(), ProgressStyle::automatic);  // a file: plain lines
  // style() reports the style it resolved to, not automatic.
  EXPECT_EQ(d.style(), ProgressStyle::lines);
  // The first show prints every row; showing the very same rows again prints nothing.
  d.show({row(u"a", 0, u"Checked 0.0%"), row(u"b", 0, u"Queued")});
  EXPECT_EQ(out.take(),
            "a: 0.0% Checked 0.0%, 0 peers (0 seeds), down 0.0 kB/s, up 0.0 kB/s\n"
            "b: 0.0% Queued, 0 peers (0 seeds), down 0.0 kB/s, up 0.0 kB/s\n");
  d.show({row(u"a", 0, u"Checked 0.0%"), row(u"b", 0, u"Queued")});
  EXPECT_EQ(out.take(), "");
  // Small steps add up to the next tenth.
  d.show({row(u"a", 0, u"Checked 0.0%"), row(u"b", 60, u"Downloading")});
  d.show({row(u"a", 0, u"Checked 0.0%"), row(u"b", 95, u"Downloading")});
  EXPECT_EQ(out.take(), "b: 6.0% Downloading, 0 peers (0 seeds), down 0.0 kB/s, up 0.0 kB/s\n");
  d.show({row(u"a", 0, u"Checked 0.0%"), row(u"b", 130, u"Downloading")});
  EXPECT_EQ(out.take(), "b: 13.0% Downloading, 0 peers (0 seeds), down 0.0 kB/s, up 0.0 kB/s\n");
  // A message is written as one line of its own, whatever rows were shown before.
  d.message("a: complete");
  EXPECT_EQ(out.take(), "a: complete\n");
}

TEST(ProgressDisplay, KeyedRowsAreTheirOwnTorrentsAndAnUnchangedRevisionPrintsNothing) {
  Captured out;
  ProgressDisplay d(out.file(), ProgressStyle::lines);
  // Two torrents of the same name: each keeps its own last printed line.
  TorrentProgress a = row(u"same", 0, u"Queued");
  TorrentProgress b = row(u"same", 500, u"Downloading");
  // Keys set apart the rows that share a name, and each key keeps its own last printed line, so
  // both rows print.
  a.key = 1;
  b.key = 2;
  a.revision = b.revision = 1;
  d.show({a, b});
  EXPECT_EQ(out.take(),
            "same: 0.0% Queued, 0 peers (0 seeds), down 0.0 kB/s, up 0.0 kB/s\n"
            "same: 50.0% Downloading, 0 peers (0 seeds), down 0.0 kB/s, up 0.0 kB/s\n");
  // Only b's revision moved, so only b prints; the same revisions shown once more print nothing.
  b.progress = 610;
  b.revision = 2;
  d.show({a, b});
  EXPECT_EQ(out.take(), "same: 61.0% Downloading, 0 peers (0 seeds), down 0.0 kB/s, up 0.0 kB/s\n");
  d.show({a, b});
  EXPECT_EQ(out.take(), "");
  // A torrent that went away and one that came: the newcomer prints.
  TorrentProgress c = row(u"other", 0, u"Checked 0.0%");
  c.key = 3;
  c.revision = 1;
  // b's revision is unchanged, so b stays silent even though a left the list.
  d.show({b, c});
  EXPECT_EQ(out.take(), "other: 0.0% Checked 0.0%, 0 peers (0 seeds), down 0.0 kB/s, up 0.0 kB/s\n");
}

TEST(ProgressDisplay, LiveBlockIsDrawnAgainOnlyWhenARowOrTheWidthChanged) {
  Captured out;
  // The third argument gives the width in columns; it is changed later through set_columns.
  ProgressDisplay d(out.file(), ProgressStyle::live, 120);
  TorrentProgress a = row(u"a", 500, u"Downloading");
  TorrentProgress b = row(u"b", 0, u"Queued");
  a.key = 1;
  b.key = 2;
  a.revision = b.revision = 1;
  d.show({a, b});
  EXPECT_NE(out.take(), "");
  d.show({a, b});
  EXPECT_EQ(out.take(), "") << "the same revisions: nothing to draw";
  a.progress = 600;
  a.revision = 2;
  d.show({a, b});
  const std::string redrawn = out.take();
  // A redraw starts with a carriage return, ESC[2A to move up over the two rows drawn before and
  // ESC[J to clear to the end of the screen, then draws the rows anew.
  EXPECT_EQ(redrawn.rfind("\r\x1b[2A\x1b[J", 0), 0u);
  EXPECT_NE(redrawn.find(" 60.0%"), std::string::npos);
  // A width change alone, or the same rows in another order, draws the block again though no
  // revision moved.
  d.set_columns(100);
  d.show({a, b});
  EXPECT_NE(out.take(), "") << "a new width lays the block out again";
  d.show({b, a});
  EXPECT_NE(out.take(), "") << "a new order is a new block";
}

TEST(ProgressDisplay, LiveBlockIsRedrawnInPlace) {
  Captured out;
  ProgressDisplay d(out.file(), ProgressStyle::live, 120);
  // These rows have no key or revision set; the block is still redrawn when their content changes.
  d.show({row(u"a", 500, u"Downloading"), row(u"b", 0, u"Queued")});
  const std::string first = out.take();
  EXPECT_EQ(first.find("\x1b[2A"), std::string::npos);  // nothing to go back over yet
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 2);
  // 50% fills 10 of the 20 cells, and the percent is right-aligned in six columns: " 50.0%"
  // follows the bar after two spaces, "100.0%" after one.
  EXPECT_NE(first.find("[##########----------]  50.0%"), std::string::npos);

  d.show({row(u"a", 1000, u"Seeding"), row(u"b", 0, u"Queued")});
  const std::string second = out.take();
  EXPECT_EQ(second.rfind("\r\x1b[2A\x1b[J", 0), 0u);  // back up two lines and clear them
  EXPECT_NE(second.find("[####################] 100.0%"), std::string::npos);

  // A message goes above the block, which is drawn again below it.
  d.message("a: complete");
  // The message goes back over the two-row block and clears it, then writes the message and the
  // block again: one line plus two rows gives three line ends.
  const std::string third = out.take();
  EXPECT_EQ(third.rfind("\r\x1b[2A\x1b[Ja: complete\n", 0), 0u);
  EXPECT_EQ(std::count(third.begin(), third.end(), '\n'), 3);
}

// The lines a live display drew (escape sequences and line ends taken out).
std::vector<std::string> drawn_lines(const std::string& output) {
  // Drops each CSI sequence, ESC and '[' followed by bytes up to a final byte from '@' to '~', and
  // every '\r'; each '\n' ends a line, and text after the last one is not kept.
  // "\r\x1b[2A\x1b[Jab\n" gives {"ab"}.
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < output.size(); ++i) {
    if (output[i] == '\x1b' && i + 1 < output.size() && output[i + 1] == '[') {
      i += 2;
      while (i < output.size() && !(output[i] >= '@' && output[i] <= '~')) ++i;
      // The while stops on the final byte; the loop's ++i then steps past it.
      continue;
    }
    if (output[i] == '\r') continue;
    if (output[i] == '\n') {
      lines.push_back(line);
      line.clear();
      continue;
    }
    line += output[i];
  }
  return lines;
}

// Measures in display columns rather than bytes, through text_columns on the UTF-16 form, so a
// wide character counts as two.
size_t columns(const std::string& utf8) { return text_columns(os::utf8_to_utf16(utf8)); }

// Display column at which `needle` starts in `line`.
size_t column_of(const std::string& line, const std::string& needle) {
  // npos when needle is absent; otherwise the columns of the text before it, so positions compare
  // across rows whose names hold wide characters.
  const size_t at = line.find(needle);
  return at == std::string::npos ? std::string::npos : columns(line.substr(0, at));
}

// Three rows that each strain a different field: a long name with large rates and counts, a name
// of wide characters, and a short name with a long error status.
std::vector<TorrentProgress> busy_rows() {
  TorrentProgress a = row(u"Some.Linux.Distribution.2026.x86_64.DVD-with-extras.iso", 453, u"Downloading");
  a.download_rate = 123456789;
  a.upload_rate = 98765;
  a.peers = 123;
  a.seeds = 45;
  // 3 × 86400 + 5000 seconds is 3 days, 1 hour, 23 minutes and 20 seconds, the widest time text,
  // shown as "3d 1h 23m".
  a.time_left = 3 * 86400 + 5000;
  // Wide characters take two columns each.
  TorrentProgress b = row(u"\u65e5\u672c\u8a9e\u306e\u540d\u524d\u306e\u9577\u3044\u30c8\u30ec\u30f3\u30c8\u30d5\u30a1\u30a4\u30eb", 1000,
                          u"Seeding");
  TorrentProgress c = row(u"short", 0, u"Error: the disk is full and the file could not be written at all");
  return {a, b, c};
}

TEST(ProgressDisplay, LinesFitTheTerminalWidthNameCutFirst) {
  const std::vector<TorrentProgress> rows = busy_rows();
  // At each width every line stays within one column less than the width, so the last column is
  // never written.
  for (int width : {80, 120}) {
    SCOPED_TRACE(width);
    const std::vector<std::string> lines = live_progress_block(rows, width);
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) EXPECT_LE(columns(line), size_t(width - 1)) << line;
    // The long names give way, with a mark that they were cut.
    EXPECT_NE(lines[0].find("..."), std::string::npos);
    EXPECT_NE(lines[1].find("..."), std::string::npos);
    EXPECT_EQ(lines[2].rfind("short ", 0), 0u);
    // Columns line up across rows, whatever the names hold.
    EXPECT_EQ(column_of(lines[0], "45.3%"), column_of(lines[1], "100.0%") + 1);
    // "D " marks the download rate; it sits at the same column in every row.
    EXPECT_EQ(column_of(lines[0], "D "), column_of(lines[2], "D "));
    EXPECT_EQ(column_of(lines[1], "Seeding"), column_of(lines[2], "Error:"));
    // Rates, percent and status always stay.
    for (const std::string& line : lines) {
      EXPECT_NE(line.find("D "), std::string::npos);
      EXPECT_NE(line.find('%'), std::string::npos);
    }
    EXPECT_NE(lines[2].find("Error: the"), std::string::npos);
  }
  // 120 columns hold every field; 80 columns drop the bar first.
  const std::vector<std::string> wide_lines = live_progress_block(rows, 120);
  EXPECT_NE(wide_lines[0].find("[#########-----------]"), std::string::npos);
  EXPECT_NE(wide_lines[0].find("peers 123 (45)"), std::string::npos);
  EXPECT_NE(wide_lines[0].find("U "), std::string::npos);
  EXPECT_GT(column_of(wide_lines[0], "["), 24u);  // the name got the room that was left
  const std::vector<std::string> narrow_lines = live_progress_block(rows, 80);
  // At 80 columns the bar goes first, while the peer counts stay.
  EXPECT_EQ(narrow_lines[0].find('['), std::string::npos);
  EXPECT_NE(narrow_lines[0].find("peers 123 (45)"), std::string::npos);
  // Columns as wide as their widest text ("peers 123 (45)", "3d 1h 23m")
  // leave no room for the upload rate either; the name gets what is left.
  EXPECT_EQ(narrow_lines[0].find("U "), std::string::npos);
  // The name keeps at least kMinProgressNameWidth columns, plus the two that follow it before the
  // percent.
  EXPECT_GE(column_of(narrow_lines[0], "45.3%"), kMinProgressNameWidth + 2);
  EXPECT_EQ(column_of(narrow_lines[0], "Downloading"), column_of(narrow_lines[1], "Seeding"));
  // A very narrow terminal still gets whole rows, cut at its edge.
  for (const std::string& line : live_progress_block(rows, 30)) EXPECT_LE(columns(line), 29u);
}

// The trackers' state is what tells a stuck download from a slow one: from
// 80 columns on it is shown whole, other fields giving way first.
TEST(ProgressDisplay, TrackerStateKeepsItsRoomFrom80Columns) {
  std::vector<TorrentProgress> rows = busy_rows();
  rows[0].tracker = u"working with 123 peers";
  // A time_left of 80 makes the time column "1m 20s", narrower than the "3d 1h 23m" of busy_rows.
  rows[0].time_left = 80;
  rows[1].tracker = u"Connection refused by the tracker at 127.0.0.1";
  for (int width : {80, 100, 140}) {
    SCOPED_TRACE(width);
    const std::vector<std::string> lines = live_progress_block(rows, width);
    for (const std::string& line : lines) EXPECT_LE(columns(line), size_t(width - 1)) << line;
    // The tracker field follows the status after two spaces, whole, at every width tried.
    EXPECT_NE(lines[0].find("Downloading  tracker: working with 123 peers"), std::string::npos) << lines[0];
    // A long text keeps kTrackerRoom columns at the least.
    EXPECT_NE(lines[1].find("tracker: Connection refused by t"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("Error: the"), std::string::npos);
    EXPECT_EQ(column_of(lines[0], "tracker:"), column_of(lines[1], "tracker:")) << lines[0] << "\n" << lines[1];
    EXPECT_NE(lines[0].find("45.3%"), std::string::npos);
  }
  // The peer counts are required only at 140 columns; at the narrower widths they may give way to
  // the tracker field.
  EXPECT_NE(live_progress_block(rows, 140)[0].find("peers 123 (45)"), std::string::npos);
}

TEST(ProgressDisplay, ColumnsFromTheEnvironmentWinAndStayOverResizes) {
  struct Case {
    std::optional<std::string> env;
    int expected;
  };
  // A positive COLUMNS value in range wins; unset, "0", text that is not a number, or a value too
  // large falls back to kDefaultProgressColumns.
  const std::vector<Case> cases = {
      {"100", 100}, {std::nullopt, kDefaultProgressColumns}, {"0", kDefaultProgressColumns},
      {"wide", kDefaultProgressColumns}, {"99999999999", kDefaultProgressColumns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    test::EnvOverride columns_env("COLUMNS", c.env);
    Captured out;
    ProgressDisplay d(out.file(), ProgressStyle::live);
    EXPECT_EQ(d.columns(), c.expected);
    // set_columns is ignored when COLUMNS gave the width and takes effect when the width came from
    // the default.
    d.set_columns(60);
    EXPECT_EQ(d.columns(), c.expected == 100 ? 100 : 60);
  }
}

TEST(ProgressDisplay, SeveralTorrentsAreRedrawnInPlaceAt80And120Columns) {
  for (int width : {80, 120}) {
    SCOPED_TRACE(width);
    Captured out;
    ProgressDisplay d(out.file(), ProgressStyle::live, width);
    d.show(busy_rows());
    const std::string first = out.take();
    d.show(busy_rows());
    const std::string second = out.take();
    // Back up exactly the three rows drawn, clear, draw three again.
    EXPECT_EQ(second.rfind("\r\x1b[3A\x1b[J", 0), 0u);
    for (const std::string& output : {first, second}) {
      const std::vector<std::string> lines = drawn_lines(output);
      ASSERT_EQ(lines.size(), 3u);
      for (const std::string& line : lines) EXPECT_LE(columns(line), size_t(width - 1)) << line;
    }
  }
}

TEST(ProgressDisplay, ANarrowerTerminalIsClearedByTheRowsItWrappedInto) {
  Captured out;
  ProgressDisplay d(out.file(), ProgressStyle::live, 120);
  d.show(busy_rows());
  const std::vector<std::string> before = drawn_lines(out.take());
  // The terminal shrank: each line drawn for 120 columns now takes two rows.
  d.set_columns(80);
  d.show(busy_rows());
  size_t rows = 0;
  // Each line drawn for 120 columns is wider than 80 but below 160, so it now takes two rows:
  // ceil(columns / 80) summed over three lines gives 6, and the redraw moves up 6.
  for (const std::string& line : before) rows += (columns(line) + 79) / 80;
  EXPECT_EQ(rows, 6u);
  EXPECT_EQ(out.take().rfind("\r\x1b[6A\x1b[J", 0), 0u);
  d.show(busy_rows());
  // The block just drawn was laid out for 80 columns, so the next redraw goes back to moving up 3.
  EXPECT_EQ(out.take().rfind("\r\x1b[3A\x1b[J", 0), 0u);
}

// ---------------------------------------------------------------- the program

std::string program() { return VELLOX_PROGRAM; }

// Reads stdout lines until one starts with `prefix`; its rest, or none.
std::optional<std::string> read_until_line(ChildProcess& p, const std::string& prefix,
                                         std::chrono::milliseconds limit, std::vector<std::string>* seen = nullptr) {
  // One deadline for the whole search; each read gets only the time left, so many lines together
  // cannot stretch the wait past the limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    std::optional<std::string> line = p.read_line(left);
    // No line, whether because the time ran out or the output ended, ends the search with no
    // result.
    if (!line) return std::nullopt;
    // seen gets every line read, the matching one included, so a caller can later tell whether a
    // line already went by.
    if (seen) seen->push_back(*line);
    // Returns the rest after the prefix: "Listening on port 51413" with prefix "Listening on port
    // " gives "51413".
    if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
  }
  return std::nullopt;
}


// A headless instance that seeds `torrent` from `data`; its port.
std::optional<uint16_t> start_seeder(ChildProcess& seeder) {
  // Waits for the port line first, then for "set: complete", the torrent used by the download
  // test; only then is the port text turned into a number.
  std::optional<std::string> port = read_until_line(seeder, "Listening on port ", kStartLimit);
  if (!port) return std::nullopt;
  if (!read_until_line(seeder, "set: complete", kStartLimit)) return std::nullopt;
  return uint16_t(std::stoi(*port));
}

TEST(Headless, DownloadsFromAnotherInstanceAndExitsWhenDone) {
  TempFolder root;
  test::write_data_file(root / "seed/set/a.bin", 300000, 1);
  test::write_data_file(root / "seed/set/sub/b.bin", 170000, 2);
  test::write_data_file(root / "seed/set/c.bin", 1000, 3);
  // The torrent describes the folder seed/set with its three files, one of them in a subfolder.
  test::make_torrent_file(root / "seed/set", root / "set.torrent");

  // Two instances side by side, each with its own settings folder.
  ChildProcess seeder({program(), "--headless", "--settings", root / "cfg-seed", "--port", "0", "--directory",
                       root / "seed/set", root / "set.torrent"});
  ASSERT_TRUE(seeder.started());
  // Port 0 lets the seeder pick its own port; the one it prints is read back for the leecher.
  std::optional<uint16_t> port = start_seeder(seeder);
  ASSERT_TRUE(port) << error_output(seeder);

  // --peer points the leecher at the seeder on loopback, and --exit-when-done lets it end by
  // itself once the set is complete.
  ChildProcess leecher({program(), "--headless", "--settings", root / "cfg-dl", "--port", "0", "--directory",
                        root / "dl", "--exit-when-done", "--peer", "127.0.0.1:" + std::to_string(*port),
                        root / "set.torrent"});
  std::vector<std::string> lines;
  EXPECT_TRUE(read_until_line(leecher, "set: complete", kTransferLimit, &lines)) << error_output(leecher);
  // Exit status 0 means it finished its torrent and left by itself.
  EXPECT_EQ(leecher.wait(kStartLimit), 0) << error_output(leecher);
  // --directory is the folder downloads go in: the torrent gets its own
  // folder there.
  for (const char* f : {"a.bin", "sub/b.bin", "c.bin"})
    EXPECT_TRUE(test::same_file_contents(root / ("dl/set/" + std::string(f)), root / ("seed/set/" + std::string(f))))
        << f;
  // The kept copy went to the instance's own settings folder.
  EXPECT_TRUE(fs::exists(root / "cfg-dl/set.torrent"));

  // SIGTERM ends the seeder with status 0, and by then it has written settings.dat into its own
  // settings folder.
  seeder.signal(SIGTERM);
  EXPECT_EQ(seeder.wait(kStartLimit), 0);
  EXPECT_TRUE(fs::exists(root / "cfg-seed/settings.dat"));
}

TEST(Headless, AHostileSingleFileNameStaysInTheWorkingFolder) {
  TempFolder root;
  // The single file's name tries to climb two folders up from where the data goes.
  const std::string hostile = "../../escape.bin";
  // The seed keeps the file under the name's on-disk form.
  test::write_data_file(root / "seed/.._.._escape.bin", 90000, 12);
  test::make_torrent_file(root / "seed/.._.._escape.bin", root / "escape.torrent", 32768, "", hostile);
  ChildProcess seeder({program(), "--headless", "--settings", root / "cfg-seed", "--port", "0", "--directory",
                       root / "seed", root / "escape.torrent"});
  std::optional<std::string> port = read_until_line(seeder, "Listening on port ", kStartLimit);
  ASSERT_TRUE(port) << error_output(seeder);
  ASSERT_TRUE(read_until_line(seeder, hostile + ": complete", kStartLimit)) << error_output(seeder);

  // No --directory: the working folder, two levels below the test folder.
  fs::create_directories(root / "a/b/work");
  // The second argument runs the leecher in a/b/work, so "../.." would reach the test folder
  // itself.
  ChildProcess leecher({program(), "--headless", "--settings", root / "cfg-dl", "--port", "0", "--exit-when-done",
                        "--plain", "--peer", "127.0.0.1:" + *port, root / "escape.torrent"},
                       root / "a/b/work");
  EXPECT_TRUE(read_until_line(leecher, ".._.._escape.bin: complete", kTransferLimit)) << error_output(leecher);
  EXPECT_EQ(leecher.wait(kStartLimit), 0) << error_output(leecher);
  // The file lands in the working folder under its on-disk form, with the slashes turned to
  // underscores, and nothing is written above it.
  EXPECT_TRUE(test::same_file_contents(root / "a/b/work/.._.._escape.bin", root / "seed/.._.._escape.bin"));
  EXPECT_FALSE(fs::exists(root / "escape.bin"));
  EXPECT_FALSE(fs::exists(root / "a/escape.bin"));
  std::vector<std::string> in_work;
  // The working folder holds that one file and nothing else.
  for (const auto& e : fs::directory_iterator(root / "a/b/work")) in_work.push_back(e.path().filename().string());
  EXPECT_EQ(in_work, std::vector<std::string>{".._.._escape.bin"});
  seeder.signal(SIGTERM);
  EXPECT_EQ(seeder.wait(kStartLimit), 0);
}

TEST(Headless, ATorrentFileThatDoesNotExistIsSaidAtOnce) {
  TempFolder root;
  ChildProcess p({program(), "--headless", "--settings", root / "cfg", "--port", "0", root / "nothing.torrent"});
  // A missing torrent ends with status 2 and a message naming its path, before the settings folder
  // is made.
  EXPECT_EQ(p.wait(kStartLimit), 2);
  EXPECT_NE(error_output(p).find("vellox: no such file: " + (root / "nothing.torrent")), std::string::npos);
  EXPECT_FALSE(fs::exists(root / "cfg"));
}

TEST(Headless, UnloadableTorrentEndsWithItsMessage) {
  TempFolder root;
  // A bencoded dictionary with only an announce key: it has no info dictionary, so loading fails.
  std::ofstream(root / "bad.torrent") << "d8:announce3:xyze";
  ChildProcess p({program(), "--headless", "--settings", root / "cfg", "--port", "0", "--exit-when-done",
                  root / "bad.torrent"});
  // A torrent that exists but cannot be loaded ends with status 1, not the 2 of a missing file.
  EXPECT_EQ(p.wait(kStartLimit), 1);
  // The reason follows, as --show gives it.
  EXPECT_NE(error_output(p).find("vellox: Unable to load \"bad.torrent\"! no info dictionary"), std::string::npos);
}

TEST(Headless, ATorrentErrorEndsWithStatusOneAndTheErrorText) {
  TempFolder root;
  test::write_data_file(root / "src/x.bin", 100000, 4);
  test::make_torrent_file(root / "src/x.bin", root / "x.torrent");
  // Where the file should be there is a folder: the data check fails.
  fs::create_directories(root / "dl/x.bin");
  ChildProcess p({program(), "--headless", "--settings", root / "cfg", "--port", "0", "--directory", root / "dl",
                  "--exit-when-done", root / "x.torrent"});
  EXPECT_EQ(p.wait(kStartLimit), 1);
  // The message names the file and carries the torrent's "Error: " status.
  EXPECT_NE(error_output(p).find("vellox: x.bin: Error: "), std::string::npos);
}

TEST(Headless, ASecondStartHandsItsTorrentsToTheRunningInstance) {
  TempFolder root;
  fs::create_directories(root / "config");
  fs::create_directories(root / "runtime");
  // The runtime folder is made owner-only before any instance uses it.
  fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  // Both XDG variables point into the test folder, so the settings and the hand-over channel used
  // here stay out of the user's own folders.
  test::EnvOverride config("XDG_CONFIG_HOME", root / "config");
  test::EnvOverride runtime("XDG_RUNTIME_DIR", root / "runtime");
  test::write_data_file(root / "one/one.bin", 40000, 5);
  test::make_torrent_file(root / "one/one.bin", root / "one.torrent");
  test::write_data_file(root / "two/two.bin", 50000, 6);
  test::make_torrent_file(root / "two/two.bin", root / "two.torrent");

  // No --settings: the instance's settings folder comes from XDG_CONFIG_HOME, as the checks at the
  // end show.
  ChildProcess running({program(), "--headless", "--port", "0"});
  ASSERT_TRUE(read_until_line(running, "Listening on port ", kStartLimit)) << error_output(running);
  // The channel lives in the runtime folder, the settings under the config home.
  ASSERT_TRUE(test::wait_for_path(root / "runtime/Vellox4823DF041B09", 10s));

  // The window's entry and another headless start both hand over and exit.
  std::vector<std::string> seen;
  // A start without --headless hands its torrent over and exits 0 too, instead of running on its
  // own.
  ChildProcess classic({program(), "--directory", root / "one", root / "one.torrent"});
  EXPECT_EQ(classic.wait(kStartLimit), 0);
  // seen keeps every line read while waiting, so a completion printed before "Added two.bin" is
  // not missed later.
  EXPECT_TRUE(read_until_line(running, "Added one.bin", kStartLimit, &seen));
  ChildProcess second({program(), "--headless", "--directory", root / "two", root / "two.torrent"});
  EXPECT_EQ(second.wait(kStartLimit), 0);
  EXPECT_TRUE(read_until_line(running, "Added two.bin", kStartLimit, &seen));
  // Both found their data where the senders said it is (the first may have
  // said so before the second was added).
  auto said = [&](const std::string& line) { return std::find(seen.begin(), seen.end(), line) != seen.end(); };
  for (const char* line : {"one.bin: complete", "two.bin: complete"}) {
    if (!said(line)) {
      EXPECT_TRUE(read_until_line(running, line, kStartLimit, &seen)) << line;
    }
  }

  // SIGINT is reported as "Stopping (signal 2)", and the instance then exits 0, with its settings
  // and its kept copies of both handed-over torrents in the config home.
  running.signal(SIGINT);
  std::vector<std::string> lines;
  EXPECT_TRUE(read_until_line(running, "Stopping (signal 2)", kStartLimit, &lines));
  EXPECT_EQ(running.wait(kStartLimit), 0);
  EXPECT_TRUE(fs::exists(root / "config/vellox/settings.dat"));
  EXPECT_TRUE(fs::exists(root / "config/vellox/one.torrent"));
  EXPECT_TRUE(fs::exists(root / "config/vellox/two.torrent"));
}

}  // namespace
}  // namespace vx
