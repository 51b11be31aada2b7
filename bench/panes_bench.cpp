// The window's refresh per timer tick with 1,000 torrents in the list and
// 500 peers in the Peers pane, both shown (offscreen) and painted: the
// models as they are (only changed cells signalled) against a full model
// reset of the same rows in the same run. Each tick a few rates change, as
// they do between two refreshes of a busy client.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <QAbstractTableModel>
#include <QApplication>
#include <QSplitter>
#include <QTreeView>
#include <algorithm>
#include <cstdlib>
#include <random>

#include "ui/detail_access.h"
#include "ui/engine_access.h"
#include "ui/pane_list.h"
#include "ui/peers_pane.h"
#include "ui/torrent_list_view.h"
#include "ui/torrent_row.h"

namespace vx::ui {
namespace {

QApplication& app() {
  // The application is created once and never deleted. setenv does not overwrite, so an existing
  // QT_QPA_PLATFORM value wins.
  static QApplication* a = [] {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // argc and argv are static because Qt requires them to stay valid for the application's
    // lifetime.
    static int argc = 1;
    static char name[] = "panes_bench";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *a;
}

// No engine: the bench feeds rows directly.
class NoDetails : public DetailAccess {
 public:
  std::optional<TorrentDetail> torrent(const Sha1Digest&, uint32_t) override { return std::nullopt; }
  EngineStatusInfo engine_status() override { return {}; }
  std::vector<TrackedRow> tracked_torrents() override { return {}; }
  bool set_file_priority(const Sha1Digest&, std::span<const uint32_t>, int) override { return false; }
  bool add_peer(const Sha1Digest&, uint32_t, uint16_t) override { return false; }
  std::u16string peer_list_text(const Sha1Digest&) override { return {}; }
  std::vector<std::u16string> file_paths(const Sha1Digest&, std::span<const uint32_t>) override { return {}; }
  void dump_dht(bool) override {}
};

class NoEngine : public EngineAccess {
 public:
  // Both wrappers run fn directly on the calling thread.
  void locked(const std::function<void()>& fn) override { fn(); }
  void unlocked(const std::function<void()>& fn) override { fn(); }
  EngineFigures figures() override { return {}; }
  // Any call to services() aborts the process.
  EngineServices& services() override { std::abort(); }
  DetailAccess& detail() override { return details; }
  NoDetails details;
};

// The reference: the same torrent rows and cell texts behind a model that
// resets at every refresh.
class ResetTorrentModel : public QAbstractTableModel {
 public:
  // A valid parent has no children, so the model is a flat table.
  int rowCount(const QModelIndex& p = {}) const override { return p.isValid() ? 0 : int(rows_.size()); }
  int columnCount(const QModelIndex& p = {}) const override { return p.isValid() ? 0 : kTorrentColumnCount; }
  // Only display text is supplied, and it is rebuilt from cell_text each time the view asks for a
  // cell.
  QVariant data(const QModelIndex& i, int role) const override {
    if (role != Qt::DisplayRole) return {};
    const std::u16string t = cell_text(rows_[size_t(i.row())], i.column());
    return QString::fromUtf16(t.data(), qsizetype(t.size()));
  }
  // Each call resets the whole model, so the view drops and rebuilds every row, even unchanged
  // ones.
  void set_rows(std::vector<TorrentRow> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
  }

 private:
  std::vector<TorrentRow> rows_;
};

std::vector<TorrentRow> torrents() {
  std::vector<TorrentRow> rows(1000);
  for (size_t i = 0; i < rows.size(); ++i) {
    TorrentRow& r = rows[i];
    // Two bytes of the id keep 1,000 rows distinct: i = 999 gives bytes 231 and 3.
    r.id.bytes[0] = uint8_t(i);
    r.id.bytes[1] = uint8_t(i >> 8);
    // Names vary by letter and tail length, so sorting by name sees ties and different lengths.
    // For example, i = 27 gives "torrent B" followed by six x's.
    r.name = u"torrent " + std::u16string(1, char16_t(u'A' + i % 26)) + std::u16string(size_t(i % 7), u'x');
    r.name_key = r.name;
    r.total_size = 1000000ull * (i + 1);
    r.completed = r.total_size / 2;
    r.progress = 500;
    r.status = u"Downloading";
    r.queue_number = int32_t(i);
  }
  return rows;
}

std::vector<PeerRow> peers() {
  std::vector<PeerRow> rows(500);
  for (size_t i = 0; i < rows.size(); ++i) {
    // Consecutive addresses on the same port give every peer a distinct key.
    rows[i].address = 0x0A000000u + uint32_t(i);
    rows[i].port = 6881;
    rows[i].client = u"libtorrent/2.0.8.0";
    rows[i].have_permille = uint32_t(i * 2);
    rows[i].flags = kPeerInterested | kPeerWeInterested;
  }
  return rows;
}

// Between two ticks: 50 torrents and 100 peers change their rates.
void change_some(std::vector<TorrentRow>& t, std::vector<PeerRow>& p, std::mt19937& rng) {
  // Indexes are drawn at random and can repeat, so at most 50 torrents and 100 peers change per
  // tick.
  for (int k = 0; k < 50; ++k) t[rng() % t.size()].download_rate = rng() % 5000000;
  for (int k = 0; k < 100; ++k) p[rng() % p.size()].download_rate = rng() % 500000;
}

void BM_RefreshChangedCells(benchmark::State& state) {
  app();
  NoEngine engine;
  QSplitter window(Qt::Vertical);
  window.resize(1100, 700);
  TorrentListView list(engine, {}, &window);
  PeersPane pane(engine.details, {}, &window);
  window.show();
  std::vector<TorrentRow> t = torrents();
  std::vector<PeerRow> p = peers();
  // The first full fill and paint happen before the loop, so only later refreshes are timed.
  list.set_rows(t);
  pane.show_rows(p);
  QApplication::processEvents();
  // Both benchmarks use seed 1, so they apply the same sequence of changes.
  std::mt19937 rng(1);
  for (auto _ : state) {
    change_some(t, p, rng);
    list.set_rows(t);
    pane.show_rows(p);
    // Processing events is where the offscreen paint happens, so the painting falls inside the
    // timed iteration.
    QApplication::processEvents();
  }
}

void BM_RefreshModelReset(benchmark::State& state) {
  app();
  QSplitter window(Qt::Vertical);
  window.resize(1100, 700);
  QTreeView list(&window);
  ResetTorrentModel list_model;
  list.setModel(&list_model);
  list.setUniformRowHeights(true);
  PaneListView peer_list(peer_columns(), -1, {}, &window);
  peer_list.setUniformRowHeights(true);
  window.show();
  std::vector<TorrentRow> t = torrents();
  std::vector<PeerRow> pr = peers();
  std::mt19937 rng(1);
  for (auto _ : state) {
    change_some(t, pr, rng);
    // The same work before the model: sort, then the cell texts.
    std::vector<TorrentRow> sorted = t;
    // The sort is by column 0 using the same comparison function as the list, and the stable sort
    // keeps equal rows in their input order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TorrentRow& a, const TorrentRow& b) { return compare_rows(a, b, 0) < 0; });
    list_model.set_rows(std::move(sorted));
    std::vector<PeerRow> ps = pr;
    std::stable_sort(ps.begin(), ps.end(), [](const PeerRow& a, const PeerRow& b) { return compare_peers(a, b, 0) < 0; });
    std::vector<ListRow> rows;
    rows.reserve(ps.size());
    for (const PeerRow& r : ps) {
      ListRow l;
      // The address fills the bits above the 16-bit port, so every address and port pair maps to a
      // distinct key.
      l.key = (uint64_t(r.address) << 16) | r.port;
      for (int c = 0; c < kPeerColumnCount; ++c) {
        const std::u16string s = peer_cell_text(r, c);
        l.cells.push_back(QString::fromUtf16(s.data(), qsizetype(s.size())));
      }
      rows.push_back(std::move(l));
    }
    // Like the torrent model, the peer list is reset in full with rows whose cell texts were all
    // rebuilt.
    peer_list.list_model().reset_rows(std::move(rows));
    QApplication::processEvents();
  }
}

// Each benchmark runs for at least 2 seconds, because one tick is short.
BENCHMARK(BM_RefreshChangedCells)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RefreshModelReset)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace vx::ui

BENCHMARK_MAIN();
