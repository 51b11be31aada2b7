#pragma once
// The list of a detail pane (peers, files, pieces, tracked torrents): a
// table model whose rows are cell texts with an identity key, and the view
// over it with the saved column layout, header sorting, the header's column
// menu, Ctrl+A, Ctrl+C and one drawn bar column.
//
// A refresh hands the model the new rows in their sorted order; it signals
// only what changed: removed and inserted rows, a reorder (as a layout
// change that carries the selection along) and the changed cells of each
// row. It never resets, so a refresh of unchanged rows costs no repaint.
//
// Window thread only.
#include <QAbstractTableModel>
#include <QStyledItemDelegate>
#include <QTreeView>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ui/column_state.h"
#include "ui/item_bar.h"

class QMenu;

namespace vx::ui {

struct ListRow {
  uint64_t key = 0;
  std::vector<QString> cells;  // one per column of the table
  std::vector<uint32_t> bar;   // the drawn column's items (0xRRGGBB)
  QString tip;                 // tooltip of the first column; empty: its text
};

// What a refresh signalled (tests and the bench read it).
struct ModelSignals {
  uint64_t changed_cells = 0;
  uint64_t inserted = 0;
  uint64_t removed = 0;
  uint64_t layouts = 0;
  uint64_t resets = 0;
};

class PaneListModel : public QAbstractTableModel {
 public:
  PaneListModel(std::span<const ColumnInfo> columns, int bar_column, std::vector<bool> right_aligned,
                QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  void set_rows(std::vector<ListRow> rows);
  // The old way, for comparison: a full reset with the same rows.
  void reset_rows(std::vector<ListRow> rows);
  const std::vector<ListRow>& rows() const { return rows_; }
  int bar_column() const { return bar_column_; }
  const ModelSignals& signal_counts() const { return signals_; }

 private:
  void remove_missing(const std::vector<ListRow>& next);
  void reorder_to(const std::vector<ListRow>& next);
  void insert_new(std::vector<ListRow>& next);
  void update_cells(std::vector<ListRow>& next);

  std::span<const ColumnInfo> columns_;
  int bar_column_;
  std::vector<bool> right_aligned_;
  std::vector<ListRow> rows_;
  ModelSignals signals_;
};

// Paints a row's bar into the drawn column, 1 pixel in from the cell.
class BarDelegate : public QStyledItemDelegate {
 public:
  explicit BarDelegate(const PaneListModel& model, QObject* parent = nullptr)
      : QStyledItemDelegate(parent), model_(model) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  const PaneListModel& model_;
};

class PaneListView : public QTreeView {
 public:
  PaneListView(std::span<const ColumnInfo> columns, int bar_column, std::vector<bool> right_aligned,
               QWidget* parent = nullptr);

  PaneListModel& list_model() { return model_; }
  const ColumnState& column_state() const { return state_; }
  bool column_shown(int column) const { return !state_.columns[size_t(column)].hidden; }
  void restore_state(std::string_view stored);
  std::string save_state();
  void sort_by_column(int column);
  void toggle_column(int column);
  void reset_columns();
  QMenu* build_header_menu();

  // Keys of the selected rows, in list order.
  std::vector<uint64_t> selected_keys() const;
  void select_keys(const std::vector<uint64_t>& keys);
  // The visible headers, then a line per selected row; cells end in a tab,
  // lines in CR LF.
  QString selection_text() const;

  // The pane sorts its rows again (a header click).
  std::function<void()> on_sort_changed;
  // Right click in the rows: the pane shows its menu (global position).
  std::function<void(const QPoint&)> on_context_menu;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void apply_state();
  void read_layout();

  std::span<const ColumnInfo> columns_;
  PaneListModel model_;
  BarDelegate bars_;
  ColumnState state_;
  bool applying_ = false;
};

}  // namespace vx::ui
