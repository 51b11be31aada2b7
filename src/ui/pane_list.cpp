/*
 * Provides a table model that applies each refresh as small steps, and a tree view that keeps the
 * header layout in a ColumnState. set_rows runs four passes in order: remove rows whose key is
 * gone, reorder the survivors to the new order, insert the new runs, then compare cells. Each pass
 * emits only the Qt signals it needs and counts them in signals_. BarDelegate reads the model's
 * rows to paint the bar column. The view copies header moves and resizes into state_, with
 * applying_ muting those signals while it changes the header itself. Sorting only sets the
 * indicator and calls on_sort_changed, because the rows arrive already sorted.
 */
#include "ui/pane_list.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace vx::ui {

namespace {
// Converts with the explicit length, so no terminator is needed.
QString qs(std::u16string_view s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }
}  // namespace

// ---- model ----

PaneListModel::PaneListModel(std::span<const ColumnInfo> columns, int bar_column, std::vector<bool> right_aligned,
                             QObject* parent)
    : QAbstractTableModel(parent), columns_(columns), bar_column_(bar_column), right_aligned_(std::move(right_aligned)) {
  // Columns without an entry are padded with false, which means left aligned.
  right_aligned_.resize(columns_.size(), false);
}

// The table is flat, so a valid parent has no rows.
int PaneListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }

int PaneListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(columns_.size()); }

// A row out of range returns an empty variant. A missing cell shows an empty string.
QVariant PaneListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || size_t(index.row()) >= rows_.size()) return {};
  const ListRow& r = rows_[size_t(index.row())];
  const size_t c = size_t(index.column());
  switch (role) {
    case Qt::DisplayRole: return c < r.cells.size() ? r.cells[c] : QString();
    case Qt::ToolTipRole:
      // Only column 0 has a tooltip: the tip if set, otherwise the first cell's text, otherwise
      // empty.
      if (c == 0) return r.tip.isEmpty() ? r.cells.empty() ? QString() : r.cells[0] : r.tip;
      return {};
    case Qt::TextAlignmentRole:
      return c < right_aligned_.size() && right_aligned_[c] ? int(Qt::AlignRight | Qt::AlignVCenter)
                                                           : int(Qt::AlignLeft | Qt::AlignVCenter);
    default: return {};
  }
}

QVariant PaneListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || size_t(section) >= columns_.size()) return {};
  const ColumnInfo& column = columns_[size_t(section)];
  if (role == Qt::DisplayRole) return qs(column_header_text(column));
  if (role == Qt::ToolTipRole) return qs(column_menu_text(column));
  return {};
}

// Walks from the end and grows each run of departing rows backward, so one begin/endRemoveRows
// covers the whole run. Example: keys [1,2,3,4,5] with next holding 1 and 4 removes row 4 first,
// then rows 1 to 2. That makes two signals and a removed count of 3.
void PaneListModel::remove_missing(const std::vector<ListRow>& next) {
  std::unordered_set<uint64_t> keep;
  keep.reserve(next.size());
  for (const ListRow& r : next) keep.insert(r.key);
  // Runs of rows that left, from the end so the indexes stay valid.
  int i = int(rows_.size()) - 1;
  while (i >= 0) {
    if (keep.count(rows_[size_t(i)].key)) {
      --i;
      continue;
    }
    int first = i;
    while (first > 0 && !keep.count(rows_[size_t(first - 1)].key)) --first;
    beginRemoveRows({}, first, i);
    rows_.erase(rows_.begin() + first, rows_.begin() + i + 1);
    endRemoveRows();
    signals_.removed += uint64_t(i - first + 1);
    i = first - 1;
  }
}

