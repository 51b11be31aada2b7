/*
 * Runs the main window: a splitter with the torrent list above the detail panes, a menu bar, a
 * toolbar, a five-part status bar and an optional tray icon. Their actions reach run_command by
 * command number. After start, a single-shot timer re-arms itself on each tick with the configured
 * refresh period. Each tick applies the scheduler's current cell, saves settings every half hour,
 * and either adds the startup torrent (first tick) or refreshes the views. Engine state is read
 * inside engine_.locked, and placement lives in settings().general.mainwnd: bytes 0–7 are the
 * geometry, byte 8 holds flags. Closing goes through closeEvent, request_exit and exit_now.
 */
#include "ui/main_window.h"

#include <chrono>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUrl>
#include <algorithm>
#include <ctime>

#include "app/program.h"
#include "base/asker.h"
#include "base/format.h"
#include "base/strings.h"
#include "engine/apply_settings.h"
#include "config/settings.h"
#include "config/settings_file.h"
#include "engine/engine_services.h"
#include "engine/torrent.h"
#include "engine/torrent_hooks.h"
#include "engine/torrent_list.h"
#include "engine/torrent_ops.h"
#include "ui/detail_access.h"
#include "ui/about_dialog.h"
#include "ui/add_url_dialog.h"
#include "ui/detail_area.h"
#include "ui/engine_access.h"
#include "ui/icons.h"
#include "ui/menu_table.h"
#include "ui/maker_dialog.h"
#include "ui/preferences_dialog.h"
#include "ui/properties_dialog.h"
#include "ui/torrent_list_view.h"

