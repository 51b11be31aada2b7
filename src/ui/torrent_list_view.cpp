/*
 * Shows the engine's torrents as a sortable table with a right-click command menu. refresh copies
 * rows out of the engine under its lock, and set_rows sorts them by the saved column before
 * handing them to TorrentListModel, which repaints only the cells that changed; the selection and
 * current row are then restored by torrent id. Column order, widths, visibility and sort live in
 * state_. apply_state pushes state_ into the header, read_layout pulls user changes back, and
 * applying_ stops the header's own signals from rewriting state_ while an apply is in progress.
 * Commands map selected ids back to torrents inside the engine lock, after any questions have been
 * asked.
 */
#include "ui/torrent_list_view.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QItemSelection>
#include <QKeyEvent>
#include <QMenu>
#include <algorithm>

#include "base/asker.h"
#include "config/settings.h"
#include "engine/engine_services.h"
#include "engine/queue.h"
#include "engine/torrent.h"
#include "engine/torrent_list.h"
#include "engine/torrent_ops.h"
#include "ui/engine_access.h"
#include "ui/icons.h"
#include "ui/menu_table.h"

namespace vx::ui {

namespace {

// Copies the view's UTF-16 units into a QString. The length is passed explicitly, so the view
// needs no terminator.
QString qs(std::u16string_view s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }

// Callers shift the mask left by one: bit k of the mask is index k + 1.
constexpr uint16_t grey(int bit) { return menu_grey_bit(bit + 1); }
constexpr uint16_t check(int bit) { return menu_check_bit(bit + 1); }

// Each entry's last field combines layout flags with a grey or check bit tied to one bit of the
// mask from torrent_menu_mask. For example, grey(4) on Force Start follows mask bit 4, and
// check(8) on High follows bit 8.
constexpr MenuItemSpec kTorrentMenu[] = {
    {u"&Open Containing Folder...", kCmdOpenFolder, 0, 0},
    {u"&Force Start", kCmdForceStart, 0, kMenuSeparator | grey(4)},
    {u"&Start", kCmdStart, 0, grey(2)},
    {u"&Pause", kCmdPause, 0, grey(3)},
    {u"S&top", kCmdStop, 0, grey(0)},
    {u"Move &Up", kCmdMoveUp, 0, kMenuSeparator},
    {u"Move &Down", kCmdMoveDown, 0, 0},
    {u"Label", 0, 0, kMenuDynamic},
    {u"&Bandwidth Allocation", 0, 0, kMenuSubmenu},
    {u"&High", kCmdPriorityHigh, 0, check(8)},
    {u"&Normal", kCmdPriorityNormal, 0, check(7)},
    {u"&Low", kCmdPriorityLow, 0, check(6) | kMenuLast},
    {u"&Remove", kCmdRemove, 0, kMenuSeparator},
    {u"Remove &And", 0, 0, kMenuSubmenu},
    {u"&Delete .torrent", kCmdRemoveTorrent, 0, 0},
    {u"D&elete .torrent + Data", kCmdRemoveAll, 0, 0},
    {u"De&lete Data", kCmdRemoveData, 0, kMenuLast},
    {u"Force Re-&Check", kCmdRecheck, 0, kMenuSeparator | grey(1)},
    {u"S&et download location...", kCmdSetLocation, 0, grey(1)},
    {u"Update &Tracker", kCmdUpdateTracker, 0, kMenuSeparator},
    {u"&Properties", kCmdProperties, 0, kMenuSeparator | grey(5) | kMenuLast},
};

// Only the name, status, label and tracker columns are left-aligned; every other column is
// right-aligned.
bool right_aligned(int column) {
  switch (column) {
    case kColName:
    case kColStatus:
    case kColLabel:
    case kColTracker: return false;
    default: return true;
  }
}

}  // namespace

// ---- model ----

TorrentListModel::TorrentListModel(QObject* parent) : QAbstractTableModel(parent) {}

int TorrentListModel::rowCount(const QModelIndex& parent) const {
  // The table is flat: only the invisible root has rows.
  return parent.isValid() ? 0 : int(rows_.size());
}

int TorrentListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : kTorrentColumnCount;
}

void TorrentListModel::set_palette(const QPalette& palette) {
  icons_.clear();
  for (int i = 0; i < kStatusIconCount; ++i) icons_.push_back(status_icon(i, palette));
  // Icons appear only in the name column, so only column 0 is announced as changed.
  if (!rows_.empty()) emit dataChanged(index(0, 0), index(int(rows_.size()) - 1, 0), {Qt::DecorationRole});
}

