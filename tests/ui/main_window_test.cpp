// The main window over a running engine: adding torrents through the file
// dialog and the asker, dropped files, hand-offs, the exit question and
// closing without a notification area, the status bar and the refresh timer.
#include <QDropEvent>
#include <QMenu>
#include <QMenuBar>
#include <QGuiApplication>
#include <QScreen>
#include <QMimeData>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QUrl>

#include "base/asker.h"
#include "config/language_table.h"
#include "engine/torrent.h"
#include "engine/torrent_list.h"
#include "ui/detail_area.h"
#include "ui/main_window.h"
#include "ui/menu_table.h"
#include "ui/torrent_list_view.h"
#include "ui_test_support.h"

namespace vx::ui {
namespace {

// The window is not built in SetUp: make_window creates it after each test has set the settings it
// needs.
class MainWindowTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (HasFatalFailure()) return;
    settings().general.dir_active_download_flag = 1;
    settings().general.dir_active_download = root_.wide() + u"/dl";
  }
  void TearDown() override {
    window.reset();
    EngineFixture::TearDown();
  }
  MainWindow& make_window() {
    MainWindowServices s;
    // Stands in for the file dialog: it records the title, filter and starting folder it was
    // called with and returns files_to_choose.
    s.ask_files = [this](const QString& title, const QString& filter, const QString& folder) {
      dialog_title = title;
      dialog_filter = filter;
      dialog_folder = folder;
      return files_to_choose;
    };
    // Counts quit requests, so the exit tests can tell a quit from a kept window.
    s.quit = [this] { ++quits; };
    s.tray_available = [] { return false; };
    s.open_url = [](const QString&) {};
    window = std::make_unique<MainWindow>(*access_, s);
    return *window;
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    access_->locked([&] {
      // Names are read under the engine's lock, in list order.
      for (const auto& t : client_.services().torrents) out.push_back(test::qs(t->name()).toStdString());
    });
    return out;
  }
  int rows() { return window->list().model()->rowCount(); }

  std::unique_ptr<MainWindow> window;
  QStringList files_to_choose;
  QString dialog_title, dialog_filter, dialog_folder;
  int quits = 0;
};

// Four picks: a, b, a again and a junk file. The result is two torrents and two questions: one for
// the duplicate and one for the junk file's load error.
TEST_F(MainWindowTest, AddTorrentGoesThroughTheDialogAndTheAsker) {
  const std::string a = make_torrent("a.bin", 50000, 1);
  const std::string b = make_torrent("b.bin", 50000, 2);
  test::write_data_file(root_ / "junk.torrent", 100, 9);
  MainWindow& w = make_window();
  // The duplicate's question: Yes takes its trackers; the junk one is told.
  ScriptedAsker asker({ask::answer_no});
  ScopedAsker scope(asker);
  files_to_choose = {QString::fromStdString(a), QString::fromStdString(b), QString::fromStdString(a),
                     QString::fromStdString(root_ / "junk.torrent")};
  w.run_command(kCmdAddTorrent);
  EXPECT_EQ(dialog_title.toStdString(), "Select a torrent to open");
  EXPECT_EQ(dialog_filter.toStdString(), "Torrents (*.torrent);;All files (*.*)");
  EXPECT_EQ(listed(), (std::vector<std::string>{"a.bin", "b.bin"}));
  EXPECT_EQ(rows(), 2);
  const auto questions = asker.questions();
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(test::qs(questions[0].text), test::qs(kAlreadyListedText));
  EXPECT_EQ(questions[1].text, u"Unable to load \"junk.torrent\"!\nnot bencoded");
  EXPECT_EQ(questions[1].caption, u"Vellox");
  // The dialog opens again where the last files were chosen.
  files_to_choose.clear();
  w.run_command(kCmdAddTorrent);
  // The folder remembered is the one holding the last chosen files, here root_ where make_torrent
  // wrote a.
  EXPECT_EQ(dialog_folder.toStdString(), root_.path());
}