namespace vx::ui {

namespace {

// Passes an explicit length, so the view need not be null-terminated.
QString qs(std::u16string_view s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }

constexpr MenuItemSpec kMainMenu[] = {
    {u"&File", 0, 0, kMenuSubmenu},
    {u"&Add Torrent...", kCmdAddTorrent, kHotkeyCtrl | 'O', 0},
    {u"A&dd Torrent (no default save)...", kCmdAddTorrentAsk, kHotkeyCtrl | 'D', 0},
    {u"Add Torrent from &URL...", kCmdAddUrl, kHotkeyCtrl | 'U', 0},
    {u"&Create New Torrent...", kCmdCreateTorrent, kHotkeyCtrl | 'N', 0},
    {u"&Exit", kCmdExit, 0, kMenuSeparator | kMenuLast},
    {u"&Options", 0, 0, kMenuSubmenu},
    {u"&Preferences...", kCmdPreferences, kHotkeyCtrl | 'P', 0},
    {u"Show &Toolbar", kCmdToggleToolbar, 0x73, kMenuSeparator | menu_check_bit(2)},
    {u"Show &Detailed Info", kCmdToggleDetails, 0x74, menu_check_bit(3)},
    {u"Show &Status Bar", kCmdToggleStatus, 0x75, menu_check_bit(4) | kMenuLast},
    // No "Vellox Webpage" item: the project has no web page of its own.
    {u"&Help", 0, 0, kMenuSubmenu | kMenuLast},
    {u"&Check for updates", kCmdCheckUpdates, 0, menu_grey_bit(1)},
    {u"&Debug info...", kCmdDebugInfo, 0, 0},
    {u"&About...", kCmdAbout, 0, kMenuSeparator | kMenuLast},
};

constexpr MenuItemSpec kTrayMenu[] = {
    {u"&Hide/Show Vellox", kCmdToggleWindow, 0, 0},
    {u"&Pause all torrents", kCmdPauseAll, 0, kMenuSeparator},
    {u"&Resume all torrents", kCmdResumeAll, 0, 0},
    {u"&Exit", kCmdTrayExit, 0, kMenuSeparator | kMenuLast},
};

// Bit 0 of the menus' mask (index 1 after the shift) greys what this build
// does not have yet; bits 2-4 check the view items.
constexpr uint32_t kMaskMissing = 1u << 1;

struct ToolbarButton {
  int command;
  int image;
  const char* tip;
  bool separator_before;
};

// The numeric commands lie in 20–37, so run_command hands them straight to the torrent list view.
constexpr ToolbarButton kToolbar[] = {
    {kCmdAddTorrent, kImageAdd, "Add Torrent...", false},
    {kCmdAddUrl, kImageAddUrl, "Add Torrent From URL...", false},
    {kCmdCreateTorrent, kImageCreate, "Create New Torrent...", false},
    {23, kImageRemove, "Remove", true},
    {22, kImageStart, "Start", true},
    {34, kImagePause, "Pause", false},
    {20, kImageStop, "Stop", false},
    {27, kImageMoveUp, "Move Up", true},
    {28, kImageMoveDown, "Move Down", false},
};

// Greys toolbar buttons whose command this build does not provide. The menus grey the same item
// through kMaskMissing.
bool missing_command(int command) {
  return command == kCmdCheckUpdates;
}

// Little-endian signed 16-bit value. Positions may be negative, while restore_placement reads
// sizes back through uint16_t.
int16_t read16(const uint8_t* p) { return int16_t(uint16_t(p[0] | (p[1] << 8))); }
void write16(uint8_t* p, int v) {
  p[0] = uint8_t(v & 0xFF);
  p[1] = uint8_t((v >> 8) & 0xFF);
}

// Returns 0 until clock_ has been started in start(), so lateness and refresh times are only
// measured once ticking begins.
int64_t elapsed_ms(const QElapsedTimer& t) { return t.isValid() ? t.elapsed() : 0; }

// A monotonic millisecond count for the statistics, unaffected by wall-clock changes.
int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Each of these four services left empty gets a Qt-based default, so the rest of the class calls
// them unchecked. ask_label, ask_files and torrents_added stay optional and are checked at each
// use.
MainWindow::MainWindow(EngineAccess& engine, MainWindowServices services, QWidget* parent)
    : QMainWindow(parent), engine_(engine), services_(std::move(services)),
      statistics_(settings().general, steady_ms()) {
  if (!services_.quit) services_.quit = [] { QCoreApplication::quit(); };
  if (!services_.tray_available) services_.tray_available = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  if (!services_.open_url) services_.open_url = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
  if (!services_.open_folder)
    services_.open_folder = [](const std::u16string& path) {
      QFileInfo info(qs(path));
      QDesktopServices::openUrl(QUrl::fromLocalFile(info.isDir() ? info.absoluteFilePath() : info.absolutePath()));
    };

  setWindowTitle(qs(version_window_name()));
  setWindowIcon(program_icon());
  setAcceptDrops(true);

  TorrentListServices ls;
  // services_ is read when the list asks, not when the lambda is built. A missing ask_label
  // service yields no label.
  ls.ask_label = [this](const std::u16string& initial) {
    return services_.ask_label ? services_.ask_label(initial) : std::nullopt;
  };
  ls.open_folder = [this](const std::u16string& folder) { services_.open_folder(folder); };
  ls.show_properties = [this](const TorrentRow& row) {
    PropertiesDialog dialog(engine_, row.id, this);
    if (dialog.exec() == QDialog::Accepted) refresh_views();
  };
  splitter_ = new QSplitter(Qt::Vertical, this);
  list_ = new TorrentListView(engine_, std::move(ls), splitter_);
  PaneServices panes;
  // Detail panes change settings through this, and the engine applies them under its lock.
  panes.apply_settings = [this] { engine_.locked([this] { apply_settings(engine_.services()); }); };
  details_ = new DetailArea(engine_.detail(), std::move(panes), splitter_);
  splitter_->addWidget(list_);
  splitter_->addWidget(details_);
  splitter_->setChildrenCollapsible(false);
  list_->setMinimumHeight(100);
  splitter_->setStretchFactor(0, 1);
  splitter_->setStretchFactor(1, 0);
  // The detail height is recorded only while the pane is visible, so hiding it does not overwrite
  // the saved split.
  connect(splitter_, &QSplitter::splitterMoved, this, [this] {
    const QList<int> sizes = splitter_->sizes();
    if (sizes.size() == 2 && details_->isVisible()) settings().general.mainwnd_split = sizes[1];
  });
  setCentralWidget(splitter_);
  // The detail area follows the first selected row; an empty selection passes nullptr.
  list_->on_selection_changed = [this] {
    const auto rows = list_->selected_rows();
    details_->show_row(rows.empty() ? nullptr : rows.front());
  };
  list_->restore_state(settings().general.lv_overview);

  // The order matters: apply_layout_settings uses toolbar_, details_ and the splitter built above,
  // and start reads tray_, which build_tray may leave null.
  build_menus();
  build_toolbar();
  build_status_bar();
  build_tray();
  apply_layout_settings();
  restore_placement();

  // Single shot, re-armed at the end of every timer_tick with the period from settings, so a
  // changed period takes effect on the next tick.
  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
  timer_->setTimerType(Qt::PreciseTimer);
  connect(timer_, &QTimer::timeout, this, [this] { timer_tick(); });
}

// The tray icon is hidden explicitly when the window is destroyed.
MainWindow::~MainWindow() {
  if (tray_) tray_->hide();
}

// Every leaf action with data runs its command. The Options menu is recognised as the one holding
// the toolbar toggle, so its checks can be synced.
void MainWindow::build_menus() {
  build_menu_bar(menuBar(), kMainMenu, kMaskMissing);
  for (QAction* top : menuBar()->actions()) {
    QMenu* menu = top->menu();
    if (!menu) continue;
    if (find_command_action(menu, kCmdToggleToolbar)) options_menu_ = menu;
    // A generic lambda cannot name itself, so it is passed itself as self to recurse into
    // submenus.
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
  }
  if (options_menu_)
    connect(options_menu_, &QMenu::aboutToShow, this, [this] {
      const GeneralSettings& g = settings().general;
      if (QAction* a = find_command_action(options_menu_, kCmdToggleDetails)) a->setChecked(g.show_details);
      if (QAction* a = find_command_action(options_menu_, kCmdToggleToolbar)) a->setChecked(g.show_toolbar);
      if (QAction* a = find_command_action(options_menu_, kCmdToggleStatus)) a->setChecked(g.show_status);
    });
}

void MainWindow::build_toolbar() {
  toolbar_ = addToolBar(QStringLiteral("Toolbar"));
  toolbar_->setObjectName(QStringLiteral("toolbar"));
  toolbar_->setMovable(false);
  toolbar_->setIconSize(QSize(24, 24));
  for (const ToolbarButton& b : kToolbar) {
    if (b.separator_before) toolbar_->addSeparator();
    QAction* a = toolbar_->addAction(toolbar_icon(b.image, palette()), QString::fromLatin1(b.tip));
    a->setData(b.command);
    a->setToolTip(QString::fromLatin1(b.tip));
    a->setEnabled(!missing_command(b.command));
    const int command = b.command;
    connect(a, &QAction::triggered, this, [this, command] { run_command(command); });
  }
  // The expanding spacer pushes the search button and box to the right end of the toolbar.
  auto* spacer = new QWidget(toolbar_);
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar_->addWidget(spacer);
  search_button_ = new QToolButton(toolbar_);
  search_button_->setIcon(toolbar_icon(kImageSearch, palette()));
  search_button_->setToolTip(QStringLiteral("Search engine"));
  search_button_->setPopupMode(QToolButton::InstantPopup);
  connect(search_button_, &QToolButton::clicked, this, [this] { search_menu(); });
  toolbar_->addWidget(search_button_);
  search_box_ = new QLineEdit(toolbar_);
  search_box_->setFixedWidth(120);
  search_box_->setClearButtonEnabled(true);
  // Called after search_box_ exists; search_menu calls it again whenever the selection may have
  // changed.
  update_search_placeholder();
  connect(search_box_, &QLineEdit::returnPressed, this, [this] { run_search(); });
  toolbar_->addWidget(search_box_);
}

void MainWindow::build_status_bar() {
  QStatusBar* bar = statusBar();
  // Minimum widths for the five parts. The last part has minimum 0 and stretch 1, so it takes the
  // remaining width.
  static constexpr int kWidths[5] = {120, 80, 160, 160, 0};
  for (int i = 0; i < 5; ++i) {
    parts_[i] = new QLabel(bar);
    parts_[i]->setMinimumWidth(kWidths[i]);
    bar->addPermanentWidget(parts_[i], i == 4 ? 1 : 0);
  }
  // The fourth and fifth parts open a rate menu on right-click: index 3 the download limit, index
  // 4 the upload limit.
  for (int i : {3, 4}) {
    parts_[i]->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(parts_[i], &QWidget::customContextMenuRequested, this,
            [this, i](const QPoint& at) { rate_menu(i == 3, parts_[i]->mapToGlobal(at)); });
  }
}

void MainWindow::build_tray() {
  // Without a notification area tray_ stays null; show_hide then minimises instead of hiding, and
  // balloon and update_tray do nothing.
  if (!services_.tray_available()) return;
  tray_ = new QSystemTrayIcon(program_icon(), this);
  tray_menu_ = new QMenu(this);
  build_menu(tray_menu_, kTrayMenu, 0);
  for (QAction* a : tray_menu_->actions())
    if (a->data().isValid()) {
      const int command = a->data().toInt();
      connect(a, &QAction::triggered, this, [this, command] { run_command(command); });
    }
  tray_->setContextMenu(tray_menu_);
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
    const bool single = settings().general.tray_single_click;
    // The single-click setting decides whether a click or a double-click toggles the window; the
    // other activation is ignored.
    if ((why == QSystemTrayIcon::Trigger && single) || (why == QSystemTrayIcon::DoubleClick && !single))
      show_hide(-1);
  });
}

