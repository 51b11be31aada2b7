#include "ui/window_program.h"

#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QMetaObject>
#include <QPointer>
#include <QSessionManager>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/client_control.h"
#include "app/client_engine.h"
#include "app/crash_reporting.h"
#include "app/language_file.h"
#include "app/desktop_integration.h"
#include "app/program.h"
#include "app/resume_keeper.h"
#include "config/settings_folder.h"
#include "base/log.h"
#include "config/settings.h"
#include "config/settings_file.h"
#include "engine/torrent.h"
#include "engine/torrent_hooks.h"
#include "engine/torrent_ops.h"
#include "platform/error_codes.h"
#include "platform/stop_signals.h"
#include "platform/utf.h"
#include "ui/engine_access.h"
#include "ui/main_window.h"
#include "ui/window_asker.h"

namespace vx::ui {

namespace {

QString qs(std::u16string_view s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }

// How often the window looks whether resume.dat is due.
constexpr int kResumePollMs = 1000;
// How often the auto-load folder and the autostart entry are looked at.
constexpr int kDesktopPollMs = 500;

void ask_to_become_handler(WindowAsker& asker, ClientEngine& client) {
  const int answer = asker.ask(
      u"Vellox is currently not setup as the default application for .torrent files. Do you want to make "
      u"Vellox the default application to start when opening a .torrent file?\r\n\r\nPress Yes to set Vellox "
      u"as the default application.\r\nPress No to never be asked about this again.",
      ask::caption, ask::yes_no_cancel | ask::icon_question);
  if (answer == ask::answer_yes) {
    if (!make_torrent_handler())
      asker.ask(u"Vellox could not be made the default application: xdg-mime failed or is missing.", ask::caption,
                ask::ok | ask::icon_warning);
  } else if (answer == ask::answer_no) {
    client.with([] {
      settings().general.check_assoc_on_start = 0;
      return 0;
    });
  }
}

void report_save(bool saved) {
  if (!saved) log_format(u"Unable to save the resume file. Some data may be lost.");
}

std::u16string absolute(const std::u16string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(os::utf16_to_utf8(path)), ec);
  return ec ? path : os::utf8_to_utf16(p.lexically_normal().string());
}

// The set-location dialog of the torrent operations.
std::optional<std::u16string> choose_location(QWidget* owner, const SaveLocationQuestion& q) {
  QString chosen;
  if (q.folder) {
    chosen = QFileDialog::getExistingDirectory(owner, qs(q.title), qs(q.start_folder));
  } else {
    QStringList filters;
    for (const auto& [label, pattern] : q.filters) filters << qs(label) + QStringLiteral(" (") + qs(pattern) + u')';
    filters << QStringLiteral("All files (*)");
    const QString start = qs(q.start_folder) + u'/' + qs(q.proposed_name);
    chosen = QFileDialog::getSaveFileName(owner, qs(q.title), start, filters.join(QStringLiteral(";;")));
  }
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.toStdU16String();
}

// What a control request does that only the window knows how to do.
class WindowControlOwner : public ClientControlOwner {
 public:
  explicit WindowControlOwner(ResumeKeeper& resume) : resume_(resume) {}
  void set_window(MainWindow* window) { window_ = window; }

  // As the File menu's exit, without its question: whoever sent the
  // request has decided.
  void exit_requested() override {
    if (window_) window_->exit_now();
  }
  void torrent_added(Torrent&, const std::u16string&) override { resume_.save_soon(); }
  void torrent_removing(Torrent&) override { resume_.save_soon(); }

 private:
  ResumeKeeper& resume_;
  QPointer<MainWindow> window_;
};

}  // namespace

bool window_possible() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