QVariant TorrentListModel::data(const QModelIndex& index, int role) const {
  // An out-of-range row returns an empty variant instead of reading past rows_.
  if (!index.isValid() || size_t(index.row()) >= rows_.size()) return {};
  const TorrentRow& r = rows_[size_t(index.row())];
  switch (role) {
    case Qt::DisplayRole: return qs(cell_text(r, index.column()));
    case Qt::DecorationRole:
      // A status_icon index beyond the built list shows no icon.
      if (index.column() == kColName && size_t(r.status_icon) < icons_.size()) return icons_[size_t(r.status_icon)];
      return {};
    case Qt::TextAlignmentRole:
      return right_aligned(index.column()) ? QVariant(int(Qt::AlignRight | Qt::AlignVCenter))
                                           : QVariant(int(Qt::AlignLeft | Qt::AlignVCenter));
    case Qt::ToolTipRole:
      if (index.column() == kColName || index.column() == kColStatus) return qs(cell_text(r, index.column()));
      return {};
    default: return {};
  }
}

QVariant TorrentListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  // Vertical headers and out-of-range sections get nothing.
  if (orientation != Qt::Horizontal || section < 0 || section >= kTorrentColumnCount) return {};
  const ColumnInfo& column = torrent_columns()[size_t(section)];
  if (role == Qt::DisplayRole) return qs(column_header_text(column));
  if (role == Qt::ToolTipRole) return qs(column_menu_text(column));
  if (role == Qt::TextAlignmentRole)
    return right_aligned(section) ? int(Qt::AlignRight | Qt::AlignVCenter) : int(Qt::AlignLeft | Qt::AlignVCenter);
  return {};
}

// Matches old and new rows by position, not by id. It first shrinks with a remove notice, then
// updates the overlapping rows in place, then appends the rest with an insert notice, so the view
// sees a consistent row count at every step.
void TorrentListModel::set_rows(std::vector<TorrentRow> rows) {
  const int old_count = int(rows_.size());
  const int new_count = int(rows.size());
  if (new_count < old_count) {
    beginRemoveRows({}, new_count, old_count - 1);
    rows_.resize(size_t(new_count));
    endRemoveRows();
  }
  // Only the cells whose text, icon or row changed are repainted.
  const int common = std::min(old_count, new_count);
  for (int i = 0; i < common; ++i) {
    TorrentRow& was = rows_[size_t(i)];
    const TorrentRow& now = rows[size_t(i)];
    int first = -1;
    int last = -1;
    for (int c = 0; c < kTorrentColumnCount; ++c) {
      // A cell counts as changed when the id at this position differs, when its text differs, or,
      // in the name column only, when its icon differs. If columns 2 and 5 change, one dataChanged
      // covers columns 2 to 5, including the unchanged columns between them.
      const bool same = was.id == now.id && (c != kColName || was.status_icon == now.status_icon) &&
                        cell_text(was, c) == cell_text(now, c);
      if (same) continue;
      if (first < 0) first = c;
      last = c;
    }
    // The whole row is copied even when nothing visible changed, so fields shown in no cell still
    // stay current.
    was = now;
    if (first >= 0) emit dataChanged(index(i, first), index(i, last));
  }
  if (new_count > old_count) {
    beginInsertRows({}, old_count, new_count - 1);
    // Rows beyond the old count are moved in, not copied.
    for (int i = old_count; i < new_count; ++i) rows_.push_back(std::move(rows[size_t(i)]));
    endInsertRows();
  }
}

// ---- view ----