void MainWindow::apply_layout_settings() {
  const GeneralSettings& g = settings().general;
  toolbar_->setVisible(g.show_toolbar);
  statusBar()->setVisible(g.show_status);
  details_->setVisible(g.show_details);
  // Before the window is shown the splitter height may be 0, hence the floors. A saved split of 80
  // with height 0 gives split 100 and total 300, so sizes {200, 100}.
  const int split = std::max<int>(g.mainwnd_split, 100);
  const int total = std::max(splitter_->height(), 300);
  splitter_->setSizes({std::max(total - split, 100), split});
}

void MainWindow::restore_placement() {
  const auto& p = settings().general.mainwnd;
  // Width and height are reinterpreted unsigned. A zero width means no placement was ever
  // recorded, and the window gets a default size.
  const int width = uint16_t(read16(&p[4]));
  const int height = uint16_t(read16(&p[6]));
  if (width == 0) {
    resize(960, 600);
    return;
  }
  QRect screen(0, 0, 1280, 800);
  if (const QScreen* s = QGuiApplication::primaryScreen()) screen = s->availableGeometry();
  // A placement partly off screen comes back onto it.
  const int left = std::max(0, std::min<int>(read16(&p[0]), screen.width() - width));
  const int top = std::max(0, std::min<int>(read16(&p[2]), screen.height() - height));
  setGeometry(left, top, width, height);
}

