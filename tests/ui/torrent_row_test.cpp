// The torrent list without widgets: status texts and icons for a table of
// torrent states, every column's text, the sort orders, the saved column
// state, the context menu's mask and label submenu, hotkey texts, the
// clipboard text and the status bar texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/queue.h"
#include "engine/torrent.h"
#include "engine/torrent_test_fixture.h"
#include "ui/column_state.h"
#include "ui/menu_table.h"
#include "ui/status_texts.h"
#include "ui/torrent_list_view.h"
#include "ui/torrent_menu.h"
#include "ui/torrent_row.h"
#include "ui_test_support.h"

// Qt and the font libraries keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  // Each line names a library or module whose leaks the leak sanitizer ignores.
  return "leak:libfontconfig\nleak:libQt6\nleak:libglib\nleak:libdbus\nleak:libxcb\nleak:libX11\nleak:qt_app\n";
}

namespace vx::ui {
namespace {

// The UTF-16 text goes through QString to become UTF-8 for comparisons.
std::string narrow(const std::u16string& s) { return test::qs(s).toStdString(); }

// One row of the state table holds the state bits, whether every piece is had, whether
// super-seeding is on, and the expected status text and icon index.
struct StateCase {
  const char* what;
  uint8_t state;
  bool complete;
  bool super_seeding;
  const char* status;
  int icon;
};

// The table sets the order of precedence. An error beats every other bit. A running torrent
// without the queued bit reads as forced and gets "[F]". Paused shows icon 3 while running but
// icon 2 when stopped. A torrent with no bits reads Finished when complete and Stopped otherwise.
TEST(TorrentRowStates, StatusTextAndIconFollowTheTorrentsState) {
  const StateCase cases[] = {
      {"error wins", kStateError | kStateRunning | kStateQueued, false, false, "Error: disk full", 6},
      {"checking", kStateChecking | kStateQueued, false, false, "Checked 0.0%", 2},
      {"started paused", kStateRunning | kStatePaused | kStateQueued, false, false, "Paused", 3},
      {"queued download", kStateRunning | kStateQueued, false, false, "Downloading", 0},
      {"queued seed", kStateRunning | kStateQueued, true, false, "Seeding", 1},
      {"queued super seed", kStateRunning | kStateQueued, true, true, "Super-Seeding", 1},
      {"forced download", kStateRunning, false, false, "Downloading [F]", 0},
      {"forced seed", kStateRunning, true, false, "Seeding [F]", 1},
      {"forced super seed", kStateRunning, true, true, "Super-Seeding [F]", 1},
      {"stopped paused", kStatePaused, false, false, "Paused", 2},
      {"waiting in queue", kStateQueued, false, false, "Queued", 8},
      {"waiting seed", kStateQueued, true, false, "Queued Seed", 9},
      {"finished", 0, true, false, "Finished", 7},
      {"stopped", 0, false, false, "Stopped", 2},
  };
  // A single service set is shared by every torrent the loop builds.
  EngineServices engine;
  for (const StateCase& c : cases) {
    Torrent t;
    t.set_services(engine);
    // One 100000-byte file in 32768-byte pieces gives four pieces.
    ASSERT_TRUE(t.load_metainfo(test::make_metainfo({{"film.mkv", 100000}}, 32768)));
    // Marking every piece as had makes the torrent complete, which turns "Downloading" into
    // "Seeding" and "Queued" into "Queued Seed".
    if (c.complete)
      for (uint32_t p = 0; p < t.piece_count; ++p) t.mark_had(p);
    t.state = c.state;
    if (c.super_seeding) t.flags2 |= kFlag2SuperSeeding;
    // The error text is appended to "Error: ", giving "Error: disk full".
    if (c.state & kStateError) t.error_text = u"disk full";
    const TorrentRow row = make_torrent_row(t, QueueConfig{}, false);
    EXPECT_EQ(narrow(cell_text(row, kColStatus)), c.status) << c.what;
    EXPECT_EQ(row.status_icon, c.icon) << c.what;
    EXPECT_EQ(narrow(cell_text(row, kColName)), "film.mkv") << c.what;
  }
}

// With the third argument true, a started and queued row gets a different icon at 500 than at
// 1000. A paused row keeps icon 3 either way.
TEST(TorrentRowStates, TrackersThatAllFailChangeTheRunningIcon) {
  EXPECT_EQ(row_status_icon(kRowStarted | kRowQueued, 500, true), 4);
  EXPECT_EQ(row_status_icon(kRowStarted | kRowQueued, 1000, true), 5);
  EXPECT_EQ(row_status_icon(kRowStarted | kRowPaused, 500, true), 3);
}

// The values are picked so each format shows in the expected texts. 1536 kB reads "1.50 MB". A
// progress of 333 is tenths of a percent, so it reads "33.3 %". A ratio of 1500 is thousandths, so
// it reads "1.500". An availability of 2<<16 plus 0x8000 reads "2.500". A time_left of 3725
// seconds reads "1h 2m", with the seconds dropped.
TorrentRow sample_row() {
  TorrentRow r;
  r.name = u"Big Buck Bunny";
  // The name sort compares name_key, so it must be the case-folded name.
  r.name_key = fold_case(r.name);
  r.total_size = 1536 * 1024;
  r.completed = 512 * 1024;
  r.downloaded = 600 * 1024;
  r.uploaded = 300;
  r.remaining = 1024 * 1024;
  r.progress = 333;
  r.connected_seeds = 2;
  r.swarm_seeds = 10;
  r.connected_peers = 3;
  r.swarm_peers = 40;
  r.download_rate = 2048;
  r.upload_rate = 0;
  r.time_left = 3725;
  r.ratio = 1500;
  r.availability = (2 << 16) | 0x8000;
  r.status = u"Downloading";
  r.queue_number = 3;
  r.label = u"films";
  // The Tracker column shows only the host of this URL, whose scheme is in capitals.
  r.tracker_url = u"HTTP://tracker.example.org:6969/announce";
  r.debug_counter = 7;
  return r;
}

TEST(TorrentColumns, EveryColumnHasItsText) {
  const TorrentRow r = sample_row();
  const std::vector<std::pair<int, std::string>> expected = {
      {kColName, "Big Buck Bunny"}, {kColQueue, "3"},          {kColSize, "1.50 MB"},
      {kColCompleted, "512 kB"},    {kColDownloaded, "600 kB"}, {kColRemaining, "1.00 MB"},
      {kColDone, "33.3 %"},         {kColStatus, "Downloading"}, {kColSeeds, "2 (10)"},
      {kColPeers, "3 (40)"},        {kColDownSpeed, "2.0 kB/s"}, {kColUpSpeed, "0.0 kB/s"},
      {kColEta, "1h 2m"},           {kColUploaded, "300 bytes"}, {kColRatio, "1.500"},
      {kColAvailability, "2.500"},  {kColLabel, "films"},      {kColTracker, "tracker.example.org"},
      {kColDebug, "7"},
  };
  // This guard fails if a column is added without an expected text.
  ASSERT_EQ(expected.size(), size_t(kTorrentColumnCount));
  for (const auto& [column, text] : expected) EXPECT_EQ(narrow(cell_text(r, column)), text) << "column " << column;
}

TEST(TorrentColumns, EmptyAndSpecialValues) {
  TorrentRow r = sample_row();
  r.queue_number = -4;
  r.below_seed_goal = true;
  r.time_left = 0;
  // A ratio of 1000000 reads "inf". A time_left of 0 and an availability of -1 give empty cells.
  r.ratio = 1000000;
  r.availability = -1;
  EXPECT_EQ(narrow(cell_text(r, kColQueue)), "*");
  EXPECT_EQ(narrow(cell_text(r, kColEta)), "");
  EXPECT_EQ(narrow(cell_text(r, kColRatio)), "inf");
  EXPECT_EQ(narrow(cell_text(r, kColAvailability)), "");
  r.below_seed_goal = false;
  EXPECT_EQ(narrow(cell_text(r, kColQueue)), "");
  EXPECT_EQ(queue_number_of(8), 1);
  EXPECT_EQ(queue_number_of(12), 3);
  EXPECT_EQ(queue_number_of(-1), -4);
  // A URL with a port and path but no dotted host part before the colon yields "udp", which is the
  // text before its first colon.
  EXPECT_EQ(narrow(tracker_host(u"udp://x.example:80/a")), "udp");
}

TEST(TorrentColumns, HeadersAndMenuNamesOfTheTable) {
  const auto columns = torrent_columns();
  ASSERT_EQ(columns.size(), size_t(kTorrentColumnCount));
  // Columns have a short header text and a longer menu text, which may be the same.
  EXPECT_EQ(narrow(std::u16string(column_header_text(columns[kColAvailability]))), "Avail.");
  EXPECT_EQ(narrow(std::u16string(column_menu_text(columns[kColAvailability]))), "Availability");
  EXPECT_EQ(narrow(std::u16string(column_menu_text(columns[kColName]))), "Name");
  const ColumnState d = default_column_state(columns);
  std::vector<int> hidden;
  for (int i = 0; i < kTorrentColumnCount; ++i)
    if (d.columns[size_t(i)].hidden) hidden.push_back(i);
  // Five columns start hidden in the default layout.
  EXPECT_EQ(hidden, (std::vector<int>{kColCompleted, kColDownloaded, kColRemaining, kColTracker, kColDebug}));
}

// Rows named after their order under a first click on each column.
std::vector<std::string> sorted_names(std::vector<TorrentRow> rows, int column, bool descending = false) {
  // stable_sort keeps the input order for pairs that compare_rows calls equal. compare_rows
  // returns a negative value when a goes first.
  std::stable_sort(rows.begin(), rows.end(),
                   [&](const TorrentRow& a, const TorrentRow& b) { return compare_rows(a, b, column, descending) < 0; });
  std::vector<std::string> names;
  for (const TorrentRow& r : rows) names.push_back(narrow(r.name));
  return names;
}

// Only the name and its folded key are set; every other field keeps its default.
TorrentRow named(const std::u16string& name) {
  TorrentRow r;
  r.name = name;
  r.name_key = fold_case(name);
  return r;
}

// Each kind of column has its own first-click order. Names go up, ignoring case. Sizes go larger
// first. For ETA, a time_left of 0 comes first and then the sooner times. Status texts go in
// reverse. Equal download rates, 5 and 5, fall back to name order.
TEST(TorrentSort, FirstClickOrdersOfEachKindOfColumn) {
  TorrentRow a = named(u"alpha"), b = named(u"Beta"), c = named(u"gamma");
  a.total_size = 10, b.total_size = 30, c.total_size = 20;
  a.time_left = 50, b.time_left = 0, c.time_left = 10;
  a.status = u"Seeding", b.status = u"downloading", c.status = u"Stopped";
  a.download_rate = 5, b.download_rate = 5, c.download_rate = 9;
  const std::vector<TorrentRow> rows = {c, a, b};
  using V = std::vector<std::string>;
  EXPECT_EQ(sorted_names(rows, kColName), (V{"alpha", "Beta", "gamma"}));  // case-insensitive
  EXPECT_EQ(sorted_names(rows, kColName, true), (V{"gamma", "Beta", "alpha"}));
  EXPECT_EQ(sorted_names(rows, kColSize), (V{"Beta", "gamma", "alpha"}));  // larger first
  EXPECT_EQ(sorted_names(rows, kColEta), (V{"Beta", "gamma", "alpha"}));   // none, then sooner
  EXPECT_EQ(sorted_names(rows, kColStatus), (V{"gamma", "alpha", "Beta"}));  // texts in reverse
  EXPECT_EQ(sorted_names(rows, kColDownSpeed), (V{"gamma", "alpha", "Beta"}));  // ties by name
}

// Numbered rows come first in ascending order. Of the two rows numbered -4, the one below its seed
// goal comes before the idle one. The second click reverses the whole order.
TEST(TorrentSort, QueueColumnPutsUnnumberedLastThenFirstOnTheSecondClick) {
  TorrentRow d1 = named(u"down1"), d2 = named(u"down2"), seed = named(u"seed"), idle = named(u"idle");
  d1.queue_number = 2;
  d2.queue_number = 1;
  seed.queue_number = -4;
  seed.below_seed_goal = true;
  seed.state = kRowStarted | kRowQueued;
  idle.queue_number = -4;
  const std::vector<TorrentRow> rows = {seed, d1, idle, d2};
  using V = std::vector<std::string>;
  EXPECT_EQ(sorted_names(rows, kColQueue), (V{"down2", "down1", "seed", "idle"}));
  EXPECT_EQ(sorted_names(rows, kColQueue, true), (V{"idle", "seed", "down1", "down2"}));
}

TEST(ColumnStateBytes, RoundTripAndWrongLengthsGiveTheDefaults) {
  const auto table = torrent_columns();
  ColumnState s = default_column_state(table);
  s.sort_column = kColSize;
  s.descending = true;
  s.columns[kColLabel].hidden = true;
  s.columns[kColName].width = 333;
  std::swap(s.columns[kColName].position, s.columns[kColStatus].position);
  const std::string bytes = encode_column_state(s);
  // The encoding takes three bytes per column plus one leading byte. That first byte holds the
  // sort column, with 0x80 set for descending.
  ASSERT_EQ(bytes.size(), 3 * table.size() + 1);
  EXPECT_EQ(uint8_t(bytes[0]), 0x80 | kColSize);
  EXPECT_EQ(decode_column_state(bytes, table), s);
  // A string one byte short, one byte long, or empty decodes to the defaults rather than to a
  // partial state.
  EXPECT_EQ(decode_column_state(bytes.substr(1), table), default_column_state(table));
  EXPECT_EQ(decode_column_state(bytes + "x", table), default_column_state(table));
  EXPECT_EQ(decode_column_state("", table), default_column_state(table));
  // Positions that repeat fall back to the table order.
  std::string twice = bytes;
  // Bytes 1 and 4 sit at the same offset in the first and second columns' three-byte groups.
  // Copying one over the other gives two columns the same position.
  twice[1] = twice[4];
  const ColumnState fixed = decode_column_state(twice, table);
  for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(fixed.columns[i].position, i);
}

// With one stopped row and one paused row, every state command stays enabled. Properties is greyed
// because two rows are selected.
TEST(TorrentMenuMask, StoppedAndPausedSelectionEnablesTheStateCommands) {
  TorrentRow stopped = named(u"a");
  TorrentRow paused = named(u"b");
  paused.state = kRowStarted | kRowPaused | kRowQueued;
  const std::vector<const TorrentRow*> both = {&stopped, &paused};
  const uint32_t m = torrent_menu_mask(both);
  EXPECT_FALSE(m & kMaskGreyStart);
  EXPECT_FALSE(m & kMaskGreyStop);
  EXPECT_FALSE(m & kMaskGreyPause);
  EXPECT_FALSE(m & kMaskGreyForceStart);
  EXPECT_FALSE(m & kMaskGreyRecheck);
  EXPECT_TRUE(m & kMaskGreyProperties);
  // Priority check bits start at kMaskCheckLow. The default priority checks the next bit up.
  EXPECT_TRUE(m & (kMaskCheckLow << 1));  // both at normal priority
}

TEST(TorrentMenuMask, EachSingleStateGreysItsOwnCommands) {
  struct Case {
    uint8_t state;
    uint32_t greyed;
  };
  const Case cases[] = {
      {0, kMaskGreyStop | kMaskGreyPause},                                       // stopped
      {kRowStarted | kRowQueued, kMaskGreyRecheck | kMaskGreyStart},             // queued, running
      {kRowStarted, kMaskGreyRecheck | kMaskGreyForceStart},                     // forced
      {kRowStarted | kRowPaused, kMaskGreyRecheck},                              // paused
  };
  for (const Case& c : cases) {
    TorrentRow r = named(u"x");
    r.state = c.state;
    r.bandwidth_priority = 2;
    const std::vector<const TorrentRow*> one = {&r};
    const uint32_t m = torrent_menu_mask(one);
    // The low five bits hold the grey flags, and bits 6 to 8 hold the priority check. Priority 2
    // shows as kMaskCheckLow << 2.
    EXPECT_EQ(m & 0x1F, c.greyed) << int(c.state);
    EXPECT_EQ(m & (7u << 6), kMaskCheckLow << 2);
    EXPECT_FALSE(m & kMaskGreyProperties);
  }
}

// A label is shared only when every labelled row in the selection has it. Unlabelled rows do not
// break the agreement, so x plus an unlabelled row shares "x", while x and y share nothing.
TEST(TorrentLabelMenu, SharedLabelIsCheckedOnlyWhenTheLabelledAgree) {
  TorrentRow x = named(u"1"), y = named(u"2"), none = named(u"3");
  x.label = u"x";
  y.label = u"y";
  const std::vector<TorrentRow> all = {x, y, none};
  const std::vector<const TorrentRow*> xy = {&x, &y};
  LabelMenu m = build_label_menu(u"", all, xy);
  EXPECT_FALSE(m.shared);
  for (const auto& item : m.items) EXPECT_FALSE(item.checked);
  const std::vector<const TorrentRow*> x_and_none = {&x, &none};
  m = build_label_menu(u"", all, x_and_none);
  ASSERT_TRUE(m.shared);
  EXPECT_EQ(narrow(*m.shared), "x");
  ASSERT_GE(m.items.size(), 1u);
  EXPECT_TRUE(m.items[0].checked);
  // The checked item is the first one, and it carries kCmdFirstLabel.
  EXPECT_EQ(m.items[0].command, kCmdFirstLabel);
  EXPECT_EQ(narrow(m.items.back().text), "New label...");
}

// The saved string is split on '|'. Empty pieces and exact repeats are dropped, and the rest is
// sorted ignoring case, so "Books" comes before "music". Labels taken from the torrents follow
// after a separator and are sorted the same way. "Music" still appears there, because it differs
// in case from "music".
TEST(TorrentLabelMenu, PersistentLabelsComeFirstSortedWithoutRepeats) {
  TorrentRow a = named(u"1");
  a.label = u"zeta";
  TorrentRow b = named(u"2");
  b.label = u"Music";
  const std::vector<TorrentRow> all = {a, b};
  const std::vector<const TorrentRow*> none;
  const LabelMenu m = build_label_menu(u"music|Books||Books|", all, none);
  std::vector<std::string> texts;
  for (const auto& item : m.items) texts.push_back(item.separator ? "-" : narrow(item.text));
  EXPECT_EQ(texts, (std::vector<std::string>{"Books", "music", "-", "Music", "zeta", "-", "New label..."}));
  // Subtracting kCmdFirstLabel from an item's command gives its index into labels.
  EXPECT_EQ(narrow(m.labels[size_t(m.items[3].command - kCmdFirstLabel)]), "Music");
}

TEST(MenuTable, HotkeysReadAsTheirKeys) {
  EXPECT_EQ(narrow(hotkey_text(0x404F)), "Ctrl+O");
  EXPECT_EQ(narrow(hotkey_text(0xC000 | 'R')), "Shift+Ctrl+R");
  EXPECT_EQ(narrow(hotkey_text(0x73)), "F4");
  const MenuItemSpec items[] = {
      {u"&File", 0, 0, kMenuSubmenu},
      {u"&Open", 65, 0x404F, 0},
      {u"E&xit", 64, 0, kMenuLast},
      {u"&View", 0, 0, kMenuSubmenu | kMenuLast},
      {u"Toolbar", 76, 0x73, kMenuLast},
  };
  // find_hotkey walks nested submenus through the kMenuSubmenu and kMenuLast flags. It returns the
  // command of the item bound to the key, or 0 when no item has it.
  EXPECT_EQ(find_hotkey(items, 0x404F), 65);
  EXPECT_EQ(find_hotkey(items, 0x73), 76);
  EXPECT_EQ(find_hotkey(items, 0x4050), 0);
}

TEST(ListClipboard, ThreeVisibleColumnsAndTwoRowsGiveThreeLines) {
  ColumnState s = default_column_state(torrent_columns());
  for (auto& c : s.columns) c.hidden = true;
  s.columns[kColName].hidden = false;
  s.columns[kColSize].hidden = false;
  s.columns[kColStatus].hidden = false;
  // Swapping positions puts the Status column first and Name last; Size keeps its place between
  // them.
  std::swap(s.columns[kColName].position, s.columns[kColStatus].position);  // Status shown first
  TorrentRow a = sample_row();
  TorrentRow b = named(u"b");
  b.status = u"Stopped";
  const std::u16string text = selection_text(s, {&a, &b});
  // The output is a header line and then one line per row. Each cell is followed by a tab, and
  // each line ends in CRLF. A row with no size reads "0 bytes".
  EXPECT_EQ(narrow(text),
            "Status\tSize\tName\t\r\nDownloading\t1.50 MB\tBig Buck Bunny\t\r\nStopped\t0 bytes\tb\t\r\n");
}

TEST(StatusBarTexts, DhtOffAndFallbacks) {
  StatusInputs in;
  in.dht_setting = false;
  in.dht = DhtStatus{true, 0, 120, false};
  in.network.upnp_on = true;
  in.network.upnp_port = 0;
  in.network.incoming_accepted = 3;
  in.network.outgoing_made = 6;
  in.download_rate = 2048;
  in.downloaded_total = 3 * 1024 * 1024;
  // The texts come back by slot: 0 is the state, 1 is the network, 2 is DHT and 3 is downloading.
  auto t = status_texts(in);
  EXPECT_EQ(narrow(t[2]), "DHT: Disabled");
  EXPECT_EQ(narrow(t[1]), "Network OK");
  EXPECT_EQ(narrow(t[3]), "D: 2.0 kB/s  (total: 3.0 MB)");
  in.network.incoming_accepted = 0;
  in.network.outgoing_made = 51;
  // No accepted incoming connections together with many outgoing ones gives "NAT error". A
  // non-zero UPnP port then replaces it with "UPnP(port)", and not listening overrides both.
  EXPECT_EQ(narrow(status_texts(in)[1]), "NAT error");
  in.network.upnp_port = 6881;
  EXPECT_EQ(narrow(status_texts(in)[1]), "UPnP(6881)");
  in.network.listening = false;
  EXPECT_EQ(narrow(status_texts(in)[1]), "Listen error");
  in.disk_overloaded = true;
  in.scheduler_state = 2;
  // An overloaded disk takes the first slot ahead of the scheduler's state.
  EXPECT_EQ(narrow(status_texts(in)[0]), "Disk overloaded");
  in.disk_overloaded = false;
  EXPECT_EQ(narrow(status_texts(in)[0]), "Stopped by scheduler");
  in.dht_setting = true;
  EXPECT_EQ(narrow(status_texts(in)[2]), "DHT: 120 peers (Login)");
  // The five comma-separated pieces give four entries, one of them -1.
  EXPECT_EQ(rate_menu_entries(u"0,5,,x,20"), (std::vector<int32_t>{0, 5, -1, 20}));
}

}  // namespace
}  // namespace vx::ui