// Ranks each key by its position in next. remove_missing has already run, so every surviving key
// has a rank. When the survivors are already in order, nothing is emitted.
void PaneListModel::reorder_to(const std::vector<ListRow>& next) {
  std::unordered_map<uint64_t, size_t> rank;
  rank.reserve(next.size());
  for (size_t i = 0; i < next.size(); ++i) rank.emplace(next[i].key, i);
  const bool ordered = std::is_sorted(rows_.begin(), rows_.end(), [&](const ListRow& a, const ListRow& b) {
    return rank[a.key] < rank[b.key];
  });
  if (ordered) return;
  // Announced before rows move, so views hold their persistent indexes (selection, current row)
  // until they are remapped below.
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  // order lists the old indexes in the new order, and new_row_of is its inverse. Example: ranks
  // [2,0,1] give order [1,2,0] and new_row_of [2,0,1].
  std::vector<size_t> order(rows_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rank[rows_[a].key] < rank[rows_[b].key]; });
  std::vector<int> new_row_of(rows_.size());
  std::vector<ListRow> sorted;
  sorted.reserve(rows_.size());
  for (size_t i = 0; i < order.size(); ++i) {
    new_row_of[order[i]] = int(i);
    sorted.push_back(std::move(rows_[order[i]]));
  }
  rows_ = std::move(sorted);
  // Each persistent index moves to its row's new position and keeps its column, so the selection
  // follows its rows.
  const QModelIndexList from = persistentIndexList();
  QModelIndexList to;
  to.reserve(from.size());
  for (const QModelIndex& i : from)
    to.push_back(size_t(i.row()) < new_row_of.size() ? index(new_row_of[size_t(i.row())], i.column()) : QModelIndex());
  changePersistentIndexList(from, to);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
  ++signals_.layouts;
}

// Example: rows [A,C] and next [A,B,D,C]. A matches, then B and D form one run inserted at rows 1
// to 2, and C matches. The run is copied rather than moved, because update_cells still reads next.
void PaneListModel::insert_new(std::vector<ListRow>& next) {
  // The survivors are now a subsequence of `next` in its order: walk both and
  // insert each run of new rows where it belongs.
  size_t at = 0;
  size_t i = 0;
  while (i < next.size()) {
    if (at < rows_.size() && rows_[at].key == next[i].key) {
      ++at;
      ++i;
      continue;
    }
    size_t end = i;
    while (end < next.size() && !(at < rows_.size() && rows_[at].key == next[end].key)) ++end;
    beginInsertRows({}, int(at), int(at + (end - i) - 1));
    std::vector<ListRow> run;
    for (size_t k = i; k < end; ++k) run.push_back(next[k]);
    rows_.insert(rows_.begin() + ptrdiff_t(at), std::make_move_iterator(run.begin()), std::make_move_iterator(run.end()));
    endInsertRows();
    signals_.inserted += uint64_t(end - i);
    at += end - i;
    i = end;
  }
}

// Relies on rows_ matching next index for index after insert_new. The bar column compares bar
// vectors. A cell missing on either side counts as changed.
void PaneListModel::update_cells(std::vector<ListRow>& next) {
  const int columns = int(columns_.size());
  for (size_t i = 0; i < rows_.size() && i < next.size(); ++i) {
    ListRow& was = rows_[i];
    ListRow& now = next[i];
    int first = -1;
    int last = -1;
    for (int c = 0; c < columns; ++c) {
      const bool same = c == bar_column_ ? was.bar == now.bar
                                         : (size_t(c) < was.cells.size() && size_t(c) < now.cells.size() &&
                                            was.cells[size_t(c)] == now.cells[size_t(c)]);
      if (same) continue;
      if (first < 0) first = c;
      last = c;
      ++signals_.changed_cells;
    }
    // A row is replaced only when something differs. A change to the tip alone signals column 0.
    if (first < 0 && was.tip == now.tip) continue;
    was = std::move(now);
    if (first < 0) first = last = 0;
    // One signal spans the first to the last changed column of the row.
    emit dataChanged(index(int(i), first), index(int(i), last));
  }
}

// The order matters: reordering needs every survivor present in next, insertion needs the
// survivors already in next's order, and the cell pass needs matching indexes.
void PaneListModel::set_rows(std::vector<ListRow> rows) {
  remove_missing(rows);
  reorder_to(rows);
  insert_new(rows);
  update_cells(rows);
}

// Counted separately, so signal_counts can compare it with set_rows.
void PaneListModel::reset_rows(std::vector<ListRow> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
  ++signals_.resets;
}

// ---- bars ----

void BarDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // Other columns and rows out of range use the default painting.
  if (index.column() != model_.bar_column() || size_t(index.row()) >= model_.rows().size()) {
    QStyledItemDelegate::paint(painter, option, index);
    return;
  }
  // Passing an invalid index paints only the background and selection from option, with no text.
  QStyledItemDelegate::paint(painter, option, QModelIndex());
  const ListRow& r = model_.rows()[size_t(index.row())];
  // Insets the cell by 1 pixel on the left and 2 on the other sides. Boxes under 2 pixels are
  // skipped.
  const QRect box = option.rect.adjusted(1, 2, -2, -2);
  if (box.width() < 2 || box.height() < 2) return;
  painter->drawImage(box, build_bar(box.width(), r.bar));
  painter->setPen(option.palette.color(QPalette::Mid));
  // The rectangle is shrunk by 1 so the outline stays inside the box.
  painter->drawRect(box.adjusted(0, 0, -1, -1));
}

// ---- view ----

PaneListView::PaneListView(std::span<const ColumnInfo> columns, int bar_column, std::vector<bool> right_aligned,
                           QWidget* parent)
    : QTreeView(parent), columns_(columns), model_(columns, bar_column, std::move(right_aligned)), bars_(model_) {
  // bars_ holds a reference to model_, so model_ has to be declared, and built, first.
  setModel(&model_);
  setItemDelegate(&bars_);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setTextElideMode(Qt::ElideRight);
  setWordWrap(false);
  QHeaderView* h = header();
  h->setSectionsMovable(true);
  h->setSectionsClickable(true);
  h->setSortIndicatorShown(true);
  h->setStretchLastSection(false);
  h->setContextMenuPolicy(Qt::CustomContextMenu);
  // A click goes to sort_by_column. The header only shows the indicator; the pane itself sorts the
  // rows.
  connect(h, &QHeaderView::sectionClicked, this, [this](int column) { sort_by_column(column); });
  connect(h, &QHeaderView::sectionResized, this, [this](int, int, int) {
    // While apply_state is moving sections, half-applied layouts are not read back into state_.
    if (!applying_) read_layout();
  });
  connect(h, &QHeaderView::sectionMoved, this, [this](int, int, int) {
    if (!applying_) read_layout();
  });
  connect(h, &QHeaderView::customContextMenuRequested, this, [this](const QPoint& at) {
    // The menu is built fresh each time and deleted once exec returns.
    QMenu* menu = build_header_menu();
    menu->exec(header()->viewport()->mapToGlobal(at));
    delete menu;
  });
  state_ = default_column_state(columns_);
  apply_state();
}

// on_sort_changed lets the pane sort again by the restored column.
void PaneListView::restore_state(std::string_view stored) {
  state_ = decode_column_state(stored, columns_);
  apply_state();
  if (on_sort_changed) on_sort_changed();
}

// Reads the header first, so the saved state matches what is on screen.
std::string PaneListView::save_state() {
  read_layout();
  return encode_column_state(state_);
}

// Sections are placed left to right, so each move only shifts columns that are not placed yet.
// Shown columns get at least 8 pixels, and hidden ones keep their stored width.
void PaneListView::apply_state() {
  applying_ = true;
  QHeaderView* h = header();
  const std::vector<int> order = display_order(state_);
  for (int visual = 0; visual < int(order.size()); ++visual) {
    const int from = h->visualIndex(order[size_t(visual)]);
    if (from != visual) h->moveSection(from, visual);
  }
  for (size_t i = 0; i < columns_.size(); ++i) {
    const ColumnLayout& c = state_.columns[i];
    h->setSectionHidden(int(i), c.hidden);
    if (!c.hidden) h->resizeSection(int(i), std::max<int>(c.width, 8));
  }
  h->setSortIndicator(state_.sort_column, state_.descending ? Qt::DescendingOrder : Qt::AscendingOrder);
  applying_ = false;
}

// A hidden column keeps its last width, so it comes back at that size. Widths are clamped to 16
// bits.
void PaneListView::read_layout() {
  const QHeaderView* h = header();
  for (size_t i = 0; i < columns_.size(); ++i) {
    ColumnLayout& c = state_.columns[i];
    c.position = uint8_t(h->visualIndex(int(i)));
    c.hidden = h->isSectionHidden(int(i));
    if (!c.hidden) c.width = uint16_t(std::clamp(h->sectionSize(int(i)), 0, 0xFFFF));
  }
}