TorrentListView::TorrentListView(EngineAccess& engine, TorrentListServices services, QWidget* parent)
    : QTreeView(parent), engine_(engine), services_(std::move(services)) {
  // The icons must exist before the view shows any row.
  model_.set_palette(palette());
  setModel(&model_);
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setAllColumnsShowFocus(true);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // The alternate-colour setting is read once, at construction.
  setAlternatingRowColors(settings().general.gui_alternate_color);
  setContextMenuPolicy(Qt::DefaultContextMenu);

  QHeaderView* h = header();
  h->setSectionsMovable(true);
  h->setSectionsClickable(true);
  h->setSortIndicatorShown(true);
  h->setStretchLastSection(false);
  h->setContextMenuPolicy(Qt::CustomContextMenu);
  // Header clicks go through sort_by_column, because the view's own sorting is never enabled; the
  // order comes from set_rows.
  connect(h, &QHeaderView::sectionClicked, this, [this](int column) { sort_by_column(column); });
  connect(h, &QHeaderView::sectionResized, this, [this](int, int, int) {
    // While apply_state moves and resizes sections, these signals would copy half-applied
    // positions into state_, and applying_ suppresses that.
    if (!applying_) read_layout();
  });
  connect(h, &QHeaderView::sectionMoved, this, [this](int, int, int) {
    if (!applying_) read_layout();
  });
  connect(h, &QHeaderView::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu* menu = build_header_menu();
    // exec blocks until the menu closes, so it can be deleted right after.
    menu->exec(header()->viewport()->mapToGlobal(at));
    delete menu;
  });
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (on_selection_changed) on_selection_changed();
  });
  // Default layout, used until restore_state supplies a stored one.
  state_ = default_column_state(torrent_columns());
  apply_state();
}

void TorrentListView::changeEvent(QEvent* event) {
  // Rebuilds the status icons so they match the new palette.
  if (event->type() == QEvent::PaletteChange) model_.set_palette(palette());
  QTreeView::changeEvent(event);
}

void TorrentListView::restore_state(std::string_view stored) {
  state_ = decode_column_state(stored, torrent_columns());
  apply_state();
  // Re-sorts the rows already shown under the restored sort column.
  set_rows(model_.rows());
}

std::string TorrentListView::save_state() const { return encode_column_state(state_); }

void TorrentListView::apply_state() {
  applying_ = true;
  QHeaderView* h = header();
  const std::vector<int> order = display_order(state_);
  // Each move shifts other sections, so visualIndex is asked afresh every time. For order {2, 0,
  // 1}, column 2 is moved to position 0, after which columns 0 and 1 already sit at positions 1
  // and 2.
  for (int visual = 0; visual < int(order.size()); ++visual) {
    const int from = h->visualIndex(order[size_t(visual)]);
    if (from != visual) h->moveSection(from, visual);
  }
  for (int i = 0; i < kTorrentColumnCount; ++i) {
    const ColumnLayout& c = state_.columns[size_t(i)];
    h->setSectionHidden(i, c.hidden);
    // A visible section is never made narrower than 8 px; a hidden one keeps its stored width
    // untouched.
    if (!c.hidden) h->resizeSection(i, std::max<int>(c.width, 8));
  }
  h->setSortIndicator(state_.sort_column, state_.descending ? Qt::DescendingOrder : Qt::AscendingOrder);
  model_.set_sort_column(state_.sort_column);
  applying_ = false;
}

void TorrentListView::read_layout() {
  const QHeaderView* h = header();
  for (int i = 0; i < kTorrentColumnCount; ++i) {
    ColumnLayout& c = state_.columns[size_t(i)];
    c.position = uint8_t(h->visualIndex(i));
    c.hidden = h->isSectionHidden(i);
    // Hidden columns keep their last width.
    if (!c.hidden) c.width = uint16_t(std::clamp(h->sectionSize(i), 0, 0xFFFF));
  }
}

void TorrentListView::sort_by_column(int column) {
  if (column < 0 || column >= kTorrentColumnCount) return;
  // Clicking the current sort column flips the direction; a different column starts ascending.
  if (state_.sort_column == column) {
    state_.descending = !state_.descending;
  } else {
    state_.sort_column = uint8_t(column);
    state_.descending = false;
  }
  applying_ = true;
  header()->setSortIndicator(column, state_.descending ? Qt::DescendingOrder : Qt::AscendingOrder);
  applying_ = false;
  model_.set_sort_column(column);
  // Re-sorts the rows already shown; on_selection_changed is not called here.
  set_rows(model_.rows());
}

void TorrentListView::toggle_column(int column) {
  if (column < 0 || column >= kTorrentColumnCount) return;
  // Captures any unsaved user drags first, because apply_state rewrites the whole header from
  // state_.
  read_layout();
  ColumnLayout& c = state_.columns[size_t(column)];
  c.hidden = !c.hidden;
  // A hidden column keeps room enough to be seen again.
  if (!c.hidden && c.width < 8) c.width = torrent_columns()[size_t(column)].width;
  apply_state();
}

void TorrentListView::reset_columns() {
  // A reset restores order, widths and visibility but keeps the current sort column and direction.
  const uint8_t sort = state_.sort_column;
  const bool descending = state_.descending;
  state_ = default_column_state(torrent_columns());
  state_.sort_column = sort;
  state_.descending = descending;
  apply_state();
}