// Flag 1 in byte 8 means maximised, which start reads back. Recording a maximised window sets it
// and keeps the last normal geometry in bytes 0–7.
void MainWindow::record_placement() {
  auto& p = settings().general.mainwnd;
  // Skipped while minimised or hidden, so the geometry of those states never replaces the normal
  // one.
  if (isMinimized() || !isVisible()) return;
  if (isMaximized()) {
    p[8] = uint8_t((p[8] & ~2) | 1);
    return;
  }
  const QRect r = geometry();
  write16(&p[0], r.left());
  write16(&p[2], r.top());
  write16(&p[4], r.width());
  write16(&p[6], r.height());
  p[8] = uint8_t(p[8] & ~3);
}

void MainWindow::moveEvent(QMoveEvent* event) {
  QMainWindow::moveEvent(event);
  record_placement();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  record_placement();
}

// Totals are copied under the engine lock, then stored together with the current steady time.
void MainWindow::store_statistics() {
  EngineFigures f;
  engine_.locked([&] { f = engine_.figures(); });
  statistics_.store(settings().general, f.uploaded_total, f.downloaded_total, steady_ms());
}

void MainWindow::store_view_settings() {
  GeneralSettings& g = settings().general;
  g.lv_overview = list_->save_state();
  details_->store_settings();
  record_placement();
}

void MainWindow::set_startup_torrent(std::optional<std::u16string> torrent, std::optional<std::u16string> folder) {
  startup_torrent_ = std::move(torrent);
  startup_folder_ = std::move(folder);
}

// Flag 4 in byte 8 with a tray present starts the window hidden in the tray; otherwise flag 1
// chooses maximised. The first tick comes after kFirstTickMs.
void MainWindow::start() {
  const auto& p = settings().general.mainwnd;
  if ((p[8] & 4) && tray_) {
    hidden_to_tray_ = true;
  } else if (p[8] & 1) {
    showMaximized();
  } else {
    show();
  }
  list_->setFocus();
  update_tray();
  refresh_views();
  clock_.start();
  due_ms_ = kFirstTickMs;
  timer_->start(kFirstTickMs);
}

