// The detail panes on a fake engine view (offscreen): the cells of a table
// of peer, file and piece states, the commands reaching the engine, the
// bars, the texts of the General pane and the status bar's network and DHT
// parts, strings from outside shown safely, and refreshes that signal only
// what changed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMenu>
#include <QSignalSpy>
#include <map>

#include "base/log.h"
#include "net/peer_log.h"
#include "ui/detail_access.h"
#include "ui/detail_area.h"
#include "ui/display_text.h"
#include "ui/files_pane.h"
#include "ui/general_pane.h"
#include "ui/item_bar.h"
#include "ui/logger_pane.h"
#include "ui/peers_pane.h"
#include "ui/pieces_pane.h"
#include "ui/speed_pane.h"
#include "ui_test_support.h"

namespace vx::ui {
namespace {

using test::qt_app;

// Both overloads turn Qt and UTF-16 strings into std::string so EXPECT_EQ can compare them with
// plain literals and print them on failure.
std::string narrow(const QString& s) { return s.toStdString(); }
std::string narrow(const std::u16string& s) { return QString::fromStdU16String(s).toStdString(); }

// Every byte of the digest is set to b, so each test gets its own torrent id from one small
// number.
Sha1Digest digest(uint8_t b) {
  Sha1Digest d;
  d.bytes.fill(b);
  return d;
}

// Packs four octets with the first in the top byte, so ip(10, 0, 0, 7) is 0x0A000007; the panes
// show it back as dotted text.
uint32_t ip(int a, int b, int c, int d) { return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d); }

// Implements DetailAccess with plain containers: tests fill torrents, paths, tracked and status
// directly, and the overrides record calls in priority_calls, added_peers, dumps and last_parts
// for checking.
class FakeDetailAccess : public DetailAccess {
 public:
  std::map<std::string, TorrentDetail> torrents;
  struct PriorityCall {
    std::vector<uint32_t> files;
    int level;
  };
  std::vector<PriorityCall> priority_calls;
  std::vector<std::pair<uint32_t, uint16_t>> added_peers;
  std::vector<std::u16string> paths;
  std::vector<TrackedRow> tracked;
  EngineStatusInfo status;
  int dumps = 0;
  uint32_t last_parts = 0;

  // The digest's raw bytes become a std::string so they can key the std::map.
  static std::string key(const Sha1Digest& id) { return std::string(id.bytes.begin(), id.bytes.end()); }
  // operator[] inserts an empty TorrentDetail on first use, so at(id) alone is enough to make a
  // torrent known to the panes.
  TorrentDetail& at(const Sha1Digest& id) { return torrents[key(id)]; }

  // Returns a copy of the stored detail, or nullopt once the id is gone, which is how tests make a
  // torrent leave; parts is only kept in last_parts.
  std::optional<TorrentDetail> torrent(const Sha1Digest& id, uint32_t parts) override {
    last_parts = parts;
    auto it = torrents.find(key(id));
    if (it == torrents.end()) return std::nullopt;
    return it->second;
  }
  EngineStatusInfo engine_status() override { return status; }
  std::vector<TrackedRow> tracked_torrents() override { return tracked; }
  // Besides recording the call, the stored rows with matching index get the new level, so the
  // pane's next read shows it in the Priority column.
  bool set_file_priority(const Sha1Digest& id, std::span<const uint32_t> files, int level) override {
    priority_calls.push_back({{files.begin(), files.end()}, level});
    auto& rows = at(id).files;
    for (uint32_t f : files)
      for (FileRow& r : rows)
        if (r.index == f) r.priority = level;
    return true;
  }
  bool add_peer(const Sha1Digest&, uint32_t address, uint16_t port) override {
    added_peers.emplace_back(address, port);
    return true;
  }
  // A fixed CRLF-separated list, expected verbatim on the clipboard by the copy command.
  std::u16string peer_list_text(const Sha1Digest&) override { return u"10.0.0.1:6881\r\n10.0.0.2:51413\r\n"; }
  // An index past the end of paths gives an empty string instead of reading out of range.
  std::vector<std::u16string> file_paths(const Sha1Digest&, std::span<const uint32_t> files) override {
    std::vector<std::u16string> out;
    for (uint32_t f : files) out.push_back(f < paths.size() ? paths[f] : u"");
    return out;
  }
  void dump_dht(bool) override { ++dumps; }
};

// settings() is global, so each test starts from defaults and TearDown puts the saved copy back,
// keeping changes such as resolve_peerips from reaching later tests.
class PanesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qt_app();
    saved_ = settings();
    settings() = Settings();
  }
  void TearDown() override { settings() = saved_; }
  FakeDetailAccess fake_;
  Settings saved_;
};

// ---- peers ----

TEST(PeerRows, FlagLettersFollowTheChokeAndInterestStates) {
  struct Case {
    uint8_t flags;
    const char* text;
  } cases[] = {
      {kPeerInterested | kPeerWeInterested | kPeerChokesUs | kPeerIncoming, "Ud I"},
      {kPeerWeChoke | kPeerChokesUs, ""},
      {0, "?X"},
      {kPeerInterested | kPeerWeChoke | kPeerWeInterested, "uD"},
      {kPeerWeChoke | kPeerChokesUs | kPeerOptimistic | kPeerSnubbed, "OS"},
      {kPeerWeChoke | kPeerChokesUs | kPeerIncoming | kPeerFromDht, " ID"},
      {kPeerWeChoke | kPeerChokesUs | kPeerFromDht, " D"},
  };
  for (const Case& c : cases) EXPECT_EQ(narrow(peer_flags_text(c.flags)), c.text) << int(c.flags);
}