QMenu* TorrentListView::build_header_menu() {
  auto* menu = new QMenu(this);
  for (int i = 0; i < kTorrentColumnCount; ++i) {
    QAction* a = menu->addAction(qs(column_menu_text(torrent_columns()[size_t(i)])));
    a->setCheckable(true);
    a->setChecked(!state_.columns[size_t(i)].hidden);
    // i is captured by value, so each action toggles its own column.
    connect(a, &QAction::triggered, this, [this, i] { toggle_column(i); });
  }
  menu->addSeparator();
  connect(menu->addAction(QStringLiteral("&Reset")), &QAction::triggered, this, [this] { reset_columns(); });
  return menu;
}

// The pointers point into the model's row vector and must not be kept across set_rows, which
// overwrites and resizes it. Sorting by row makes front() the topmost selected row.
std::vector<const TorrentRow*> TorrentListView::selected_rows() const {
  std::vector<const TorrentRow*> out;
  if (!selectionModel()) return out;
  QModelIndexList rows = selectionModel()->selectedRows();
  std::sort(rows.begin(), rows.end(), [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
  for (const QModelIndex& i : rows)
    if (size_t(i.row()) < model_.rows().size()) out.push_back(&model_.rows()[size_t(i.row())]);
  return out;
}

void TorrentListView::select_ids(const std::vector<Sha1Digest>& ids) {
  QItemSelection selection;
  const auto& rows = model_.rows();
  for (size_t i = 0; i < rows.size(); ++i)
    if (std::find(ids.begin(), ids.end(), rows[i].id) != ids.end())
      selection.select(model_.index(int(i), 0), model_.index(int(i), kTorrentColumnCount - 1));
  // ClearAndSelect with an empty id list leaves nothing selected.
  selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

void TorrentListView::set_rows(std::vector<TorrentRow> rows) {
  std::vector<Sha1Digest> selected;
  // The selection and current row are remembered by id before the rows change position.
  for (const TorrentRow* r : selected_rows()) selected.push_back(r->id);
  std::optional<Sha1Digest> current;
  if (currentIndex().isValid() && size_t(currentIndex().row()) < model_.rows().size())
    current = model_.rows()[size_t(currentIndex().row())].id;

  const int column = state_.sort_column;
  const bool descending = state_.descending;
  // stable_sort keeps the engine's order among rows that compare equal.
  std::stable_sort(rows.begin(), rows.end(), [&](const TorrentRow& a, const TorrentRow& b) {
    return compare_rows(a, b, column, descending) < 0;
  });
  // Blocking the selection model's signals keeps the intermediate states of the model update and
  // reselection from reaching on_selection_changed.
  const QSignalBlocker quiet(selectionModel());
  model_.set_rows(std::move(rows));
  // Exactly the rows whose torrent was selected are selected again.
  select_ids(selected);
  if (current) {
    const auto& now = model_.rows();
    for (size_t i = 0; i < now.size(); ++i)
      if (now[i].id == *current)
        selectionModel()->setCurrentIndex(model_.index(int(i), 0), QItemSelectionModel::NoUpdate);
  }
}

void TorrentListView::refresh() {
  std::vector<TorrentRow> rows;
  // Availability is computed only while its column is shown.
  const bool with_availability = !state_.columns[kColAvailability].hidden;
  // Rows are only built under the engine lock; sorting and model updates happen after the lock is
  // released.
  engine_.locked([&] {
    EngineServices& engine = engine_.services();
    const QueueConfig queue = current_queue_config(engine);
    for (const auto& t : engine.torrents) rows.push_back(make_torrent_row(*t, queue, with_availability));
  });
  set_rows(std::move(rows));
  // The detail area follows the first selected row (and its new values).
  if (on_selection_changed) on_selection_changed();
}

QMenu* TorrentListView::build_context_menu() {
  const std::vector<const TorrentRow*> selected = selected_rows();
  // With nothing selected there is no menu, and contextMenuEvent shows nothing.
  if (selected.empty()) return nullptr;
  const uint32_t mask = torrent_menu_mask(selected);
  // Kept as a member because run_command later maps label command numbers back onto label_menu_.
  label_menu_ = build_label_menu(settings().general.gui_persistent_labels, model_.rows(), selected);

  auto* menu = new QMenu(this);
  auto* labels = new QMenu(menu);
  auto* group = new QActionGroup(labels);
  group->setExclusive(true);
  for (const LabelMenuItem& item : label_menu_.items) {
    if (item.separator) {
      labels->addSeparator();
      continue;
    }
    QAction* a = labels->addAction(qs(item.text));
    // The command is stored as data, which the wiring below uses to connect the action.
    a->setData(item.command);
    // The new-label action is not checkable. All other label actions share an exclusive group, so
    // at most one shows as checked.
    if (item.command != kCmdNewLabel) {
      a->setCheckable(true);
      a->setChecked(item.checked);
      group->addAction(a);
    }
  }
  build_menu(menu, kTorrentMenu, mask << 1, labels);
  // The lambda passes itself as self to recurse into submenus. Every leaf action carrying data,
  // whether from kTorrentMenu or the label menu, ends up calling run_command with that number.
  const auto wire = [this](QMenu* m, auto& self) -> void {
    for (QAction* a : m->actions()) {
      if (a->menu()) {
        self(a->menu(), self);
      } else if (a->data().isValid()) {
        const int command = a->data().toInt();
        connect(a, &QAction::triggered, this, [this, command] { run_command(command); });
      }
    }
  };
  wire(menu, wire);
  return menu;
}

void TorrentListView::contextMenuEvent(QContextMenuEvent* event) {
  QMenu* menu = build_context_menu();
  if (!menu) return;
  QPoint at = event->globalPos();
  // A menu opened from the keyboard appears at the centre of the current row instead of at the
  // pointer.
  if (event->reason() == QContextMenuEvent::Keyboard && currentIndex().isValid())
    at = viewport()->mapToGlobal(visualRect(currentIndex()).center());
  menu->exec(at);
  // The menu is released after exec through the event loop instead of being deleted at once.
  menu->deleteLater();
}

void TorrentListView::mouseDoubleClickEvent(QMouseEvent* event) {
  const QModelIndex at = indexAt(event->pos());
  // A double-click on a row opens its properties; anywhere else the tree view's default handling
  // runs.
  if (at.isValid() && size_t(at.row()) < model_.rows().size() && services_.show_properties) {
    services_.show_properties(model_.rows()[size_t(at.row())]);
    return;
  }
  QTreeView::mouseDoubleClickEvent(event);
}

void TorrentListView::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy)) {
    copy_selection();
    return;
  }
  // Only bare keys and keypad keys act here, so for example Shift+Delete falls through to the tree
  // view.
  if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
    if (event->key() == Qt::Key_Delete) {
      run_command(kCmdRemove);
      return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      run_command(kCmdOpenFolder);
      return;
    }
  }
  QTreeView::keyPressEvent(event);
}