// Lateness is measured against due_ms_, set when the timer was armed. The first tick only sets up,
// so it is left out of the statistics.
void MainWindow::timer_tick() {
  const int64_t now = elapsed_ms(clock_);
  if (!first_tick_) {
    const int64_t late = std::max<int64_t>(0, now - due_ms_);
    ++stats_.ticks;
    stats_.total_lateness_ms += late;
    stats_.worst_lateness_ms = std::max(stats_.worst_lateness_ms, late);
  }
  // The scheduler's cell for this hour; a change is applied at once.
  engine_.locked([this] {
    EngineServices& engine = engine_.services();
    const LocalHour h = local_hour_of(int64_t(std::time(nullptr)));
    const int state = scheduler_state_at(settings().general, h.weekday, h.hour);
    if (state != engine.applier.scheduler_state()) {
      engine.applier.set_scheduler_state(state);
      apply_settings(engine);
    }
  });
  // Every half hour the settings (with the columns and the placement) are
  // saved, so that a crash loses little.
  if (now - settings_saved_ms_ > 1799999) {
    settings_saved_ms_ = now;
    store_view_settings();
    store_statistics();
    save_settings();
  }
  // The startup torrent is added on the first tick, once the window has been shown by start, and
  // then cleared so it is added once.
  if (first_tick_) {
    first_tick_ = false;
    if (startup_torrent_) {
      add_torrent_files({qs(*startup_torrent_)}, 0, startup_folder_);
      startup_torrent_.reset();
    }
  } else {
    if (++housekeeping_ > 29) housekeeping_ = 0;  // the resume file's save goes here
    // Views are not refreshed while hidden or minimised; changeEvent refreshes them when the
    // window comes back.
    if (!hidden_to_tray_ && !isMinimized()) {
      const int64_t before = elapsed_ms(clock_);
      refresh_views();
      stats_.worst_refresh_ms = std::max(stats_.worst_refresh_ms, elapsed_ms(clock_) - before);
    }
  }
  // The next due time is taken after this tick's work, so a long refresh pushes the following tick
  // back instead of letting ticks pile up.
  const int interval = int(gui_refresh_period_ms(settings().general));
  due_ms_ = elapsed_ms(clock_) + interval;
  timer_->start(interval);
}

void MainWindow::refresh_views() {
  // The status bar goes first because it fills last_figures_ and last_status_, which the detail
  // area reads below.
  update_status_bar();
  list_->refresh();
  // 64-bit rates are clamped to UINT32_MAX rather than truncated.
  details_->refresh(uint32_t(std::min<uint64_t>(last_figures_.download_rate, UINT32_MAX)),
                    uint32_t(std::min<uint64_t>(last_figures_.upload_rate, UINT32_MAX)), last_status_.download_limit,
                    last_status_.upload_limit);
  update_tray();
}

// Lock wait runs from just before engine_.locked until its body starts, and only the worst value
// is kept for the debug info.
void MainWindow::update_status_bar() {
  StatusInputs in;
  QElapsedTimer waited;
  waited.start();
  int64_t lock_wait = 0;
  engine_.locked([&] {
    lock_wait = waited.elapsed();
    const EngineFigures f = engine_.figures();
    in.disk_overloaded = f.disk_overloaded;
    in.network.listening = f.listening;
    in.download_rate = f.download_rate;
    in.upload_rate = f.upload_rate;
    in.downloaded_total = f.downloaded_total;
    in.uploaded_total = f.uploaded_total;
    in.scheduler_state = engine_.services().applier.scheduler_state();
    last_figures_ = f;
  });
  last_status_ = engine_.detail().engine_status();
  fill_status_inputs(in, last_status_);
  stats_.worst_lock_wait_ms = std::max(stats_.worst_lock_wait_ms, lock_wait);
  in.dht_setting = settings().general.dht != 0;
  const auto texts = status_texts(in);
  for (int i = 0; i < 5; ++i) parts_[i]->setText(qs(texts[size_t(i)]));
}

QString MainWindow::status_text(int part) const {
  // part is 1-based: parts 1 to 5 map to parts_[0] to parts_[4]; anything else gives an empty
  // string.
  return part >= 1 && part <= 5 ? parts_[part - 1]->text() : QString();
}

void MainWindow::update_tray() {
  if (!tray_) return;
  // The icon stays visible while the window is hidden in the tray even if tray_show is off, so the
  // window can still be brought back.
  const bool want = settings().general.tray_show || hidden_to_tray_;
  if (!want) {
    tray_->hide();
    return;
  }
  TorrentCounts c;
  uint64_t down = 0;
  uint64_t up = 0;
  engine_.locked([&] {
    c = torrent_counts(engine_.services().torrents);
    const EngineFigures f = engine_.figures();
    down = f.download_rate;
    up = f.upload_rate;
  });
  tray_->setToolTip(qs(tray_tooltip(version_window_name(), c.running_incomplete, c.active_incomplete,
                                    c.running_complete, c.active_complete, down, up)));
  tray_->show();
}

// A leading "!" marks an error balloon. The text before the first "|" is the title, at most 63
// characters; the rest is the body, at most 255. Example: "!Torrent Error|File: x" gives a
// critical balloon titled "Torrent Error". With no "|", the whole text, capped, is the title and
// the body is empty.
void MainWindow::balloon(const std::u16string& text) {
  if (!tray_ || !tray_->isVisible()) return;
  std::u16string_view t = text;
  const bool error = !t.empty() && t[0] == u'!';
  if (error) t.remove_prefix(1);
  const size_t bar = t.find(u'|');
  std::u16string title(t.substr(0, std::min(bar, size_t(63))));
  std::u16string body(bar == std::u16string_view::npos ? u"" : t.substr(bar + 1));
  if (body.size() > 255) body.resize(255);
  tray_->showMessage(qs(title), qs(body), error ? QSystemTrayIcon::Critical : QSystemTrayIcon::Information, 10000);
}

