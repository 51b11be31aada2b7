#pragma once
// The program's one top-level window: menu bar, toolbar with the search
// box, the torrent list over the detail area, the status bar, the tray icon
// with its menu, and the refresh timer that redraws what is shown and runs
// the window thread's housekeeping. Torrents arrive from the command line
// (first tick), hand-offs of a second start, dropped files and File > Add.
//
// Window thread only. Other threads reach the window by posting to its event
// loop (hand-offs, torrent events); every read or change of engine state goes
// through EngineAccess and holds the engine lock only for one short pass.
#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QList>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>
#include <string>

#include "app/session_statistics.h"
#include "base/sha1.h"
#include "ui/detail_access.h"
#include "ui/engine_access.h"
#include "ui/status_texts.h"

class QLabel;
class QLineEdit;
class QMenu;
class QSplitter;
class QSystemTrayIcon;
class QTimer;
class QToolBar;
class QToolButton;


namespace vx::ui {

class DetailArea;
class EngineAccess;
class TorrentListView;
struct TorrentRow;

enum WindowCommand : int {
  kCmdToggleWindow = 60,
  kCmdResumeAll = 61,
  kCmdPauseAll = 62,
  kCmdTrayExit = 63,
  kCmdExit = 64,
  kCmdAddTorrent = 65,
  kCmdAddTorrentAsk = 67,
  kCmdPreferences = 68,
  kCmdAbout = 69,
  kCmdWebPage = 70,
  kCmdCheckUpdates = 71,
  kCmdCreateTorrent = 72,
  kCmdAddUrl = 73,
  kCmdDebugInfo = 74,
  kCmdToggleDetails = 75,
  kCmdToggleToolbar = 76,
  kCmdToggleStatus = 77,
  kCmdSearchEngine = 78,
};

inline constexpr std::u16string_view kExitQuestion = u"Do you really want to exit Vellox?";
inline constexpr int kFirstTickMs = 100;

// What the window needs from the desktop; tests replace them.
struct MainWindowServices {
  // The open-file dialog: title, filter, start folder -> chosen files.
  std::function<QStringList(const QString&, const QString&, const QString&)> ask_files;
  std::function<std::optional<std::u16string>(const std::u16string& initial)> ask_label;
  std::function<void(const std::u16string& folder)> open_folder;
  std::function<void(const QString& url)> open_url;
  // The program may end now (default: the application's event loop quits).
  std::function<void()> quit;
  // Whether the desktop has a notification area (default: ask Qt).
  std::function<bool()> tray_available;
  // Torrents were added to the list (default: nothing).
  std::function<void()> torrents_added;
};

// How punctual the refresh timer has been.
struct TimerStats {
  uint64_t ticks = 0;
  int64_t worst_lateness_ms = 0;  // later than the period asked for
  int64_t total_lateness_ms = 0;
  int64_t worst_refresh_ms = 0;   // the longest refresh (lock wait included)
  int64_t worst_lock_wait_ms = 0;
};

class MainWindow : public QMainWindow {
 public:
  MainWindow(EngineAccess& engine, MainWindowServices services, QWidget* parent = nullptr);
  ~MainWindow() override;

  TorrentListView& list() { return *list_; }
  DetailArea& details() { return *details_; }
  QSystemTrayIcon* tray() { return tray_; }

  // The torrent of the command line, added at the first tick.
  void set_startup_torrent(std::optional<std::u16string> torrent, std::optional<std::u16string> folder);
  // Starts the refresh timer (first tick after 100 ms).
  void start();

  // add_torrent for each path (asking through the current asker), then a
  // refresh. Returns how many are listed afterwards of those given.
  int add_torrent_files(const QStringList& paths, int flags, std::optional<std::u16string> folder = {});
  // Files dropped on the window: each local file is added.
  void drop_urls(const QList<QUrl>& urls);
  // A second start handed over a torrent (or nothing: show the window).
  void hand_off(std::optional<std::u16string> torrent, std::optional<std::u16string> folder);
  // The engine's event for a torrent (finished, error).
  void torrent_event(const Sha1Digest& id, int event);

  void run_command(int command);
  void refresh_views();
  // -1 toggles, 0 hides (to the tray), 1 shows.
  void show_hide(int how);
  bool hidden_to_tray() const { return hidden_to_tray_; }
  // The exit question; true when the program may end.
  bool exit_allowed();
  void request_exit();
  // Ends without the question (SIGTERM, the session ending).
  void exit_now();

  const TimerStats& timer_stats() const { return stats_; }
  QString status_text(int part) const;

  // Writes the column state and the placement into the settings.
  void store_view_settings();
  // Writes the all-time totals (tu, td, rt) into the settings.
  void store_statistics();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void build_menus();
  void build_toolbar();
  void build_status_bar();
  void build_tray();
  void apply_layout_settings();
  void restore_placement();
  void record_placement();
  void timer_tick();
  void update_status_bar();
  void update_tray();
  void rate_menu(bool download, const QPoint& at);
  void run_search();
  void search_menu();
  void update_search_placeholder();
  void balloon(const std::u16string& text);

  EngineAccess& engine_;
  MainWindowServices services_;
  TorrentListView* list_ = nullptr;
  DetailArea* details_ = nullptr;
  QSplitter* splitter_ = nullptr;
  QToolBar* toolbar_ = nullptr;
  QLineEdit* search_box_ = nullptr;
  QToolButton* search_button_ = nullptr;
  QLabel* parts_[5] = {};
  QMenu* options_menu_ = nullptr;
  QSystemTrayIcon* tray_ = nullptr;
  QMenu* tray_menu_ = nullptr;
  QTimer* timer_ = nullptr;

  std::optional<std::u16string> startup_torrent_;
  std::optional<std::u16string> startup_folder_;
  bool first_tick_ = true;
  bool exit_question_open_ = false;
  bool exiting_ = false;
  bool restore_pending_ = false;
  bool hidden_to_tray_ = false;
  int housekeeping_ = 0;
  QString last_add_folder_;

  // Timer punctuality.
  QElapsedTimer clock_;
  int64_t due_ms_ = 0;
  int64_t settings_saved_ms_ = 0;
  TimerStats stats_;
  // The last tick's figures (the speed graph's samples and limits).
  EngineFigures last_figures_;
  EngineStatusInfo last_status_;
  SessionStatistics statistics_;
};

}  // namespace vx::ui
