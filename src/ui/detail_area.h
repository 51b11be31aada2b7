#pragma once
// The tabbed area under the torrent list. Until the detail panes exist it
// has one page, "General", with the selected torrent's name, size, progress,
// status and save folder. Window thread only.
#include <QTabWidget>
#include <optional>

#include "ui/torrent_row.h"

class QLabel;

namespace vx::ui {

class DetailArea : public QTabWidget {
 public:
  explicit DetailArea(QWidget* parent = nullptr);
  // The first selected torrent's row, or none.
  void show_row(const TorrentRow* row);

  QString shown_name() const;

 private:
  QLabel* name_;
  QLabel* size_;
  QLabel* done_;
  QLabel* status_;
  QLabel* folder_;
  QLabel* hash_;
};

}  // namespace vx::ui