// Returns how many paths add_torrent accepted. torrents_added runs once for the batch, and only
// when at least one was added.
int MainWindow::add_torrent_files(const QStringList& paths, int flags, std::optional<std::u16string> folder) {
  int listed = 0;
  for (const QString& path : paths) {
    const std::u16string p = path.toStdU16String();
    engine_.unlocked([&] {
      std::optional<std::u16string_view> f;
      if (folder) f = *folder;
      if (add_torrent(engine_.services(), p, flags, f)) ++listed;
    });
  }
  if (listed > 0 && services_.torrents_added) services_.torrents_added();
  refresh_views();
  return listed;
}

void MainWindow::hand_off(std::optional<std::u16string> torrent, std::optional<std::u16string> folder) {
  // With no torrent the window is always shown. With one, it is shown only when activate_on_file
  // is set, and the torrent is added either way.
  if (!torrent || settings().general.activate_on_file) show_hide(1);
  if (torrent) add_torrent_files({qs(*torrent)}, 0, std::move(folder));
}

// Name and error text are copied under the engine lock, and the balloon is shown after it is
// released. Torrents no longer listed, and events of 256 or more, show nothing.
void MainWindow::torrent_event(const Sha1Digest& id, int event) {
  if (event >= 256) return;
  std::u16string name;
  std::u16string error;
  bool listed = false;
  engine_.locked([&] {
    if (const Torrent* t = find_torrent(engine_.services(), id)) {
      listed = true;
      name = t->name();
      error = t->error_text;
    }
  });
  if (!listed || !settings().general.notify_complete) return;
  if (event == kTorrentEventFinished) balloon(wformat(u"Download Complete|%s has finished downloading.", name));
  if (event == kTorrentEventError) balloon(wformat(u"!Torrent Error|File: %s\n%s", name, error));
}

void MainWindow::show_hide(int how) {
  // how: -1 toggles, 0 hides, 1 shows. A toggle shows the window if it is hidden to the tray,
  // invisible or minimised, and hides it otherwise.
  if (how < 0) how = (hidden_to_tray_ || !isVisible() || isMinimized()) ? 1 : 0;
  // Flag 4 in byte 8 records hiding to the tray, so start can bring the program up hidden next
  // time.
  auto& flags = settings().general.mainwnd[8];
  if (how == 0) {
    if (!tray_) {
      // Without a notification area the window only goes as far as the
      // task bar, so that it can always come back.
      showMinimized();
      return;
    }
    flags = uint8_t(flags | 4);
    hidden_to_tray_ = true;
    hide();
  } else {
    hidden_to_tray_ = false;
    restore_pending_ = false;
    flags = uint8_t(flags & ~4);
    refresh_views();
    if (flags == 1)
      showMaximized();
    else
      showNormal();
    raise();
    activateWindow();
  }
  update_tray();
}

bool MainWindow::exit_allowed() {
  // A second exit request while the question is still open is refused rather than asking twice.
  if (exit_question_open_) return false;
  if (!settings().general.confirm_exit) return true;
  exit_question_open_ = true;
  const int answer = current_asker().ask(kExitQuestion, ask::caption, ask::ok_cancel | ask::icon_question);
  exit_question_open_ = false;
  return answer != ask::answer_cancel;
}

void MainWindow::request_exit() {
  if (exiting_ || !exit_allowed()) return;
  exit_now();
}

void MainWindow::exit_now() {
  if (exiting_) return;
  exiting_ = true;
  // The timer stops before the settings are stored, so no tick runs during the shutdown.
  timer_->stop();
  store_view_settings();
  services_.quit();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // exit_now sets exiting_ before quitting, so only the final close is accepted; every other close
  // is ignored and handled below.
  if (exiting_) {
    event->accept();
    return;
  }
  event->ignore();
  const GeneralSettings& g = settings().general;
  if (g.close_to_tray) {
    // Minimising here lets changeEvent turn the minimise into hiding to the tray when
    // minimize_to_tray and a tray are both present.
    if (g.minimize_to_tray)
      showMinimized();
    else
      show_hide(0);
    return;
  }
  request_exit();
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() != QEvent::WindowStateChange) return;
  if (isMinimized()) {
    // The hide is deferred with a zero-delay timer so it runs after the state change has been
    // processed. Without a tray the window stays minimised and is refreshed on restore.
    if (settings().general.minimize_to_tray && tray_)
      QTimer::singleShot(0, this, [this] { show_hide(0); });
    else
      restore_pending_ = true;
  } else if (restore_pending_) {
    restore_pending_ = false;
    refresh_views();
  }
  record_placement();
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
  if (!event->mimeData()->hasUrls()) return;
  event->acceptProposedAction();
  drop_urls(event->mimeData()->urls());
}

