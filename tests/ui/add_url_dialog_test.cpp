// Add Torrent from URL through the main window's command, against real
// HTTP servers on loopback: python's http.server hands out a .torrent that
// is added and downloads; a 404, a body that is no torrent, a body over the
// HTTP client's cap, a redirect loop and a dead host each end with their
// error text, no torrent added and no temporary file left.
#include <QAction>
#include <QDir>
#include <QLineEdit>
#include <QTimer>
#include <filesystem>

#include "base/asker.h"
#include "engine/torrent.h"
#include "support/loopback.h"
#include "support/server_process.h"
#include "ui/add_url_dialog.h"
#include "ui/main_window.h"
#include "dialog_pictures.h"
#include "ui_test_support.h"

namespace vx::ui {
namespace {

// Each test gets a download folder, a served www folder, its own TMPDIR and two server processes
// on free loopback ports. It also gets a main window whose notification area is reported as
// unavailable.
class AddUrlTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (HasFatalFailure()) return;
    settings().general.dir_active_download_flag = 1;
    settings().general.dir_active_download = root_.wide() + u"/dl";
    std::filesystem::create_directories(root_ / "dl");
    std::filesystem::create_directories(root_ / "www");
    // Downloads go to a temporary folder of this test's own, so what is
    // left there is this test's alone.
    std::filesystem::create_directories(root_ / "tmp");
    // TMPDIR is saved before it is replaced, so TearDown can restore it, or unset it if it was
    // absent. temp_folders() relies on QDir::tempPath() following this variable.
    if (const char* old = getenv("TMPDIR")) saved_tmpdir = old;
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    files_port = test::free_loopback_port();
    // Serves root_/www over HTTP. A failed start, including a port that does not accept within the
    // bounded wait, aborts the setup.
    ASSERT_TRUE(files.start({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
                             root_ / "www", std::to_string(files_port)},
                            root_ / "files.log", files_port));
    replies_port = test::free_loopback_port();
    // A second server script from the source tree answers the error routes the failure cases use:
    // /missing, /loop and /big.
    ASSERT_TRUE(replies.start({"/usr/bin/python3", std::string(VELLOX_SOURCE_DIR) + "/tests/web/http_test_server.py",
                               std::to_string(replies_port)},
                              root_ / "replies.log", replies_port));
    MainWindowServices s;
    s.tray_available = [] { return false; };
    s.open_url = [](const QString&) {};
    s.quit = [] {};
    window = std::make_unique<MainWindow>(*access_, s);
  }
  void TearDown() override {
    // The window goes first, before TMPDIR is restored, the servers are stopped and the engine
    // fixture is torn down.
    window.reset();
    if (saved_tmpdir) setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    else unsetenv("TMPDIR");
    files.stop();
    replies.stop();
    EngineFixture::TearDown();
  }
  // Runs File > Add Torrent from URL with `url` typed in and OK pressed;
  // gives up (Cancel twice) after 30 s.
  void add_from_url(const std::string& url) {
    // The zero-delay timer fires once run_command's modal dialog is running its event loop, so the
    // dialog is the active modal widget. The lambda holds url by reference, which is valid only
    // while add_from_url is still inside run_command.
    QTimer::singleShot(0, [&] {
      auto* d = dynamic_cast<AddUrlDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(d, nullptr);
      dialog_seen = d;
      d->url_field()->setText(QString::fromStdString(url));
      // Only the success case's URL contains "fromweb", so only that dialog is captured as a
      // picture.
      if (url.find("fromweb") != std::string::npos) test::picture(*d, "add-url");
      d->confirm();
      // An error leaves the dialog open for another try: close it then.
      auto* poll = new QTimer(d);
      // Every 50 ms: once no fetch is running and the dialog is still shown, an error has been
      // reported, so reject() closes the dialog and lets run_command return.
      QObject::connect(poll, &QTimer::timeout, d, [d] {
        if (!d->downloading() && d->isVisible()) d->reject();
      });
      // Both timers have d as parent or context, so they are discarded with the dialog and cannot
      // fire into a later case.
      poll->start(50);
      QTimer::singleShot(30000, d, [d] {
        d->reject();
        d->reject();
      });
    });
    window->run_command(kCmdAddUrl);
  }
  size_t listed() {
    size_t n = 0;
    // The torrent list is read under the engine's lock.
    access_->locked([&] { n = client_.services().torrents.size(); });
    return n;
  }
  size_t temp_folders() {
    // Checks that the TMPDIR override took effect before counting folders named vxt-* in it.
    EXPECT_EQ(QDir::tempPath().toStdString(), root_ / "tmp");
    return size_t(QDir(QDir::tempPath()).entryList({QStringLiteral("vxt-*")}, QDir::Dirs).size());
  }

  test::ServerProcess files, replies;
  uint16_t files_port = 0, replies_port = 0;
  std::optional<std::string> saved_tmpdir;
  std::unique_ptr<MainWindow> window;
  AddUrlDialog* dialog_seen = nullptr;
};

