/*
 * Builds the tabbed detail area: six fixed panes plus a tracker pane, named from parts of one
 * language entry with English fallbacks. It remembers which torrent is shown and points the Speed
 * pane at either that torrent's rate series or the whole client's series. On each refresh tick,
 * client rates are always sampled, and the shown torrent's rates come from a kDetailRates
 * snapshot. Only while the area is visible does the current pane reload. Changing tab or torrent
 * hands the shown torrent to the current pane.
 */
#include "ui/detail_area.h"

#include <QShortcut>

#include "config/language_table.h"
#include "config/settings.h"
#include "ui/detail_access.h"
#include "ui/files_pane.h"
#include "ui/general_pane.h"
#include "ui/logger_pane.h"
#include "ui/peers_pane.h"
#include "ui/pieces_pane.h"

namespace vx::ui {

DetailArea::DetailArea(DetailAccess& access, PaneServices services, QWidget* parent)
    : QTabWidget(parent), access_(access) {
  general_ = new GeneralPane(access, this);
  peers_ = new PeersPane(access, services, this);
  pieces_ = new PiecesPane(access, this);
  files_ = new FilesPane(access, services, this);
  speed_ = new SpeedPane(this);
  logger_ = new LoggerPane(access, this);
  // The tab names are the parts of one language entry; a seventh part (or,
  // without one, the embedded tracker being on) adds its torrents' list.
  constexpr size_t kTabNames = 361;
  const auto name = [&](size_t part, const char16_t* fallback) {
    const std::u16string_view t = text_part(kTabNames, part);
    return to_qs(t.empty() ? std::u16string_view(fallback) : t);
  };
  addTab(general_, name(0, u"General"));
  addTab(peers_, name(1, u"Peers"));
  addTab(pieces_, name(2, u"Pieces"));
  addTab(files_, name(3, u"Files"));
  addTab(speed_, name(4, u"Speed"));
  addTab(logger_, name(5, u"Logger"));
  // The tracker tab is added when the language entry has a seventh part or the embedded tracker is
  // enabled; otherwise tracker_ stays null.
  if (!text_part(kTabNames, 6).empty() || settings().engine.bt_enable_tracker) {
    tracker_ = new TrackerPane(access, this);
    addTab(tracker_, name(6, u"Tracker"));
  }
  // Alt+1 to Alt+7 show a pane and put the keyboard in it.
  for (int i = 0; i < count(); ++i) {
    // One shortcut per existing tab, Alt+1 upward; this relies on Qt's digit key codes being
    // consecutive.
    auto* key = new QShortcut(QKeySequence(Qt::ALT | Qt::Key(Qt::Key_1 + i)), this);
    key->setContext(Qt::WindowShortcut);
    connect(key, &QShortcut::activated, this, [this, i] {
      setCurrentIndex(i);
      if (QWidget* w = widget(i)) w->setFocus(Qt::ShortcutFocusReason);
    });
  }
  // A newly selected tab receives the shown torrent and refreshes at once. Widgets that are not
  // DetailPane are skipped.
  connect(this, &QTabWidget::currentChanged, this, [this](int tab) {
    if (DetailPane* p = pane(tab)) {
      update_speed_source();
      p->set_torrent(shown_);
    }
  });
  update_speed_source();
}

// Returns null for any tab whose widget is not a DetailPane.
DetailPane* DetailArea::pane(int tab) const { return dynamic_cast<DetailPane*>(widget(tab)); }

void DetailArea::show_row(const TorrentRow* row) {
  std::optional<Sha1Digest> id;
  if (row) id = row->id;
  shown_name_ = row ? to_qs(row->name) : QStringLiteral("(no torrent selected)");
  // The name is updated before the early return, so a renamed torrent shows its new name even
  // though its series is kept.
  if (id == shown_) return;
  shown_ = id;
  // The series is cleared so the new torrent's graph does not continue the previous one's samples.
  torrent_series_.clear();
  update_speed_source();
  if (DetailPane* p = pane(currentIndex())) p->set_torrent(shown_);
}

void DetailArea::update_speed_source() {
  if (shown_)
    speed_->set_source(&torrent_series_, torrent_down_limit_, torrent_up_limit_,
                       QStringLiteral("Selected torrent: ") + shown_name_);
  else
    speed_->set_source(&client_series_, client_down_limit_, client_up_limit_, QStringLiteral("All torrents"));
}

void DetailArea::refresh(uint32_t client_down, uint32_t client_up, uint32_t down_limit, uint32_t up_limit) {
  client_series_.add(client_down, client_up);
  client_down_limit_ = down_limit;
  client_up_limit_ = up_limit;
  if (shown_) {
    // If the torrent has gone, no sample is added and the limits keep their last values.
    if (std::optional<TorrentDetail> d = access_.torrent(*shown_, kDetailRates)) {
      torrent_series_.add(d->general.download_rate, d->general.upload_rate);
      torrent_down_limit_ = d->general.download_limit;
      torrent_up_limit_ = d->general.upload_limit;
    }
  }
  update_speed_source();
  // While hidden, the pane is not reloaded, but the samples above are still taken so the graph has
  // no gaps.
  if (!isVisible()) return;
  if (DetailPane* p = pane(currentIndex())) p->set_torrent(shown_);
}

void DetailArea::store_settings() {
  GeneralSettings& g = settings().general;
  g.lv_peers = peers_->list().save_state();
  g.lv_files = files_->list().save_state();
  g.lv_piece = pieces_->list().save_state();
  // The tracker list's layout is saved only when that pane was created.
  if (tracker_) g.lv_tracker = tracker_->list().save_state();
}

}  // namespace vx::ui
