/*
 * Shows the shown torrent's peer connections in a sortable list and runs the pane's context-menu
 * commands. refresh fetches the peer rows through DetailAccess, and show_rows sorts them by the
 * list's current sort column, turns each into a keyed row of cell texts and hands the whole set to
 * the list model. The sorted rows are kept, so a header click re-sorts them without asking the
 * engine again. The menu is built anew on each right-click and the chosen action's number goes to
 * run_command, which does nothing without a torrent.
 */
#include "ui/peers_pane.h"

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QVBoxLayout>
#include <algorithm>

#include "config/settings.h"
#include "net/peer_identity.h"
#include "net/peer_log.h"
#include "ui/detail_access.h"

namespace vx::ui {

namespace {
// Every column is right-aligned except IP, client and flags.
std::vector<bool> peer_alignment() {
  std::vector<bool> right(kPeerColumnCount, true);
  right[kPeerColIp] = right[kPeerColClient] = right[kPeerColFlags] = false;
  return right;
}
}  // namespace

PeersPane::PeersPane(DetailAccess& access, PaneServices services, QWidget* parent)
    : DetailPane(parent), access_(access), services_(with_default_services(std::move(services), this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  list_ = new PaneListView(peer_columns(), -1, peer_alignment(), this);
  layout->addWidget(list_);
  setFocusProxy(list_);
  // The saved column state is restored before the first show_rows, so column_state() already holds
  // the user's last sort column and direction.
  list_->restore_state(settings().general.lv_peers);
  // A sort change re-sorts the cached rows_ instead of refetching them.
  list_->on_sort_changed = [this] { show_rows(rows_); };
  list_->on_context_menu = [this](const QPoint& at) {
    QMenu* menu = build_menu();
    if (!menu) return;
    // exec blocks until an action is picked or the menu is dismissed (null). build_menu leaves
    // ownership here, hence the delete.
    if (QAction* chosen = menu->exec(at)) run_command(chosen->data().toInt());
    delete menu;
  };
}

void PeersPane::refresh() {
  std::vector<PeerRow> rows;
  if (torrent()) {
    // Relevance is only requested while its column is visible.
    const uint32_t parts = kDetailPeers | (list_->column_shown(kPeerColRelevance) ? kDetailRelevance : 0);
    if (std::optional<TorrentDetail> d = access_.torrent(*torrent(), parts)) rows = std::move(d->peers);
  }
  // Without a torrent, or when access_ returns nothing, the empty vector clears the list.
  show_rows(std::move(rows));
}

void PeersPane::show_rows(std::vector<PeerRow> rows) {
  const ColumnState& s = list_->column_state();
  // A stable sort keeps the engine's order among rows that compare equal, so they don't swap
  // places between refreshes.
  std::stable_sort(rows.begin(), rows.end(), [&](const PeerRow& a, const PeerRow& b) {
    return compare_peers(a, b, s.sort_column, s.descending) < 0;
  });
  std::vector<ListRow> list;
  list.reserve(rows.size());
  for (const PeerRow& r : rows) {
    ListRow l;
    // Two connections from one address (two ports) stay apart.
    l.key = (uint64_t(r.address) << 16) | r.port;
    l.cells.reserve(kPeerColumnCount);
    for (int c = 0; c < kPeerColumnCount; ++c) l.cells.push_back(to_qs(peer_cell_text(r, c)));
    // Only rows with a resolved host get a tooltip, made of the numeric address followed by the IP
    // column's text.
    if (!r.host.empty()) l.tip = QString::fromStdString(ip_text(r.address)) + QStringLiteral(" ") + l.cells[0];
    list.push_back(std::move(l));
  }
  // Stored in display order, so on_sort_changed and rows() see what the list shows.
  rows_ = std::move(rows);
  list_->list_model().set_rows(std::move(list));
}

QMenu* PeersPane::build_menu() {
  if (!torrent()) return nullptr;
  auto* menu = new QMenu(this);
  const auto add = [&](const char* text, int command) {
    QAction* a = menu->addAction(QString::fromLatin1(text));
    // The command number rides in the action's data and comes back through run_command.
    a->setData(command);
    return a;
  };
  add("&Add Peer...", kPeerAdd);
  add("&Copy Peerlist", kPeerCopyList);
  add("&Log traffic to logging window", kPeerLogTraffic);
  menu->addSeparator();
  QAction* resolve = add("&Resolve IPs", kPeerResolve);
  resolve->setCheckable(true);
  resolve->setChecked(settings().general.resolve_peerips != 0);
  return menu;
}

void PeersPane::run_command(int command) {
  if (!torrent()) return;
  switch (command) {
    case kPeerAdd: {
      const std::optional<QString> answer = services_.ask_text(
          QStringLiteral("Add Peer"), QStringLiteral("Please enter the IP:port of the peer you want to add:"));
      if (!answer) return;
      const QString text = answer->trimmed();
      const qsizetype colon = text.indexOf(u':');
      bool valid = false;
      // Without a colon the whole text is parsed as the address; ip_parse reports success through
      // `valid`.
      const int64_t address = ip_parse(text.left(colon < 0 ? text.size() : colon).toStdString(), valid);
      uint32_t port = 0;
      if (colon >= 0) {
        bool ok = false;
        const uint32_t p = text.mid(colon + 1).toUInt(&ok);
        if (ok && p <= 0xFFFF) port = p;
      }
      // An address that did not parse is passed as 0 and the call is still made.
      access_.add_peer(*torrent(), valid ? uint32_t(address) : 0, uint16_t(port));
      refresh();
      break;
    }
    case kPeerCopyList: QApplication::clipboard()->setText(to_qs(access_.peer_list_text(*torrent()))); break;
    case kPeerResolve:
      // Toggles between 0 and 1, applies the settings, then refreshes so the rows are fetched with
      // the new setting in force.
      settings().general.resolve_peerips = settings().general.resolve_peerips ? 0 : 1;
      services_.apply_settings();
      refresh();
      break;
    case kPeerLogTraffic: {
      const std::vector<uint64_t> keys = list_->selected_keys();
      // The filter gets the first selected row's address, or 0 when nothing is selected. The mask
      // turns on every bit.
      set_peer_log_filter(keys.empty() ? 0 : uint32_t(keys.front() >> 16));
      set_peer_log_mask(0xFFFFFFFFu);
      break;
    }
    default: break;
  }
}

}  // namespace vx::ui