TEST_F(AddUrlTest, ATorrentFromAnHttpServerIsAddedUnderItsOwnNameAndTheTemporaryCopyGoes) {
  const std::string torrent = make_torrent("album.bin", 300000, 7);
  // The file is served as fromweb.torrent, so the kept path's name comes from the URL, not from
  // the name make_torrent gave it.
  std::filesystem::copy_file(torrent, root_ / "www/fromweb.torrent");
  ScriptedAsker asker;
  ScopedAsker scope(asker);
  add_from_url("http://127.0.0.1:" + std::to_string(files_port) + "/fromweb.torrent");
  // The question text is streamed only when a question exists, to avoid indexing an empty list.
  EXPECT_TRUE(asker.questions().empty()) << test::qs(asker.questions().empty() ? u"" : asker.questions()[0].text).toStdString();
  ASSERT_EQ(listed(), 1u);
  std::u16string kept;
  access_->locked([&] { kept = client_.services().torrents[0]->torrent_path; });
  EXPECT_TRUE(test::qs(kept).endsWith("/fromweb.torrent")) << test::qs(kept).toStdString();
  EXPECT_TRUE(std::filesystem::exists(test::qs(kept).toStdString()));
  EXPECT_EQ(temp_folders(), 0u);
}

TEST_F(AddUrlTest, EveryFailedFetchShowsItsErrorAndAddsNothing) {
  std::filesystem::create_directories(root_ / "www");
  test::write_text_file(root_ / "www/page.torrent", "<html>not a torrent</html>");
  const std::string replies_url = "http://127.0.0.1:" + std::to_string(replies_port);
  struct Case {
    std::string url;
    std::u16string text;  // exact; empty: any "Error '...' while downloading URL."
  };
  // The /big size is one byte over kHttpMaxBody. Nothing listens on the fresh free port, so that
  // error's wording varies and only its frame is checked. page.torrent downloads fine but fails to
  // load, which gives a load error rather than a download error.
  const Case cases[] = {
      {replies_url + "/missing", u"Error 'HTTP Error 404' while downloading URL."},
      {replies_url + "/loop", u"Error 'Too many redirects' while downloading URL."},
      {replies_url + "/big?n=" + std::to_string(kHttpMaxBody + 1), u"Error 'reply too large' while downloading URL."},
      {"http://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/gone.torrent", u""},
      {"http://127.0.0.1:" + std::to_string(files_port) + "/page.torrent", u"Unable to load \"page.torrent\"!\nnot bencoded"},
  };
  // Each case uses a fresh asker and must raise exactly one question, add nothing and leave no
  // temporary folder.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ScriptedAsker asker;
    ScopedAsker scope(asker);
    add_from_url(c.url);
    ASSERT_EQ(asker.questions().size(), 1u);
    const std::u16string text = asker.questions()[0].text;
    if (c.text.empty()) {
      EXPECT_TRUE(test::qs(text).startsWith("Error '")) << test::qs(text).toStdString();
      EXPECT_TRUE(test::qs(text).endsWith("' while downloading URL.")) << test::qs(text).toStdString();
    } else {
      EXPECT_EQ(text, c.text);
    }
    EXPECT_EQ(listed(), 0u);
    EXPECT_EQ(temp_folders(), 0u);
  }
}

TEST_F(AddUrlTest, ALocalPathIsTakenAsItIsAndAMissingOneIsRefused) {
  const std::string torrent = make_torrent("local.bin", 50000, 3);
  struct Case {
    std::string text;
    std::u16string question;  // empty: added without a question
  };
  // An empty entry and a missing path are both refused with the path quoted. An existing local
  // path is added directly and is still there afterwards.
  const Case cases[] = {
      {"", u"Unable to find ''."},
      {root_ / "nothing.torrent", u"Unable to find '" + wide(root_ / "nothing.torrent") + u"'."},
      {torrent, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ScriptedAsker asker;
    ScopedAsker scope(asker);
    add_from_url(c.text);
    if (c.question.empty()) {
      EXPECT_TRUE(asker.questions().empty());
      EXPECT_EQ(listed(), 1u);
      EXPECT_TRUE(std::filesystem::exists(torrent)) << "a local file is never deleted";
    } else {
      ASSERT_EQ(asker.questions().size(), 1u);
      EXPECT_EQ(asker.questions()[0].text, c.question);
    }
  }
}

// The query is dropped and ".torrent" is appended when missing. An empty segment, an encoded slash
// or ".." falls back to download.torrent.
TEST(UrlFileName, TakesThePlainLastSegment) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"http://h/a/b/ubuntu.iso.torrent?x=1", u"ubuntu.iso.torrent"},
      {u"http://h/get/12345", u"12345.torrent"},
      {u"http://h/", u"download.torrent"},
      {u"http://h", u"download.torrent"},
      {u"http://h/a%2Fb.torrent", u"download.torrent"},
      {u"http://h/..", u"download.torrent"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(url_file_name(url), name) << test::qs(url).toStdString();
}

}  // namespace
}  // namespace vx::ui