// Only local files are added; other URLs in the drop are ignored.
void MainWindow::drop_urls(const QList<QUrl>& urls) {
  QStringList paths;
  for (const QUrl& url : urls)
    if (url.isLocalFile()) paths << url.toLocalFile();
  if (!paths.isEmpty()) add_torrent_files(paths, 0);
}

// Negative entries become separators and 0 becomes "Unlimited". The entry equal to the current
// limit is checked, and the chosen value is written to settings and applied under the engine lock.
void MainWindow::rate_menu(bool download, const QPoint& at) {
  GeneralSettings& g = settings().general;
  const std::vector<int32_t> entries = rate_menu_entries(download ? g.gui_dlrate_menu : g.gui_ulrate_menu);
  QMenu menu(this);
  const int32_t current = download ? g.max_dl_rate : g.max_ul_rate;
  for (int32_t e : entries) {
    if (e < 0) {
      menu.addSeparator();
      continue;
    }
    QAction* a = menu.addAction(e == 0 ? QStringLiteral("Unlimited") : qs(wformat(u"%d kB/s", e)));
    a->setCheckable(true);
    a->setChecked(e == current);
    a->setData(e);
  }
  QAction* chosen = menu.exec(at);
  if (!chosen) return;
  (download ? g.max_dl_rate : g.max_ul_rate) = chosen->data().toInt();
  engine_.locked([this] { apply_settings(engine_.services()); });
  refresh_views();
}

// Only non-blank lines are counted, as in selected_search_entry and run_search, so an index means
// the same thing in all three. Blank lines become separators, and each label is the text before
// "|".
void MainWindow::search_menu() {
  GeneralSettings& g = settings().general;
  QMenu menu(this);
  int index = 0;
  std::optional<std::u16string_view> cursor = std::u16string_view(g.search_list);
  while (std::optional<std::u16string_view> line = wnext_token(cursor, u'\n')) {
    std::u16string_view l = wtrim(*line);
    if (l.empty()) {
      menu.addSeparator();
      continue;
    }
    QAction* a = menu.addAction(qs(l.substr(0, l.find(u'|'))));
    a->setCheckable(true);
    a->setChecked(index == g.search_list_sel);
    a->setData(index++);
  }
  if (QAction* chosen = menu.exec(search_button_->mapToGlobal(QPoint(0, search_button_->height()))))
    g.search_list_sel = chosen->data().toInt();
  update_search_placeholder();
}

static std::optional<std::u16string> selected_search_entry(const GeneralSettings& g) {
  int index = 0;
  std::optional<std::u16string_view> cursor = std::u16string_view(g.search_list);
  while (std::optional<std::u16string_view> line = wnext_token(cursor, u'\n')) {
    std::u16string_view l = wtrim(*line);
    if (l.empty()) continue;
    if (index++ == g.search_list_sel) return std::u16string(l);
  }
  return std::nullopt;
}

void MainWindow::update_search_placeholder() {
  const std::optional<std::u16string> entry = selected_search_entry(settings().general);
  const std::u16string name = entry ? entry->substr(0, entry->find(u'|')) : std::u16string();
  // Says where the words go, so nobody takes the box for a filter of the list.
  search_box_->setPlaceholderText(name.empty() ? QStringLiteral("Search the web")
                                               : QStringLiteral("Search %1").arg(qs(name)));
  search_box_->setToolTip(name.empty() ? QString()
                                       : QStringLiteral("Enter opens a search at %1 in the browser").arg(qs(name)));
}

// An entry has the form "name|prefix". The query is percent-encoded and appended to the prefix, so
// text "a b" opens the prefix followed by "a%20b". An entry with no "|", an empty query or one
// over 1023 characters opens nothing.
void MainWindow::run_search() {
  const GeneralSettings& g = settings().general;
  int index = 0;
  std::optional<std::u16string_view> cursor = std::u16string_view(g.search_list);
  std::u16string entry;
  while (std::optional<std::u16string_view> line = wnext_token(cursor, u'\n')) {
    std::u16string_view l = wtrim(*line);
    if (l.empty()) continue;
    if (index++ == g.search_list_sel) entry = l;
  }
  const size_t bar = entry.find(u'|');
  if (bar == std::u16string::npos) return;
  const QString text = search_box_->text().trimmed();
  if (text.isEmpty() || text.size() > 1023) return;
  services_.open_url(qs(std::u16string_view(entry).substr(bar + 1)) +
                     QString::fromLatin1(QUrl::toPercentEncoding(text)));
}

