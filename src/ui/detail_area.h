#pragma once
// The tabbed area under the torrent list: General, Peers, Pieces, Files,
// Speed and Logger, and the embedded tracker's list while that tracker is
// on. Each pane shows the torrent first selected in the list; only the
// visible pane is refreshed at a tick, while the speed samples of the whole
// client and of the shown torrent are taken at every tick.
// Window thread only.
#include <QTabWidget>
#include <optional>

#include "base/sha1.h"
#include "ui/pane_services.h"
#include "ui/speed_pane.h"
#include "ui/torrent_row.h"

namespace vx::ui {

class DetailAccess;
class DetailPane;
class FilesPane;
class GeneralPane;
class LoggerPane;
class PeersPane;
class PiecesPane;
class TrackerPane;

enum DetailTab : int { kTabGeneral = 0, kTabPeers, kTabPieces, kTabFiles, kTabSpeed, kTabLogger, kTabTracker };

class DetailArea : public QTabWidget {
 public:
  DetailArea(DetailAccess& access, PaneServices services, QWidget* parent = nullptr);
  // The first selected torrent's row, or none.
  void show_row(const TorrentRow* row);
  // A timer tick: speed samples, then the visible pane.
  void refresh(uint32_t client_down, uint32_t client_up, uint32_t down_limit, uint32_t up_limit);
  // Writes the panes' column layouts into the settings.
  void store_settings();

  QString shown_name() const { return shown_name_; }
  const std::optional<Sha1Digest>& shown_torrent() const { return shown_; }
  DetailPane* pane(int tab) const;
  GeneralPane& general() { return *general_; }
  PeersPane& peers() { return *peers_; }
  PiecesPane& pieces() { return *pieces_; }
  FilesPane& files() { return *files_; }
  SpeedPane& speed() { return *speed_; }
  LoggerPane& logger() { return *logger_; }
  TrackerPane* tracker() { return tracker_; }

 private:
  void update_speed_source();

  DetailAccess& access_;
  GeneralPane* general_;
  PeersPane* peers_;
  PiecesPane* pieces_;
  FilesPane* files_;
  SpeedPane* speed_;
  LoggerPane* logger_;
  TrackerPane* tracker_ = nullptr;
  std::optional<Sha1Digest> shown_;
  QString shown_name_;
  RateSeries client_series_;
  RateSeries torrent_series_;
  uint32_t torrent_down_limit_ = 0;
  uint32_t torrent_up_limit_ = 0;
  uint32_t client_down_limit_ = 0;
  uint32_t client_up_limit_ = 0;
};

}  // namespace vx::ui
