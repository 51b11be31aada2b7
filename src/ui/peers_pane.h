#pragma once
// The Peers pane: the shown torrent's connections with completed
// handshakes, one row per address (the identity that keeps the selection),
// and its menu: "&Add Peer...", "&Copy Peerlist", "&Log traffic to logging
// window" and "&Resolve IPs". Window thread only.
#include <vector>

#include "ui/detail_pane.h"
#include "ui/pane_list.h"
#include "ui/pane_services.h"
#include "ui/peer_rows.h"

class QMenu;

namespace vx::ui {

class DetailAccess;

enum PeerMenuCommand : int { kPeerAdd = 1, kPeerCopyList = 2, kPeerResolve = 3, kPeerLogTraffic = 4 };

class PeersPane : public DetailPane {
 public:
  PeersPane(DetailAccess& access, PaneServices services, QWidget* parent = nullptr);
  void refresh() override;
  // Sorts and shows rows given directly.
  void show_rows(std::vector<PeerRow> rows);
  PaneListView& list() { return *list_; }
  const std::vector<PeerRow>& rows() const { return rows_; }
  // Null without a torrent; the caller owns it.
  QMenu* build_menu();
  void run_command(int command);

 private:
  DetailAccess& access_;
  PaneServices services_;
  PaneListView* list_;
  std::vector<PeerRow> rows_;
};

}  // namespace vx::ui
