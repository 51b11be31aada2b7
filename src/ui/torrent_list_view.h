#pragma once
// The torrent list of the main window: a virtual list over the rows of the
// last snapshot, with the saved column layout, header clicks that sort (a
// second click reverses), the header menu that shows and hides columns, the
// context menu greyed for the selection, the label submenu, and the torrent
// commands applied to the selected torrents under one engine lock.
//
// Window thread only. refresh() takes the engine lock for one pass over the
// torrents; questions and dialogs are asked with the lock released.
#include <QAbstractTableModel>
#include <QTreeView>
#include <functional>
#include <string>
#include <vector>

#include "ui/column_state.h"
#include "ui/torrent_menu.h"
#include "ui/torrent_row.h"

class QMenu;

namespace vx::ui {

class EngineAccess;

class TorrentListModel : public QAbstractTableModel {
 public:
  explicit TorrentListModel(QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // Replaces the rows (already sorted); cells that did not change are not
  // repainted.
  void set_rows(std::vector<TorrentRow> rows);
  const std::vector<TorrentRow>& rows() const { return rows_; }
  void set_sort_column(int column) { sort_column_ = column; }
  void set_palette(const QPalette& palette);

 private:
  std::vector<TorrentRow> rows_;
  std::vector<QIcon> icons_;
  int sort_column_ = 0;
};

// What the list needs from around it; tests replace them.
struct TorrentListServices {
  // The input box of "New label...": the new text, or none for Cancel.
  std::function<std::optional<std::u16string>(const std::u16string& initial)> ask_label;
  // Opens a folder in the desktop's file manager.
  std::function<void(const std::u16string& folder)> open_folder;
  // The properties of one torrent.
  std::function<void(const TorrentRow& row)> show_properties;
};

class TorrentListView : public QTreeView {
 public:
  TorrentListView(EngineAccess& engine, TorrentListServices services, QWidget* parent = nullptr);

  // Rebuilds the snapshot under the engine lock, sorts it and restores the
  // selection by torrent.
  void refresh();
  // Sorts and shows rows given directly (the snapshot's second half).
  void set_rows(std::vector<TorrentRow> rows);

  // Column layout from and into its setting bytes.
  void restore_state(std::string_view stored);
  std::string save_state() const;
  const ColumnState& column_state() const { return state_; }
  // The header's click: flips the direction on the sort column, otherwise
  // sorts by the column in its first-click order.
  void sort_by_column(int column);
  void toggle_column(int column);
  void reset_columns();

  // Selected rows in list order.
  std::vector<const TorrentRow*> selected_rows() const;
  void select_ids(const std::vector<Sha1Digest>& ids);

  // The context menu for the current selection (null when nothing is
  // selected); the caller owns it. Its actions run their commands.
  QMenu* build_context_menu();
  // A torrent command (20-37) or label command on the selection.
  void run_command(int command);
  // The header's column menu (caller owns it).
  QMenu* build_header_menu();

  // Called after the selection or its row changed (the detail area).
  std::function<void()> on_selection_changed;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void apply_state();
  void read_layout();
  void copy_selection();
  void set_label(const std::optional<std::u16string>& label);
  bool changed_torrents(int command, const std::vector<Sha1Digest>& ids);

  EngineAccess& engine_;
  TorrentListServices services_;
  TorrentListModel model_;
  ColumnState state_;
  LabelMenu label_menu_;
  bool applying_ = false;
};

// Clipboard text of the selected rows: the visible headers, then one line
// per row, each cell followed by a tab, lines ending in CR LF.
std::u16string selection_text(const ColumnState& state, const std::vector<const TorrentRow*>& rows);

}  // namespace vx::ui