int run_window(int argc, char** argv, const StartupOptions& options, const InstanceChannel& channel) {
  // Qt would end the process without a display; the caller has another way.
  if (!window_possible()) return kNoWindow;
  os::block_stop_signals();  // before any thread starts, so they inherit it
  log_start_clock();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Vellox"));
  QApplication::setQuitOnLastWindowClosed(false);

  install_crash_reporting(argc, argv, options.big_dump);
  CrashReportOfLastRun last_crash;

  WindowAsker asker;
  ScopedAsker asker_scope(asker);
  if (load_settings() == FileLoadOutcome::aborted) return 1;
  GeneralSettings& g = settings().general;
  const std::u16string language_warning = load_language(g.language);
  if (g.rand_port_on_start) {
    const uint64_t tick = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
    g.bind_port = int32_t(uint32_t(tick * 0xDEADBEEFu) % 7000 + 3000);
  }

  ClientEngine client;
  std::string why;
  // The window runs everything the settings turn on: the DHT (with its
  // table kept in dht.dat) and the router's port mapping.
  ClientOptions engine_options;
  engine_options.dht = true;
  engine_options.dht_state_file = data_file_path(u"dht.dat");
  engine_options.upnp = true;
  if (!client.start(engine_options, why)) {
    asker.ask(os::utf8_to_utf16("Vellox cannot start: " + why), ask::caption, ask::ok | ask::icon_error);
    return 1;
  }
  ClientEngineAccess access(client);

  // The torrents of the last run come back first, with their progress.
  ResumeKeeperOptions keep;
  keep.path = data_file_path(u"resume.dat");
  if (g.dir_active_download_flag && !g.dir_active_download.empty()) keep.fallback_folder = g.dir_active_download;
  ResumeKeeper resume(client, std::move(keep));
  if (resume.load().file_found) report_save(resume.save_now());

  // Control requests run on this thread, between events, as the headless
  // client runs them in its main loop; the queue and the control outlive
  // the window.
  ControlQueue controls;
  WindowControlOwner control_owner(resume);
  ClientControl control(client, control_owner);

  MainWindowServices services;
  services.torrents_added = [&resume] { resume.save_soon(); };
  services.ask_files = [](const QString& title, const QString& filter, const QString& folder) {
    return QFileDialog::getOpenFileNames(nullptr, title, folder, filter);
  };
  services.ask_label = [](const std::u16string& initial) -> std::optional<std::u16string> {
    bool ok = false;
    const QString text = QInputDialog::getText(nullptr, QStringLiteral("Enter label"),
                                               QStringLiteral("Enter the new label for the selected torrents:"),
                                               QLineEdit::Normal, qs(initial), &ok);
    if (!ok) return std::nullopt;
    return text.toStdU16String();
  };
  MainWindow window(access, std::move(services));
  asker.set_owner(&window);
  control_owner.set_window(&window);
  // The desktop session ending is an exit without the question.
  QObject::connect(&app, &QGuiApplication::commitDataRequest, &window, [&](QSessionManager&) { window.exit_now(); });
  QPointer<MainWindow> target(&window);

  client.with([&] {
    client.services().ops_hooks.choose_location = [target](const SaveLocationQuestion& q) {
      return choose_location(target.data(), q);
    };
    // Events come from the network thread: posted, with the info hash as
    // the torrent's name, never a pointer.
    client.services().torrent_hooks.notify_window = [target](Torrent& t, int event) {
      const Sha1Digest id = t.info_hash;
      QMetaObject::invokeMethod(
          qApp,
          [target, id, event] {
            if (target) target->torrent_event(id, event);
          },
          Qt::QueuedConnection);
    };
    return 0;
  });

  InstanceReceiver receiver;
  if (channel.error == err::ok) {
    auto run_controls = [target, &controls, &control] {
      if (!target) return;
      for (auto& item : controls.take()) item->result.set_value(run_control_request(item->record, control));
    };
    auto on_request = [&controls, run_controls](uint32_t tag, std::span<const uint8_t> payload) {
      return queue_control_request(controls, tag, payload, [run_controls] {
        QMetaObject::invokeMethod(qApp, run_controls, Qt::QueuedConnection);
      });
    };
    const int e = receiver.start(
        channel.path,
        [target](HandOff h) {
          QMetaObject::invokeMethod(
              qApp,
              [target, h = std::move(h)] {
                if (target) target->hand_off(h.torrent, h.directory);
              },
              Qt::QueuedConnection);
        },
        on_request);
    if (e != err::ok)
      std::fprintf(stderr, "vellox: cannot listen for other starts at %s (error %d)\n",
                   os::utf16_to_utf8(channel.path).c_str(), e);
  }

  std::optional<std::u16string> folder;
  if (options.directory) folder = absolute(*options.directory);
  if (options.torrent) window.set_startup_torrent(absolute(*options.torrent), folder);
  window.start();

  // The autostart entry and the auto-load folder follow the settings.
  std::vector<std::u16string> autostart_arguments;
  if (settings_folder().own_folder) autostart_arguments = {u"--settings", settings_folder().path};
  DesktopPresence desktop(client.services(), std::move(autostart_arguments));
  QTimer desktop_poll;
  // An add may ask where to save (a dialog with its own event loop): no
  // second scan starts meanwhile.
  bool desktop_busy = false;
  QObject::connect(&desktop_poll, &QTimer::timeout, &window, [&] {
    if (desktop_busy) return;
    desktop_busy = true;
    const DesktopSettings now = client.with([] { return desktop_settings_of(settings().general); });
    if (!desktop.poll(now).empty()) resume.save_soon();
    desktop_busy = false;
  });
  desktop_poll.start(kDesktopPollMs);
  // Whether Vellox (installed) still opens .torrent files and magnet links,
  // asked once the window is up; first, when this start follows a crash, where its
  // report is.
  QTimer::singleShot(0, &window, [&] {
    if (last_crash.path()) asker.ask(last_crash.message(), ask::caption, ask::ok | ask::icon_error);
    if (!language_warning.empty()) asker.ask(language_warning, ask::caption, ask::ok | ask::icon_warning);
    const bool check = client.with([] { return settings().general.check_assoc_on_start != 0; });
    if (check && desktop_entry_installed() && !is_torrent_handler()) ask_to_become_handler(asker, client);
  });

  // SIGINT and SIGTERM end the program as the Exit command does, without
  // the question.
  QTimer stop_poll;
  QObject::connect(&stop_poll, &QTimer::timeout, &window, [&] {
    if (os::wait_for_stop_signal_for(0) != 0) window.exit_now();
  });
  stop_poll.start(200);
  // Saves wait for the disk's syncs: on this thread, between events.
  QTimer resume_poll;
  QObject::connect(&resume_poll, &QTimer::timeout, &window, [&] {
    if (const std::optional<bool> saved = resume.save_if_due()) report_save(*saved);
  });
  resume_poll.start(kResumePollMs);

  const int code = QApplication::exec();

  resume_poll.stop();
  desktop_poll.stop();
  stop_poll.stop();
  receiver.stop();
  for (auto& item : controls.take()) item->result.set_value(kControlUnknown);
  window.store_view_settings();
  window.store_statistics();
  window.hide();
  client.with([&] {
    client.services().torrent_hooks.notify_window = nullptr;
    client.services().ops_hooks.choose_location = nullptr;
    return 0;
  });
  save_settings();
  EngineFigures totals;
  access.locked([&] { totals = access.figures(); });
  // The last save once no disk job is pending any more.
  client.shutdown(kShutdownTries, kShutdownPauseMs, [&] { report_save(resume.save_at_exit()); });
  const TimerStats& s = window.timer_stats();
  std::fprintf(stderr,
               "vellox: refresh timer: %llu ticks, worst lateness %lld ms, mean lateness %.1f ms, longest refresh "
               "%lld ms, longest engine lock wait %lld ms\n",
               static_cast<unsigned long long>(s.ticks), static_cast<long long>(s.worst_lateness_ms),
               s.ticks ? double(s.total_lateness_ms) / double(s.ticks) : 0.0,
               static_cast<long long>(s.worst_refresh_ms), static_cast<long long>(s.worst_lock_wait_ms));
  std::fprintf(stderr, "vellox: this session: %llu bytes down, %llu bytes up\n",
               static_cast<unsigned long long>(totals.downloaded_total),
               static_cast<unsigned long long>(totals.uploaded_total));
  return code;
}

}  // namespace vx::ui