// Produces tab-separated text with a header line first, columns in display order, hidden columns
// left out, a trailing tab on each line and CRLF endings. With two visible columns and one row it
// reads "H1\tH2\t\r\nA\tB\t\r\n".
std::u16string selection_text(const ColumnState& state, const std::vector<const TorrentRow*>& rows) {
  std::vector<int> visible;
  for (int c : display_order(state))
    if (!state.columns[size_t(c)].hidden) visible.push_back(c);
  std::u16string text;
  for (int c : visible) {
    text += column_header_text(torrent_columns()[size_t(c)]);
    text += u'\t';
  }
  text += u"\r\n";
  for (const TorrentRow* r : rows) {
    for (int c : visible) {
      text += cell_text(*r, c);
      text += u'\t';
    }
    text += u"\r\n";
  }
  return text;
}

void TorrentListView::copy_selection() {
  const std::vector<const TorrentRow*> rows = selected_rows();
  // An empty selection leaves the clipboard unchanged.
  if (rows.empty()) return;
  QApplication::clipboard()->setText(qs(selection_text(state_, rows)));
}

// Ids are taken before the lock. A torrent removed in the meantime is skipped because find_torrent
// finds nothing for its id, and a nullopt label is passed through as is.
void TorrentListView::set_label(const std::optional<std::u16string>& label) {
  std::vector<Sha1Digest> ids;
  for (const TorrentRow* r : selected_rows()) ids.push_back(r->id);
  engine_.locked([&] {
    for (const Sha1Digest& id : ids)
      if (Torrent* t = find_torrent(engine_.services(), id)) vx::set_label(*t, label);
  });
  refresh();
}