TEST_F(MainWindowTest, AddWithoutDefaultSaveAsksForTheLocation) {
  const std::string a = make_torrent("a.bin", 50000, 1);
  MainWindow& w = make_window();
  int asked = 0;
  // Replaces the save-location question. For this one-file torrent the test expects a file
  // question (folder false) and answers with a path under root_.
  client_.services().ops_hooks.choose_location = [&](const SaveLocationQuestion& q) -> std::optional<std::u16string> {
    ++asked;
    EXPECT_FALSE(q.folder);
    return root_.wide() + u"/elsewhere/a.bin";
  };
  files_to_choose = {QString::fromStdString(a)};
  w.run_command(kCmdAddTorrentAsk);
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(rows(), 1);
  // The only row is selected so the detail area shows that torrent's name.
  w.list().select_ids({static_cast<TorrentListModel*>(w.list().model())->rows()[0].id});
  EXPECT_NE(w.details().shown_name().toStdString().find("a.bin"), std::string::npos);
}

TEST_F(MainWindowTest, DroppedFilesAreAddedAndAStrangerIsTold) {
  std::vector<std::string> torrents;
  for (int i = 0; i < 3; ++i) torrents.push_back(make_torrent("f" + std::to_string(i) + ".bin", 40000, uint32_t(i)));
  test::write_data_file(root_ / "notes.txt", 10, 1);
  MainWindow& w = make_window();
  w.show();
  ScriptedAsker asker;
  ScopedAsker scope(asker);
  QList<QUrl> urls;
  for (const auto& t : torrents) urls << QUrl::fromLocalFile(QString::fromStdString(t));
  urls << QUrl::fromLocalFile(QString::fromStdString(root_ / "notes.txt"));
  urls << QUrl(QStringLiteral("https://example.invalid/x.torrent"));  // not a local file: ignored
  // Three torrents are added and notes.txt is reported. The https URL is dropped without a
  // question, so exactly one question is expected.
  w.drop_urls(urls);
  EXPECT_EQ(listed().size(), 3u);
  EXPECT_EQ(rows(), 3);
  ASSERT_EQ(asker.questions().size(), 1u);
  EXPECT_EQ(asker.questions()[0].text, u"Unable to load \"notes.txt\"!\nnot bencoded");
}

TEST_F(MainWindowTest, HandOffAddsIntoTheHandedFolder) {
  const std::string a = make_torrent("a.bin", 50000, 1);
  MainWindow& w = make_window();
  // The folder passed to hand_off overrides the default download folder set up in SetUp.
  w.hand_off(test::EngineFixture::wide(a), root_.wide() + u"/handed");
  ASSERT_EQ(rows(), 1);
  const TorrentRow& r = static_cast<TorrentListModel*>(w.list().model())->rows()[0];
  EXPECT_NE(test::qs(r.save_path).toStdString().find("/handed"), std::string::npos);
}

TEST_F(MainWindowTest, ExitQuestionCancelKeepsRunningAndASecondCloseWaits) {
  settings().general.confirm_exit = 1;
  settings().general.close_to_tray = 0;
  MainWindow& w = make_window();
  w.show();
  // While the question is open another close changes nothing.
  struct Nested : Asker {
    MainWindow* w = nullptr;
    int asked = 0;
    int answer = ask::answer_cancel;
    int ask(std::u16string_view, std::u16string_view, int) override {
      ++asked;
      w->close();
      return answer;
    }
  } nested;
  nested.w = &w;
  ScopedAsker scope(nested);
  w.close();
  EXPECT_EQ(nested.asked, 1);
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(w.isVisible());
  // Once the answer is OK, a close quits exactly once, and asked reaches 2 over the whole test.
  nested.answer = ask::answer_ok;
  w.close();
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(nested.asked, 2);
}

// close_to_tray is on but no notification area exists, so close neither quits nor hides the window
// to the tray, and the toggle command brings it back un-minimized.
TEST_F(MainWindowTest, WithoutANotificationAreaClosingToTrayOnlyMinimizes) {
  settings().general.close_to_tray = 1;
  settings().general.minimize_to_tray = 0;
  MainWindow& w = make_window();
  w.show();
  w.close();
  EXPECT_EQ(quits, 0);
  EXPECT_FALSE(w.hidden_to_tray());
  EXPECT_TRUE(w.isMinimized() || w.isVisible());
  w.run_command(kCmdToggleWindow);
  EXPECT_TRUE(w.isVisible());
  EXPECT_FALSE(w.isMinimized());
}

