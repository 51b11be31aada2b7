#pragma once
// The Pieces pane (the shown torrent's pieces in progress, each with its
// block bar) and the embedded tracker's list of tracked torrents.
// Window thread only.
#include <vector>

#include "ui/detail_pane.h"
#include "ui/file_rows.h"
#include "ui/pane_list.h"

namespace vx::ui {

class DetailAccess;

class PiecesPane : public DetailPane {
 public:
  explicit PiecesPane(DetailAccess& access, QWidget* parent = nullptr);
  void refresh() override;
  void show_rows(std::vector<PieceRow> rows);
  PaneListView& list() { return *list_; }

 private:
  DetailAccess& access_;
  PaneListView* list_;
  std::vector<PieceRow> rows_;
};

// Not sorted; shows every torrent the embedded tracker knows, whatever the
// selection.
class TrackerPane : public DetailPane {
 public:
  explicit TrackerPane(DetailAccess& access, QWidget* parent = nullptr);
  void refresh() override;
  void show_rows(const std::vector<TrackedRow>& rows);
  PaneListView& list() { return *list_; }

 private:
  DetailAccess& access_;
  PaneListView* list_;
};

}  // namespace vx::ui