void MainWindow::run_command(int command) {
  GeneralSettings& g = settings().general;
  // Commands 20 to 37 belong to the torrent list, including the numeric toolbar commands.
  if (command >= 20 && command <= 37) {
    list_->run_command(command);
    return;
  }
  switch (command) {
    case kCmdToggleWindow: show_hide(-1); break;
    case kCmdResumeAll:
    case kCmdPauseAll:
      engine_.locked([this, command] {
        command == kCmdPauseAll ? pause_all(engine_.services()) : resume_all(engine_.services());
      });
      refresh_views();
      break;
    case kCmdTrayExit:
    case kCmdExit: request_exit(); break;
    case kCmdAddTorrent:
    case kCmdAddTorrentAsk: {
      // Without an ask_files service the add commands do nothing.
      if (!services_.ask_files) break;
      const QStringList chosen =
          services_.ask_files(QStringLiteral("Select a torrent to open"),
                              QStringLiteral("Torrents (*.torrent);;All files (*.*)"), last_add_folder_);
      if (chosen.isEmpty()) break;
      // The folder of the first chosen file becomes the starting folder of the next dialog.
      last_add_folder_ = QFileInfo(chosen.front()).absolutePath();
      add_torrent_files(chosen, command == kCmdAddTorrentAsk ? kAddAskLocation : 0);
      break;
    }
    case kCmdAbout: {
      AboutDialog about(services_.open_url, this);
      about.exec();
      break;
    }
    case kCmdAddUrl: {
      // The dialog is prefilled only when the clipboard holds an http or https address.
      const QString clip = QGuiApplication::clipboard()->text().trimmed();
      const bool url = clip.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) ||
                       clip.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
      AddUrlDialog dialog(engine_, url ? clip : QString(), this);
      if (dialog.exec() != QDialog::Accepted) break;
      if (const std::optional<UrlResult> r = dialog.take_result()) {
        add_torrent_files({qs(r->path)}, 0);
        // A temporary download is removed after its torrent has been added.
        if (r->temporary) AddUrlDialog::remove_temporary(r->path);
      }
      break;
    }
    case kCmdCreateTorrent: {
      // Modeless: hashing a large folder takes a while and the window goes on.
      auto* maker = new MakerDialog(engine_, this);
      maker->setAttribute(Qt::WA_DeleteOnClose);
      maker->show();
      break;
    }
    case kCmdPreferences: {
      // The Shift state at the moment of the command is passed to the dialog. Layout and views are
      // re-applied afterwards, whatever the dialog changed.
      PreferencesDialog dialog(engine_, this, QGuiApplication::queryKeyboardModifiers() & Qt::ShiftModifier);
      dialog.exec();
      apply_layout_settings();
      refresh_views();
      break;
    }
    case kCmdDebugInfo: {
      const TimerStats& s = stats_;
      const EngineStatusInfo e = engine_.detail().engine_status();
      current_asker().ask(wformat(u"Refresh timer: %Ld ticks, worst lateness %Ld ms, longest refresh %Ld ms, "
                                  u"longest lock wait %Ld ms\r\nConnections: %d (%d half open), %Ld outgoing "
                                  u"handshakes, %d incoming\r\nDHT: %d nodes, %s",
                                  int64_t(s.ticks), s.worst_lateness_ms, s.worst_refresh_ms, s.worst_lock_wait_ms,
                                  e.connections, e.half_open, int64_t(e.outgoing_handshakes), e.incoming_connections,
                                  e.dht_nodes, e.dht_running ? u"running" : u"off"),
                          ask::caption, ask::ok | ask::icon_information);
      break;
    }
    // Each view toggle flips its setting and re-applies the layout; the Options menu picks up the
    // new check the next time it opens.
    case kCmdToggleDetails:
      g.show_details = !g.show_details;
      apply_layout_settings();
      break;
    case kCmdToggleToolbar:
      g.show_toolbar = !g.show_toolbar;
      apply_layout_settings();
      break;
    case kCmdToggleStatus:
      g.show_status = !g.show_status;
      apply_layout_settings();
      break;
    default: break;  // not in this build yet
  }
}

}  // namespace vx::ui