TEST_F(MainWindowTest, StatusBarAndTimerAfterAFewTicks) {
  settings().general.dht = 0;
  settings().general.update_gui_every = 0;  // 500 ms
  MainWindow& w = make_window();
  w.start();
  // 1300 ms allows about two ticks at 500 ms; only one tick is required, to leave room for a slow
  // machine.
  QTest::qWait(1300);
  EXPECT_EQ(w.status_text(3).toStdString(), "DHT: Disabled");
  EXPECT_TRUE(w.status_text(4).startsWith(QStringLiteral("D: ")));
  EXPECT_GE(w.timer_stats().ticks, 1u);
  // The view toggles follow their settings.
  const bool before = w.statusBar()->isVisible();
  w.run_command(kCmdToggleStatus);
  EXPECT_NE(w.statusBar()->isVisible(), before);
}

}  // namespace
}  // namespace vx::ui

namespace vx::ui {
namespace {

// The keys go to child widgets, the list and the details, rather than the window, which shows the
// shortcuts reach their commands from anywhere in the window. F4's effect is checked through
// show_toolbar.
TEST_F(MainWindowTest, MenuHotkeysRunTheirCommandsFromAnywhereInTheWindow) {
  MainWindow& w = make_window();
  w.show();
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  QTest::keyClick(&w.list(), Qt::Key_O, Qt::ControlModifier);
  EXPECT_EQ(dialog_title.toStdString(), "Select a torrent to open");
  const uint8_t toolbar = settings().general.show_toolbar;
  QTest::keyClick(&w.details(), Qt::Key_F4);
  EXPECT_NE(settings().general.show_toolbar, toolbar);
}

TEST_F(MainWindowTest, APlacementPartlyOffScreenComesBackOntoIt) {
  // The placement is ten bytes with the low byte first for left, top, width and height. top -300
  // is stored as its low 16 bits, 0xD4 then 0xFE. left starts 500 pixels past the right edge, and
  // the window is expected to end flush with the right edge at top 0.
  auto& p = settings().general.mainwnd;
  const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
  const int width = std::min(600, screen.width());
  const int height = std::min(400, screen.height());
  const int left = screen.width() + 500;
  const int top = -300;
  p = {uint8_t(left & 0xFF), uint8_t(left >> 8), uint8_t(top & 0xFF), uint8_t((top >> 8) & 0xFF),
       uint8_t(width & 0xFF), uint8_t(width >> 8), uint8_t(height & 0xFF), uint8_t(height >> 8), 0, 0};
  MainWindow& w = make_window();
  EXPECT_EQ(w.geometry().width(), width);
  EXPECT_EQ(w.geometry().left(), screen.width() - width);
  EXPECT_EQ(w.geometry().top(), 0);
}

// The menus take their texts from the language table; the project has no
// web page, so no menu offers one.
TEST_F(MainWindowTest, MenusComeFromTheLanguageTableAndOfferNoWebPage) {
  // Three entries of the English table are replaced. The checks below show the window takes its
  // menu texts from the installed table when it is built, so install_texts must come before
  // make_window.
  LanguageEntries german = english_entries();
  german[279] = u"&Datei";
  german[280] = u"&Hilfe";
  german[278] = u"&Beenden";
  install_texts(german);
  MainWindow& w = make_window();
  const QList<QAction*> top = w.menuBar()->actions();
  ASSERT_GE(top.size(), 3);
  EXPECT_EQ(top.front()->text().toStdString(), "&Datei");
  EXPECT_EQ(top.back()->text().toStdString(), "&Hilfe");
  QMenu* file = top.front()->menu();
  ASSERT_NE(file, nullptr);
  EXPECT_NE(find_command_action(file, kCmdExit), nullptr);
  EXPECT_EQ(find_command_action(file, kCmdExit)->text().toStdString(), "&Beenden");
  for (QAction* a : top)
    if (a->menu()) EXPECT_EQ(find_command_action(a->menu(), kCmdWebPage), nullptr);
  // English is reinstalled so that later tests see the default texts.
  install_texts(english_entries());
}

}  // namespace
}  // namespace vx::ui
