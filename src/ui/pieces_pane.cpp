/*
 * Two list panes that read through DetailAccess. PiecesPane shows the shown torrent's pieces in
 * progress, sorted by the list's sort column, and draws each row's block bar in the block-bar
 * column. TrackerPane lists the torrents returned by tracked_torrents in the order they arrive,
 * whatever torrent is selected. Each refresh rebuilds every model row from freshly computed cell
 * texts.
 */
#include "ui/pieces_pane.h"

#include <QHeaderView>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "config/settings.h"
#include "ui/detail_access.h"

namespace vx::ui {

PiecesPane::PiecesPane(DetailAccess& access, QWidget* parent) : DetailPane(parent), access_(access) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  std::vector<bool> right(kPieceColumnCount, true);
  // The block-bar column is left-aligned and is also passed to the list as the column that draws
  // each row's bar.
  right[kPieceColBlockBar] = false;
  list_ = new PaneListView(piece_columns(), kPieceColBlockBar, right, this);
  layout->addWidget(list_);
  setFocusProxy(list_);
  list_->restore_state(settings().general.lv_piece);
  // A header click re-sorts the cached rows_ without refetching.
  list_->on_sort_changed = [this] { show_rows(rows_); };
}

void PiecesPane::refresh() {
  std::vector<PieceRow> rows;
  if (torrent())
    if (std::optional<TorrentDetail> d = access_.torrent(*torrent(), kDetailPieces)) rows = std::move(d->pieces);
  show_rows(std::move(rows));
}

void PiecesPane::show_rows(std::vector<PieceRow> rows) {
  const ColumnState& s = list_->column_state();
  // A stable sort keeps the engine's order among pieces that compare equal.
  std::stable_sort(rows.begin(), rows.end(), [&](const PieceRow& a, const PieceRow& b) {
    return compare_pieces(a, b, s.sort_column, s.descending) < 0;
  });
  std::vector<ListRow> list;
  list.reserve(rows.size());
  for (const PieceRow& r : rows) {
    ListRow l;
    // The piece index is the row key.
    l.key = r.index;
    for (int c = 0; c < kPieceColumnCount; ++c) l.cells.push_back(to_qs(piece_cell_text(r, c)));
    // The piece's bar data goes with the row, to be drawn in the block-bar column.
    l.bar = r.bar;
    list.push_back(std::move(l));
  }
  // Kept in display order for the next re-sort.
  rows_ = std::move(rows);
  list_->list_model().set_rows(std::move(list));
}

TrackerPane::TrackerPane(DetailAccess& access, QWidget* parent) : DetailPane(parent), access_(access) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  std::vector<bool> right(kTrackedColumnCount, true);
  right[kTrackedColName] = right[kTrackedColStatus] = false;
  list_ = new PaneListView(tracked_columns(), -1, right, this);
  // The sort indicator is hidden and on_sort_changed is never set, so rows keep the order
  // tracked_torrents gives.
  list_->header()->setSortIndicatorShown(false);
  layout->addWidget(list_);
  setFocusProxy(list_);
  list_->restore_state(settings().general.lv_tracker);
}

// Nothing is cached; each refresh fetches the whole tracked list again.
void TrackerPane::refresh() { show_rows(access_.tracked_torrents()); }

void TrackerPane::show_rows(const std::vector<TrackedRow>& rows) {
  std::vector<ListRow> list;
  list.reserve(rows.size());
  for (const TrackedRow& r : rows) {
    ListRow l;
    // The key is the info hash's first sizeof(key) bytes, copied in memory order.
    std::memcpy(&l.key, r.info_hash.bytes.data(), sizeof l.key);
    for (int c = 0; c < kTrackedColumnCount; ++c) l.cells.push_back(to_qs(tracked_cell_text(r, c)));
    list.push_back(std::move(l));
  }
  list_->list_model().set_rows(std::move(list));
}

}  // namespace vx::ui