// Clicking the same column flips the direction. A new column starts ascending.
void PaneListView::sort_by_column(int column) {
  if (column < 0 || size_t(column) >= columns_.size()) return;
  if (state_.sort_column == column) {
    state_.descending = !state_.descending;
  } else {
    state_.sort_column = uint8_t(column);
    state_.descending = false;
  }
  applying_ = true;
  header()->setSortIndicator(column, state_.descending ? Qt::DescendingOrder : Qt::AscendingOrder);
  applying_ = false;
  if (on_sort_changed) on_sort_changed();
}

// Reads the header first, so apply_state keeps the current widths and positions. A column shown
// with under 8 pixels falls back to its default width.
void PaneListView::toggle_column(int column) {
  if (column < 0 || size_t(column) >= columns_.size()) return;
  read_layout();
  ColumnLayout& c = state_.columns[size_t(column)];
  c.hidden = !c.hidden;
  if (!c.hidden && c.width < 8) c.width = columns_[size_t(column)].width;
  apply_state();
  // A column computed only while shown (the peers' relevance) fills in.
  if (on_sort_changed) on_sort_changed();
}

// Restores the default layout but keeps the sort column and its direction.
void PaneListView::reset_columns() {
  const uint8_t sort = state_.sort_column;
  const bool descending = state_.descending;
  state_ = default_column_state(columns_);
  state_.sort_column = sort;
  state_.descending = descending;
  apply_state();
}

QMenu* PaneListView::build_header_menu() {
  auto* menu = new QMenu(this);
  for (size_t i = 0; i < columns_.size(); ++i) {
    QAction* a = menu->addAction(qs(column_menu_text(columns_[i])));
    a->setCheckable(true);
    a->setChecked(!state_.columns[i].hidden);
    const int column = int(i);
    connect(a, &QAction::triggered, this, [this, column] { toggle_column(column); });
  }
  menu->addSeparator();
  connect(menu->addAction(QStringLiteral("&Reset")), &QAction::triggered, this, [this] { reset_columns(); });
  return menu;
}

// selectedRows gives one column-0 index per selected row. Sorting by row puts the keys in list
// order.
std::vector<uint64_t> PaneListView::selected_keys() const {
  std::vector<uint64_t> keys;
  if (!selectionModel()) return keys;
  QModelIndexList rows = selectionModel()->selectedRows();
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  for (const QModelIndex& i : rows)
    if (size_t(i.row()) < model_.rows().size()) keys.push_back(model_.rows()[size_t(i.row())].key);
  return keys;
}

// Each row is checked against the whole key list, then the selection covers every column of the
// matching rows.
void PaneListView::select_keys(const std::vector<uint64_t>& keys) {
  QItemSelection selection;
  const auto& rows = model_.rows();
  for (size_t i = 0; i < rows.size(); ++i)
    if (std::find(keys.begin(), keys.end(), rows[i].key) != keys.end())
      selection.select(model_.index(int(i), 0), model_.index(int(i), int(columns_.size()) - 1));
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

// Columns appear in display order, and hidden ones are skipped in both the header line and the
// rows.
QString PaneListView::selection_text() const {
  const std::vector<int> order = display_order(state_);
  QString text;
  for (int c : order)
    if (!state_.columns[size_t(c)].hidden) text += qs(column_header_text(columns_[size_t(c)])) + u'\t';
  text += QStringLiteral("\r\n");
  QModelIndexList rows = selectionModel()->selectedRows();
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  for (const QModelIndex& i : rows) {
    const ListRow& r = model_.rows()[size_t(i.row())];
    for (int c : order)
      if (!state_.columns[size_t(c)].hidden) text += (size_t(c) < r.cells.size() ? r.cells[size_t(c)] : QString()) + u'\t';
    text += QStringLiteral("\r\n");
  }
  return text;
}

void PaneListView::keyPressEvent(QKeyEvent* event) {
  // Matches only Ctrl alone. Ctrl+Shift+A and other keys go on to QTreeView.
  if (event->modifiers() == Qt::ControlModifier && event->key() == Qt::Key_A) {
    selectAll();
    return;
  }
  if (event->modifiers() == Qt::ControlModifier && event->key() == Qt::Key_C) {
    QApplication::clipboard()->setText(selection_text());
    return;
  }
  QTreeView::keyPressEvent(event);
}

void PaneListView::contextMenuEvent(QContextMenuEvent* event) {
  // With no callback set, a right click shows nothing.
  if (on_context_menu) on_context_menu(event->globalPos());
}

}  // namespace vx::ui