void TorrentListView::run_command(int command) {
  const std::vector<const TorrentRow*> selected = selected_rows();
  if (selected.empty()) return;
  std::vector<Sha1Digest> ids;
  for (const TorrentRow* r : selected) ids.push_back(r->id);

  // Label commands are numbered from kCmdFirstLabel in the order of label_menu_.labels, and an
  // index past that list does nothing.
  if (command >= kCmdFirstLabel) {
    const size_t index = size_t(command - kCmdFirstLabel);
    if (index < label_menu_.labels.size()) set_label(label_menu_.labels[index]);
    return;
  }
  if (command == kCmdNewLabel) {
    if (!services_.ask_label) return;
    const std::optional<std::u16string> text = services_.ask_label(label_menu_.shared.value_or(u""));
    if (!text) return;
    // An empty answer clears the label; cancelling the dialog changes nothing.
    set_label(text->empty() ? std::nullopt : std::optional<std::u16string>(*text));
    return;
  }
  // Questions come before the lock.
  if ((command == kCmdRemove || command == kCmdRemoveTorrent) && settings().general.confirm_when_deleting) {
    // A plain remove asks only when confirm_when_deleting is set, with the second button as the
    // default.
    if (current_asker().ask(kRemoveQuestion, ask::caption,
                            ask::ok_cancel | ask::icon_question | ask::default_button2) != ask::answer_ok)
      return;
  }
  // Deleting data always asks, whatever the confirmation setting.
  if (command == kCmdRemoveData || command == kCmdRemoveAll) {
    if (current_asker().ask(kDeleteDataQuestion, ask::caption,
                            ask::ok_cancel | ask::icon_warning | ask::default_button2) != ask::answer_ok)
      return;
  }
  if (command == kCmdOpenFolder) {
    // Only the first selected row's folder is opened.
    if (services_.open_folder) services_.open_folder(selected.front()->save_path);
    return;
  }
  if (command == kCmdProperties) {
    if (services_.show_properties) services_.show_properties(*selected.front());
    return;
  }
  if (command == kCmdSetLocation) {
    // The dialog runs without the lock; each torrent is looked up again.
    for (const Sha1Digest& id : ids)
      engine_.unlocked([&] {
        // Each torrent gets its own dialog, in selection order.
        if (Torrent* t = find_torrent(engine_.services(), id)) ask_save_location(*t);
      });
    refresh();
    return;
  }
  // The list refreshes only when some torrent was found and the command was acted on.
  if (changed_torrents(command, ids)) refresh();
}

bool TorrentListView::changed_torrents(int command, const std::vector<Sha1Digest>& ids) {
  // Returns false when none of the ids is still found or the command is not one handled below. All
  // torrents receive the same command, so the last one through the loop decides the result.
  bool changed = false;
  engine_.locked([&] {
    std::vector<Torrent*> torrents;
    for (const Sha1Digest& id : ids)
      if (Torrent* t = find_torrent(engine_.services(), id)) torrents.push_back(t);
    if (torrents.empty()) return;
    changed = true;
    switch (command) {
      case kCmdMoveUp:
      // Up and down move all found torrents together in a single queue_move call, not one call per
      // torrent.
      case kCmdMoveDown: queue_move(engine_.services(), torrents, command == kCmdMoveUp); return;
      default: break;
    }
    for (Torrent* t : torrents) {
      switch (command) {
        case kCmdStop: stop(*t); break;
        case kCmdRecheck: recheck(*t); break;
        case kCmdStart: start(*t); break;
        case kCmdRemove: remove(engine_.services(), t, 0); break;
        case kCmdRemoveTorrent: remove(engine_.services(), t, kDeleteTorrentFile); break;
        case kCmdRemoveData: remove(engine_.services(), t, kDeleteData); break;
        case kCmdRemoveAll: remove(engine_.services(), t, kDeleteTorrentFile | kDeleteData); break;
        // The three priorities are passed as 0 for Low, 1 for Normal and 2 for High.
        case kCmdPriorityLow: set_bandwidth_priority(*t, 0); break;
        case kCmdPriorityNormal: set_bandwidth_priority(*t, 1); break;
        case kCmdPriorityHigh: set_bandwidth_priority(*t, 2); break;
        case kCmdForceStart: force_start(*t); break;
        case kCmdPause: pause(*t); break;
        case kCmdUpdateTracker: update_tracker(*t); break;
        default: changed = false; break;
      }
    }
  });
  return changed;
}

}  // namespace vx::ui