TEST(PeerRows, CellsOfATableOfPeerStates) {
  // slow's fields are ones the expected texts show as blank or scaled: kNoPeerPort gives an empty
  // port, a download rate of 99 an empty cell, 2048 bytes/s reads 2.0 kB/s and have_permille 505
  // reads 50.5.
  PeerRow slow;
  slow.address = ip(10, 0, 0, 7);
  slow.port = kNoPeerPort;
  slow.download_rate = 99;
  slow.upload_rate = 2048;
  slow.have_permille = 505;
  // busy has a host name, which replaces the IP text, plus request counts shown as "3 | 1" and
  // debug values joined as "1|2  3".
  PeerRow busy;
  busy.address = ip(192, 168, 1, 2);
  busy.host = u"seed.example";
  busy.port = 6881;
  busy.our_requests = 3;
  busy.peer_requests = 1;
  busy.uploaded = 1;
  busy.waited = 4;
  busy.debug = {1, 2, 3};
  struct Case {
    const PeerRow& row;
    int column;
    const char* text;
  } cases[] = {
      {slow, kPeerColIp, "10.0.0.7"},       {slow, kPeerColPort, ""},          {slow, kPeerColDownSpeed, ""},
      {slow, kPeerColUpSpeed, "2.0 kB/s"},  {slow, kPeerColPercent, "50.5"},   {slow, kPeerColReqs, ""},
      {slow, kPeerColWaited, ""},           {slow, kPeerColUploaded, ""},      {slow, kPeerColRelevance, ""},
      {busy, kPeerColIp, "seed.example"},   {busy, kPeerColPort, "6881"},      {busy, kPeerColReqs, "3 | 1"},
      {busy, kPeerColWaited, "4"},          {busy, kPeerColUploaded, "1 bytes"},   {busy, kPeerColDebug, "1|2  3"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(narrow(peer_cell_text(c.row, c.column)), c.text) << "column " << c.column;
}

// Rates under 100 count as 0 when sorting, so 99 and 50 tie and the larger address puts a after b;
// at 100 b sorts first under larger-first order, and the trailing true reverses it.
TEST(PeerRows, RatesBelowOneHundredSortAsZeroThenByAddress) {
  PeerRow a;
  a.address = 2;
  a.download_rate = 99;
  PeerRow b;
  b.address = 1;
  b.download_rate = 50;
  // Both count as 0: the address decides.
  EXPECT_GT(compare_peers(a, b, kPeerColDownSpeed), 0);
  b.download_rate = 100;
  EXPECT_GT(compare_peers(a, b, kPeerColDownSpeed), 0);  // larger first
  EXPECT_LT(compare_peers(a, b, kPeerColDownSpeed, true), 0);
}

TEST_F(PanesTest, PeersPaneListsTheConnectionsAndKeepsTheSelectionAcrossRefreshes) {
  const Sha1Digest id = digest(1);
  auto& peers = fake_.at(id).peers;
  for (int i = 1; i <= 3; ++i) {
    PeerRow r;
    r.address = ip(10, 0, 0, i);
    r.port = uint16_t(6880 + i);
    r.client = u"Client " + std::u16string(1, char16_t(u'0' + i));
    r.have_permille = uint32_t(i * 100);
    peers.push_back(r);
  }
  PeersPane pane(fake_, {});
  pane.resize(800, 300);
  pane.set_torrent(id);
  ASSERT_EQ(pane.list().list_model().rowCount(), 3);
  EXPECT_EQ(narrow(pane.list().list_model().rows()[0].cells[kPeerColIp]), "10.0.0.1");
  EXPECT_EQ(narrow(pane.list().list_model().rows()[2].cells[kPeerColClient]), "Client 3");
  pane.list().select_keys({pane.list().list_model().rows()[1].key});

  // A refresh with one rate changed: one cell, no reset, no layout change.
  peers[1].download_rate = 5000;
  QSignalSpy resets(&pane.list().list_model(), &QAbstractItemModel::modelReset);
  QSignalSpy changed(&pane.list().list_model(), &QAbstractItemModel::dataChanged);
  // signal_counts() is the model's own tally; its changed_cells delta must agree with the spy that
  // exactly one cell changed.
  const ModelSignals before = pane.list().list_model().signal_counts();
  pane.refresh();
  EXPECT_EQ(resets.count(), 0);
  ASSERT_EQ(changed.count(), 1);
  // The single dataChanged signal must name the Down speed column, the only field altered.
  EXPECT_EQ(changed[0][0].value<QModelIndex>().column(), kPeerColDownSpeed);
  EXPECT_EQ(pane.list().list_model().signal_counts().changed_cells - before.changed_cells, 1u);

  // Sorting by "Down speed" (larger first) moves the selected row to the top
  // and the selection follows it; a peer that leaves is removed alone.
  pane.list().sort_by_column(kPeerColDownSpeed);
  EXPECT_EQ(pane.list().selected_keys(), std::vector<uint64_t>{(uint64_t(ip(10, 0, 0, 2)) << 16) | 6882});
  EXPECT_EQ(narrow(pane.list().list_model().rows()[0].cells[kPeerColIp]), "10.0.0.2");
  peers.erase(peers.begin());
  pane.refresh();
  EXPECT_EQ(pane.list().list_model().rowCount(), 2);
  EXPECT_EQ(pane.list().selected_keys().size(), 1u);
  EXPECT_EQ(resets.count(), 0);

  // A torrent that left the list empties the pane.
  fake_.torrents.clear();
  // With the map cleared torrent() returns nullopt, and the refresh must empty the list.
  pane.refresh();
  EXPECT_EQ(pane.list().list_model().rowCount(), 0);
}

TEST_F(PanesTest, PeersMenuAddsAPeerCopiesTheListAndTogglesResolving) {
  const Sha1Digest id = digest(2);
  fake_.at(id);
  // Answers are taken in order: an address with port, a host that isn't an IP, and an address
  // without port; added_peers shows they arrive as ip and port, as 0 with port 7, and with port 0.
  std::vector<QString> answers = {QStringLiteral("10.1.2.3:51413"), QStringLiteral("bad:7"),
                                  QStringLiteral("10.1.2.4")};
  PaneServices services;
  services.ask_text = [&](const QString& title, const QString&) -> std::optional<QString> {
    EXPECT_EQ(narrow(title), "Add Peer");
    QString a = answers.front();
    answers.erase(answers.begin());
    return a;
  };
  int applied = 0;
  services.apply_settings = [&] { ++applied; };
  PeersPane pane(fake_, services);
  // Without a torrent there is no menu and kPeerAdd does nothing, leaving all three answers for
  // later.
  EXPECT_EQ(pane.build_menu(), nullptr);  // no torrent: no menu
  pane.run_command(kPeerAdd);
  EXPECT_TRUE(fake_.added_peers.empty());
  pane.set_torrent(id);
  for (int i = 0; i < 3; ++i) pane.run_command(kPeerAdd);
  const std::vector<std::pair<uint32_t, uint16_t>> want = {
      {ip(10, 1, 2, 3), 51413}, {0, 7}, {ip(10, 1, 2, 4), 0}};
  EXPECT_EQ(fake_.added_peers, want);
  pane.run_command(kPeerCopyList);
  EXPECT_EQ(narrow(QApplication::clipboard()->text()), "10.0.0.1:6881\r\n10.0.0.2:51413\r\n");
  settings().general.resolve_peerips = 0;
  std::unique_ptr<QMenu> menu(pane.build_menu());
  // Five actions; the fifth is the resolve toggle, whose check mark mirrors resolve_peerips each
  // time the menu is built.
  ASSERT_EQ(menu->actions().size(), 5);
  EXPECT_FALSE(menu->actions()[4]->isChecked());
  // kPeerResolve flips the setting from 0 to 1 and calls apply_settings once; the menu is rebuilt
  // to see the new check state.
  pane.run_command(kPeerResolve);
  EXPECT_EQ(settings().general.resolve_peerips, 1);
  EXPECT_EQ(applied, 1);
  menu.reset(pane.build_menu());
  EXPECT_TRUE(menu->actions()[4]->isChecked());
}

// Logging the selected peer's traffic sets the global peer-log filter to its address and the mask
// to all ones; both are reset to 0 at the end so later tests run unfiltered.
TEST_F(PanesTest, LogTrafficFiltersOnTheSelectedPeer) {
  const Sha1Digest id = digest(3);
  PeerRow r;
  r.address = ip(127, 0, 0, 9);
  r.port = 7000;
  fake_.at(id).peers.push_back(r);
  PeersPane pane(fake_, {});
  pane.set_torrent(id);
  pane.list().select_keys({pane.list().list_model().rows()[0].key});
  pane.run_command(kPeerLogTraffic);
  EXPECT_EQ(peer_log_filter(), ip(127, 0, 0, 9));
  EXPECT_EQ(peer_log_mask(), 0xFFFFFFFFu);
  set_peer_log_filter(0);
  set_peer_log_mask(0);
}

// ---- strings from outside ----

TEST(DisplayText, HostileStringsBecomeOneSafeLine) {
  // Control characters (newline, CR, tab, ESC) become U+FFFD, the bidi controls U+202E and U+202C
  // are removed, a lone surrogate becomes U+FFFD, and Hebrew text is wrapped in U+2068 and U+2069
  // isolates.
  struct Case {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {u"uTorrent 3.5", u"uTorrent 3.5"},
      {u"a\nb\r\tc\x1b[31m", u"a\uFFFDb\uFFFD\uFFFDc\uFFFD[31m"},
      {u"x\u202Eevil\u202Cy", u"xevily"},
      {std::u16string(u"\xD800z"), u"\uFFFDz"},
      {u"\u05E9\u05DC\u05D5\u05DD", u"\u2068\u05E9\u05DC\u05D5\u05DD\u2069"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_text(c.in), c.out) << narrow(c.in);
  // Ten thousand characters are cut to kDisplayTextLimit with one U+2026 ellipsis added.
  const std::u16string huge(10000, u'A');
  const std::u16string cut = display_text(huge);
  EXPECT_EQ(cut.size(), kDisplayTextLimit + 1);
  EXPECT_EQ(cut.back(), u'\u2026');
  // A surrogate pair at the cut is kept whole or dropped whole.
  std::u16string pairs;
  for (int i = 0; i < 200; ++i) pairs += u"\U0001F600";
  // With a limit of 5 units and two-unit emoji, two pairs take 4 units and a third would cross the
  // limit, so it is dropped whole before the ellipsis.
  const std::u16string p = display_text(pairs, 5);
  EXPECT_EQ(p, std::u16string(u"\U0001F600\U0001F600\u2026"));
}

TEST_F(PanesTest, HostilePeerAndFileNamesKeepTheRowsLayout) {
  const Sha1Digest id = digest(4);
  PeerRow r;
  r.address = ip(10, 0, 0, 1);
  // Ten thousand bidi overrides and a newline ahead of ten thousand letters must come out capped,
  // single-line and without any U+202E.
  r.client = display_text(std::u16string(10000, u'\u202E') + u"\n" + std::u16string(10000, u'x'));
  fake_.at(id).peers.push_back(r);
  FileRow f;
  // The file name carries NUL and 0x01 and a 1024-unit limit; the files list must still keep its
  // row one line high.
  f.name = display_text(u"\u05D0\u05D1.exe\u0000\u0001" + std::u16string(10000, u'y'), 1024);
  f.size = 10;
  fake_.at(id).files.push_back(f);
  PeersPane peers(fake_, {});
  FilesPane files(fake_, {});
  peers.resize(600, 200);
  files.resize(600, 200);
  peers.set_torrent(id);
  files.set_torrent(id);
  peers.show();
  files.show();
  QApplication::processEvents();
  const QString client = peers.list().list_model().rows()[0].cells[kPeerColClient];
  EXPECT_LE(client.size(), qsizetype(kDisplayTextLimit + 1));
  EXPECT_FALSE(client.contains(QChar(u'\n')));
  EXPECT_FALSE(client.contains(QChar(0x202E)));
  // The row stays one line high.
  EXPECT_LT(peers.list().sizeHintForRow(0), 40);
  EXPECT_LT(files.list().sizeHintForRow(0), 40);
  // Painting the pane over these cells must run through; the test only needs render to return.
  QImage shot(peers.size(), QImage::Format_RGB32);
  peers.render(&shot);
}

// ---- files ----

TEST(FileRows, CompletedBytesCountOnlyTheFilesPartOfEachHadPiece) {
  // Pieces of 100 bytes: 0 had, 1 missing, 2 had, 3 had.
  const std::vector<uint8_t> s = {kPieceHad, kPieceMissing, kPieceHad, kPieceHad};
  // Each case gives a file's offset and size against 100-byte pieces; done counts only the file's
  // bytes inside had pieces. For 90 and 230: 10 bytes of piece 0, none of piece 1, all 100 of
  // piece 2 and 20 of piece 3.
  struct Case {
    uint64_t offset, size, done;
  } cases[] = {
      {0, 100, 100},   // exactly the first piece
      {50, 100, 50},   // half of 0, half of 1
      {120, 10, 0},    // inside a missing piece
      {200, 200, 200}, // ends exactly on the last boundary
      {210, 20, 20},   // inside one had piece
      {90, 230, 10 + 100 + 20},
  };
  for (const Case& c : cases) EXPECT_EQ(file_completed_bytes(c.offset, c.size, 100, s), c.done) << c.offset;
  // The pair reads as first piece and count: bytes 200..399 cover pieces 2 and 3, giving (2, 2);
  // bytes 50..149 cover pieces 0 and 1, giving (0, 2).
  EXPECT_EQ(file_piece_span(200, 200, 100), std::make_pair(2u, 2u));
  EXPECT_EQ(file_piece_span(50, 100, 100), std::make_pair(0u, 2u));
}

TEST(FileRows, BarColoursFollowThePieceAndThePriority) {
  EXPECT_EQ(file_bar_colour(kPieceHad, 2), kBarHad);
  EXPECT_EQ(file_bar_colour(kPieceMissing, 2), kBarWanted);
  EXPECT_EQ(file_bar_colour(kPieceStarted, 2), kBarInProgress);
  // Skipped: every missing piece is white.
  EXPECT_EQ(file_bar_colour(kPieceStarted, 0), kBarWanted);
  EXPECT_EQ(file_bar_colour(kPieceHad, 0), kBarHad);
  // A zero-byte file with progress 1000 shows 100.0 %, so an empty file doesn't divide by its
  // size.
  FileRow empty;
  empty.size = 0;
  empty.progress = 1000;
  EXPECT_EQ(narrow(file_cell_text(empty, kFileColPercent)), "100.0 %");
  EXPECT_EQ(narrow(priority_text(0)), "skip");
  EXPECT_EQ(narrow(priority_text(3)), "high");
}

TEST_F(PanesTest, PriorityCommandsReachTheEngineForEverySelectedFile) {
  const Sha1Digest id = digest(5);
  for (uint32_t i = 0; i < 4; ++i) {
    FileRow f;
    f.index = i;
    f.name = u"f" + std::u16string(1, char16_t(u'0' + i));
    f.size = 1000 * (i + 1);
    fake_.at(id).files.push_back(f);
  }
  FilesPane pane(fake_, {});
  pane.set_torrent(id);
  ASSERT_EQ(pane.list().list_model().rowCount(), 4);
  // File rows are keyed by their index, so keys 1 and 3 select files f1 and f3.
  pane.list().select_keys({1, 3});
  struct Case {
    int command;
    int level;
    const char* text;
  } cases[] = {{kFileSkip, 0, "skip"}, {kFileLow, 1, "low"}, {kFileHigh, 3, "high"}, {kFileNormal, 2, "normal"}};
  for (const Case& c : cases) {
    pane.run_command(c.command);
    ASSERT_FALSE(fake_.priority_calls.empty());
    EXPECT_EQ(fake_.priority_calls.back().files, (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(fake_.priority_calls.back().level, c.level);
    // After each command the selected rows show the new level and the others keep their default,
    // which reads normal.
    for (const ListRow& r : pane.list().list_model().rows())
      EXPECT_EQ(narrow(r.cells[kFileColPriority]), (r.key == 1 || r.key == 3) ? c.text : "normal");
  }
  EXPECT_EQ(fake_.priority_calls.size(), 4u);
  // The selection stays on the same files.
  EXPECT_EQ(pane.list().selected_keys(), (std::vector<uint64_t>{1, 3}));
}

TEST_F(PanesTest, OpeningDangerousFilesAsksOnceAndCancelOpensNone) {
  const Sha1Digest id = digest(6);
  for (uint32_t i = 0; i < 3; ++i) {
    FileRow f;
    f.index = i;
    fake_.at(id).files.push_back(f);
  }
  fake_.paths = {u"/d/readme", u"/d/setup.EXE", u"/d/run.vbs"};
  int asked = 0;
  bool answer = false;
  std::vector<QString> opened;
  int errors = 0;
  PaneServices s;
  // confirm counts calls and returns answer, so the first open is refused and the second allowed.
  s.confirm = [&](const QString& text) {
    ++asked;
    EXPECT_TRUE(text.startsWith(QStringLiteral("Opening unknown files from strangers")));
    return answer;
  };
  // open_file reports failure for the .vbs path only, to check that a failure gives one error
  // message.
  s.open_file = [&](const QString& path) {
    opened.push_back(path);
    return !path.endsWith(QStringLiteral(".vbs"));
  };
  s.show_error = [&](const QString&) { ++errors; };
  FilesPane pane(fake_, s);
  pane.set_torrent(id);
  pane.list().select_keys({1, 2});
  // Two dangerous files still give a single question; refusing it opens none of them.
  pane.run_command(kFileOpen);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(opened.empty());
  answer = true;
  // readme needs no question, yet with it in the selection the prompt still comes once and all
  // three paths are passed to open_file.
  pane.list().select_keys({0, 1, 2});
  pane.run_command(kFileOpen);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(opened.size(), 3u);
  EXPECT_EQ(errors, 1);  // the .vbs failed: one message at the end
  // A dot in a folder name doesn't count as an extension, and the extension check ignores case, as
  // x.Js shows.
  EXPECT_FALSE(dangerous_file(u"/a.b/noext"));
  EXPECT_TRUE(dangerous_file(u"x.Js"));
}

// ---- pieces and bars ----

TEST(ItemBar, PixelsAverageTheItemsUnderThemByTheirShare) {
  // Two items on one pixel: the mean.
  QImage one = build_bar(1, std::vector<uint32_t>{0x000000, 0xFFFFFF});
  // Black and white on one pixel average to 0x7F per channel, 255 / 2 rounded down.
  EXPECT_EQ(one.pixel(0, 0) & 0xFFFFFF, 0x7F7F7Fu);
  // Three items on two pixels: the middle one is split in half.
  QImage two = build_bar(2, std::vector<uint32_t>{0xFF0000, 0x0000FF, 0x0000FF});
  // Each pixel covers 1.5 items: pixel 0 takes red for one and blue for half, so red is 255 * 2 /
  // 3 = 170 and blue 255 / 3 = 85.
  EXPECT_EQ(qRed(two.pixel(0, 0)), 170);
  EXPECT_EQ(qBlue(two.pixel(0, 0)), 85);
  EXPECT_EQ(two.pixel(1, 0) & 0xFFFFFF, 0x0000FFu);
  // More pixels than items: each pixel takes its item.
  QImage wide = build_bar(4, std::vector<uint32_t>{0xFF0000, 0x00FF00});
  EXPECT_EQ(wide.pixel(1, 0) & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(wide.pixel(2, 0) & 0xFFFFFF, 0x00FF00u);
  // With no items the bar is white.
  EXPECT_EQ(build_bar(10, std::vector<uint32_t>{}).pixel(5, 0) & 0xFFFFFF, 0xFFFFFFu);
}

TEST(PieceRows, BlockColoursForATableOfBlockStates) {
  struct Case {
    uint8_t state;
    uint32_t colour;
  } cases[] = {
      {0x00, kBlockColourNone},           {0x01, kBlockColourRequested}, {0x03, kBlockColourRequestedTwice},
      {0x07, kBlockColourRequestedTwice}, {0x11, kBlockColourReceived},  {0x09, kBlockColourWritten},
  };
  // 0x03 and 0x07 both give the requested-twice colour, so the table also pins that extra state
  // bits there don't change it.
  for (const Case& c : cases) EXPECT_EQ(block_colour(c.state), c.colour) << int(c.state);
}

TEST_F(PanesTest, PiecesPaneDrawsEachPiecesBlockBar) {
  const Sha1Digest id = digest(7);
  PieceRow p;
  p.index = 12;
  p.size = 65536;
  p.blocks = 4;
  p.written = 1;
  p.availability = 3;
  p.bar = {kBlockColourWritten, kBlockColourReceived, kBlockColourRequested, kBlockColourNone};
  fake_.at(id).pieces.push_back(p);
  PiecesPane pane(fake_);
  pane.resize(600, 200);
  pane.set_torrent(id);
  pane.show();
  QApplication::processEvents();
  ASSERT_EQ(pane.list().list_model().rowCount(), 1);
  const ListRow& row = pane.list().list_model().rows()[0];
  EXPECT_EQ(narrow(row.cells[kPieceColIndex]), "12");
  // 65536 bytes reads 64.0 kB, so kB here means 1024 bytes.
  EXPECT_EQ(narrow(row.cells[kPieceColSize]), "64.0 kB");
  EXPECT_EQ(narrow(row.cells[kPieceColCompleted]), "1");
  // The drawn cell shows the four colours left to right (no current row
  // tinting it).
  pane.list().selectionModel()->clear();
  QImage shot(pane.size(), QImage::Format_RGB32);
  pane.render(&shot);
  const QRect cell = pane.list().visualRect(pane.list().list_model().index(0, kPieceColBlockBar));
  const QPoint origin = pane.list().viewport()->mapTo(&pane, cell.topLeft());
  const int y = origin.y() + cell.height() / 2;
  // at(q) samples the centre of quarter q inside the cell, inset 2 px each side: x = 2 + (width -
  // 4) * (2q + 1) / 8, so quarter 0 is read at an eighth of the inner width.
  const auto at = [&](int quarter) {
    return shot.pixel(origin.x() + 2 + (cell.width() - 4) * (2 * quarter + 1) / 8, y) & 0xFFFFFF;
  };
  EXPECT_EQ(at(0), kBlockColourWritten);
  EXPECT_EQ(at(1), kBlockColourReceived);
  EXPECT_EQ(at(2), kBlockColourRequested);
  EXPECT_EQ(at(3), kBlockColourNone);
  // Finished since: the row leaves.
  fake_.at(id).pieces.clear();
  // With the piece gone from the detail the refresh must drop its row.
  pane.refresh();
  EXPECT_EQ(pane.list().list_model().rowCount(), 0);
}

TEST_F(PanesTest, TrackerPaneNamesTorrentsByTheirHashWords) {
  TrackedRow r;
  for (size_t i = 0; i < 20; ++i) r.info_hash.bytes[i] = uint8_t(i + 1);
  r.seeds = 2;
  r.peers = 5;
  r.announces = 9;
  fake_.tracked = {r};
  TrackerPane pane(fake_);
  pane.refresh();
  const ListRow& row = pane.list().list_model().rows().at(0);
  // Hash bytes 1..20, yet the name holds only the first 16 as four groups of eight hex digits.
  EXPECT_EQ(narrow(row.cells[kTrackedColName]), "01020304 05060708 090A0B0C 0D0E0F10");
  EXPECT_EQ(narrow(row.cells[kTrackedColPeers]), "5");
  EXPECT_EQ(narrow(row.cells[kTrackedColStatus]), "");
}

// ---- general ----

TEST(GeneralInfo, FieldTextsForATableOfStates) {
  GeneralInfo g;
  g.downloaded = 0;
  g.uploaded = 5;
  g.update_in = 0;
  g.total_size = 3000;
  g.unwanted_bytes = 1000;
  g.completed = 500;
  g.piece_count = 3;
  g.piece_length = 1024;
  for (size_t i = 0; i < 20; ++i) g.info_hash.bytes[i] = uint8_t(0xA0 + i);
  // Nothing downloaded gives a ratio of inf, and update_in 0 reads updating...
  EXPECT_EQ(narrow(general_field_text(g, kGenRatio)), "inf");
  EXPECT_EQ(narrow(general_field_text(g, kGenUpdateIn)), "updating...");
  g.update_in = -1;
  EXPECT_EQ(narrow(general_field_text(g, kGenUpdateIn)), "");
  g.update_in = 125;
  // update_in is in seconds: 125 becomes 2:05, and -1 leaves the field empty.
  EXPECT_EQ(narrow(general_field_text(g, kGenUpdateIn)), "2:05");
  g.downloaded = 2000;
  g.uploaded = 1000;
  EXPECT_EQ(narrow(general_field_text(g, kGenRatio)), "0.500");
  // 2000000000 bytes up over 2000 down is a ratio of a million, which also reads inf.
  g.uploaded = 2000ull * 1000000;
  EXPECT_EQ(narrow(general_field_text(g, kGenRatio)), "inf");
  // Wanted size is 3000 - 1000 = 2000 bytes, 1.95 kB; 500 bytes are done and the full 3000 is 2.92
  // kB.
  EXPECT_EQ(narrow(general_field_text(g, kGenTotalSize)), "1.95 kB  (500 bytes done)  (2.92 kB total)");
  EXPECT_EQ(narrow(general_field_text(g, kGenPieces)), "3 x 1.00 kB");
  // Here all 20 hash bytes show, as five groups of eight.
  EXPECT_EQ(narrow(general_field_text(g, kGenHash)), "A0A1A2A3 A4A5A6A7 A8A9AAAB ACADAEAF B0B1B2B3");
  EXPECT_EQ(narrow(general_field_text(g, kGenRemaining)), "");
  g.wasted = 0;
  g.hash_failures = 2;
  EXPECT_EQ(narrow(general_field_text(g, kGenWasted)), "0.0 kB (2 hashfails)");
}

TEST(GeneralInfo, DhtStatusTexts) {
  DhtTorrentState s;
  s.setting_on = true;
  s.started = true;
  s.next_announce = 89;
  // The delay is rounded to the nearest minute: 89 s is 1.48 and reads 1 minute, 90 s is 1.5 and
  // reads 2 minutes.
  EXPECT_EQ(narrow(dht_status_text(s)), "announce in 1 minute");
  s.next_announce = 90;
  EXPECT_EQ(narrow(dht_status_text(s)), "announce in 2 minutes");
  s.peers_found = 7;
  EXPECT_EQ(narrow(dht_status_text(s)), "announce in 2 minutes (got 7 peers)");
  s.peers_found = 0;
  s.announcing = true;
  EXPECT_EQ(narrow(dht_status_text(s)), "announcing...");
  s.announcing = false;
  s.next_announce = 0;
  EXPECT_EQ(narrow(dht_status_text(s)), "waiting for announce...");
  s.started = false;
  EXPECT_EQ(narrow(dht_status_text(s)), "inactive");
  s.allowed = false;
  EXPECT_EQ(narrow(dht_status_text(s)), "disabled");
  s.setting_on = false;
  EXPECT_EQ(narrow(dht_status_text(s)), "");
  // is_private wins over a setting that is off: the text becomes not allowed instead of empty.
  s.is_private = true;
  EXPECT_EQ(narrow(dht_status_text(s)), "not allowed");
}

TEST_F(PanesTest, GeneralPaneShowsTheFieldsAndCopiesTheHashWithoutSpaces) {
  const Sha1Digest id = digest(0xAB);
  GeneralInfo& g = fake_.at(id).general;
  g.info_hash = id;
  g.piece_count = 4;
  g.have = {1, 1, 0, 0};
  g.availability_counts = {2, 0, 1, 0};
  g.progress = 500;
  g.tracker_url = u"http://127.0.0.1:1/announce";
  GeneralPane pane(fake_);
  pane.resize(800, 400);
  pane.set_torrent(id);
  EXPECT_EQ(narrow(pane.value_text(kGenTrackerUrl)), "http://127.0.0.1:1/announce");
  std::string hash;
  for (int i = 0; i < 20; ++i) hash += "AB";
  // 40 hex digits plus 4 spaces make 44 characters; copy_text returns the same digits without
  // spaces.
  EXPECT_EQ(narrow(pane.value_text(kGenHash)).size(), 44u);
  EXPECT_EQ(narrow(pane.copy_text(kGenHash)), hash);
  const auto& have = pane.bars().have_colours();
  ASSERT_EQ(have.size(), 4u);
  EXPECT_NE(have[0], have[2]);
  const auto& avail = pane.bars().availability_colours();
  // Availability colours differ for a piece no one has: count 0 is drawn as pure red.
  EXPECT_EQ(avail[1], 0xFF0000u);  // nobody has piece 1
  EXPECT_EQ(avail[0], avail[2]);
  // With no torrent selected the fields are empty and the bars hold no colours.
  pane.set_torrent(std::nullopt);
  EXPECT_EQ(narrow(pane.value_text(kGenTrackerUrl)), "");
  EXPECT_TRUE(pane.bars().have_colours().empty());
}

// ---- speed, logger, status bar ----

TEST(SpeedGraph, ScaleIsTheLargestRateRoundedUpToAKilobyte) {
  RateSeries s;
  // An empty series still scales to 1024, so the graph never divides by zero.
  EXPECT_EQ(speed_scale(s, 0, 0), 1024u);
  s.add(900, 10);
  EXPECT_EQ(speed_scale(s, 0, 0), 1024u);
  // The scale takes the largest of both directions: the 3000 upload rounds up to 3072, three
  // kilobytes.
  s.add(1025, 3000);
  EXPECT_EQ(speed_scale(s, 0, 0), 3072u);
  EXPECT_EQ(speed_scale(s, 10240, 0), 10240u);  // a limit line stays on the graph
  // Oldest first from the write position.
  EXPECT_EQ(s.down_at(kSpeedPoints - 1), 1025u);
  EXPECT_EQ(s.down_at(kSpeedPoints - 2), 900u);
  // After kSpeedPoints more samples the old ones are all gone, the oldest is the 0 just added, and
  // samples stops at kSpeedPoints.
  for (int i = 0; i < kSpeedPoints; ++i) s.add(uint32_t(i), 0);
  EXPECT_EQ(s.down_at(0), 0u);
  EXPECT_EQ(s.samples, kSpeedPoints);
}

TEST_F(PanesTest, SpeedPaneShowsTheSelectedTorrentOrTheWholeClient) {
  const Sha1Digest id = digest(9);
  TorrentRow row;
  row.id = id;
  row.name = u"one";
  fake_.at(id).general.download_rate = 4000;
  fake_.at(id).general.download_limit = 8192;
  DetailArea area(fake_, {});
  ASSERT_EQ(area.count(), 6);  // the tracker's list only while it runs
  EXPECT_EQ(narrow(area.tabText(kTabGeneral)), "General");
  EXPECT_EQ(narrow(area.tabText(kTabLogger)), "Logger");
  area.resize(600, 300);
  area.show();
  area.setCurrentIndex(kTabSpeed);
  // With no row shown the graph plots the whole client's rates given to refresh.
  area.refresh(100000, 2000, 0, 0);
  EXPECT_EQ(area.speed().graph().series().down_at(kSpeedPoints - 1), 100000u);
  EXPECT_EQ(narrow(area.speed().graph().title()), "All torrents");
  // Showing a torrent restarts the series, so one refresh leaves one sample, taken from that
  // torrent's download_rate of 4000.
  area.show_row(&row);
  area.refresh(100000, 2000, 0, 0);
  EXPECT_EQ(area.speed().graph().series().down_at(kSpeedPoints - 1), 4000u);
  EXPECT_EQ(area.speed().graph().series().samples, 1);
  EXPECT_TRUE(area.speed().graph().title().endsWith(QStringLiteral("one")));
  QImage shot(area.size(), QImage::Format_RGB32);
  area.render(&shot);
}

TEST(LoggerMasks, PeerTrafficAndVerboseToggles) {
  // From 0 verbose turns on every bit; from all ones it falls back to a fixed mask, which is also
  // what peer traffic gives from 0, while any nonzero mask such as 5 toggles to 0.
  EXPECT_EQ(toggled_verbose(0), 0xFFFFFFFFu);
  EXPECT_EQ(toggled_verbose(0xFFFFFFFFu), 0xFFFB7FF7u);
  EXPECT_EQ(toggled_peer_traffic(0), 0xFFFB7FF7u);
  EXPECT_EQ(toggled_peer_traffic(5), 0u);
}

TEST_F(PanesTest, LoggerFollowsNewLinesAndSignalsOnlyTheChange) {
  // The log store is global, so it is cleared first for the counts to start at 0.
  log_clear();
  LoggerPane pane(fake_);
  pane.resize(400, 200);
  pane.show();
  for (int i = 0; i < 3; ++i) log_format(u"line %d", i);
  pane.refresh();
  EXPECT_EQ(pane.model().rowCount(), 3);
  QSignalSpy removed(&pane.model(), &QAbstractItemModel::rowsRemoved);
  QSignalSpy inserted(&pane.model(), &QAbstractItemModel::rowsInserted);
  QSignalSpy resets(&pane.model(), &QAbstractItemModel::modelReset);
  // Past the store's 512 lines the oldest go: removed at the top, added below.
  for (int i = 3; i < 600; ++i) log_format(u"line %d", i);
  // Of 600 lines the store keeps the last 512; the three old rows fall out in one removal and 512
  // new ones come in one insertion, with no reset.
  pane.refresh();
  EXPECT_EQ(pane.model().rowCount(), 512);
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(removed.count(), 1);
  EXPECT_EQ(inserted.count(), 1);
  EXPECT_TRUE(pane.model().data(pane.model().index(511, 0), Qt::DisplayRole).toString().endsWith("line 599"));
  // kLogDumpBuckets reaches the engine as one dump_dht call.
  pane.run_command(kLogDumpBuckets);
  EXPECT_EQ(fake_.dumps, 1);
  pane.run_command(kLogClear);
  EXPECT_EQ(pane.model().rowCount(), 0);
}

TEST(StatusBar, NetworkAndDhtPartsFromTheEngineStatus) {
  // Each case sets engine status and the DHT setting; network is status text 1 and DHT text 2, and
  // a DHT that isn't running with the setting on leaves both texts empty here.
  struct Case {
    bool dht_setting;
    bool dht_running;
    int login;
    uint32_t nodes;
    bool refreshing;
    bool upnp_on;
    uint16_t upnp_port;
    uint32_t incoming;
    uint64_t outgoing;
    const char* network;
    const char* dht;
  } cases[] = {
      {false, true, -2, 80, false, false, 0, 0, 0, "", "DHT: Disabled"},
      {true, true, 5, 0, false, false, 0, 0, 51, "NAT error", "DHT: Waiting to log in"},
      {true, true, -1, 3, false, true, 0, 2, 6, "Network OK", "DHT: 3 peers (Login)"},
      {true, true, -2, 120, true, true, 6881, 0, 0, "UPnP(6881)", "DHT: 120 peers (Updating)"},
      {true, true, -2, 120, false, true, 6881, 1, 0, "UPnP(6881) OK", "DHT: 120 peers"},
      {true, false, 0, 0, false, false, 0, 1, 3, "", ""},
  };
  for (const Case& c : cases) {
    EngineStatusInfo s;
    s.dht_running = c.dht_running;
    s.dht_login = c.login;
    s.dht_nodes = c.nodes;
    s.dht_refreshing = c.refreshing;
    s.upnp_on = c.upnp_on;
    s.upnp_port = c.upnp_port;
    s.incoming_connections = c.incoming;
    s.outgoing_handshakes = c.outgoing;
    // dht_setting comes from the settings side, and fill_status_inputs copies the engine fields in
    // before status_texts builds the parts.
    StatusInputs in;
    in.dht_setting = c.dht_setting;
    fill_status_inputs(in, s);
    const auto texts = status_texts(in);
    EXPECT_EQ(narrow(texts[1]), c.network) << c.network;
    EXPECT_EQ(narrow(texts[2]), c.dht) << c.dht;
  }
}

}  // namespace
}  // namespace vx::ui
