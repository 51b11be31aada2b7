// The Create New Torrent dialog: the torrent it writes for a folder and for
// a file matches `vellox --create` on the same input (info hash, trackers,
// comment, private); hashing runs while the window's event loop goes on,
// Cancel writes nothing, bad sources are refused with their texts, and
// "Start seeding" lists the new torrent complete.
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <filesystem>

#include "base/asker.h"
#include "engine/metainfo.h"
#include "engine/torrent.h"
#include "ui/maker_dialog.h"
#include "dialog_pictures.h"
#include "ui_test_support.h"

namespace vx::ui {
namespace {

// Builds on test::EngineFixture, whose root_ directory, access_ and client_ these tests use; run
// drives a dialog to the end of its hashing and load reads the written torrent back for
// comparison.
class MakerDialogTest : public test::EngineFixture {
 protected:
  // Runs the dialog to its end (bounded at 60 s); the torrent goes to `output`.
  void run(MakerDialog& d, const std::string& output) {
    // The output chooser is replaced so no save dialog opens; it ignores the suggested name and
    // always returns the fixed path, so the torrent lands where the test then loads it.
    d.set_choose_output([output](const QString&) { return QString::fromStdString(output); });
    d.create();
    // Hashing goes on while the event loop runs, so events are pumped in 50 ms slices until busy()
    // drops; the 60000 ms cap keeps a stuck run from hanging the test, and the EXPECT below then
    // fails instead.
    QElapsedTimer clock;
    clock.start();
    while (d.busy() && clock.elapsed() < 60000) QApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_FALSE(d.busy());
  }
  // On a failed read the reason in why is printed with the failed EXPECT, and a default Metainfo
  // is returned so the comparisons that follow fail instead of dereferencing an empty optional.
  Metainfo load(const std::string& path) {
    std::string why;
    std::optional<Metainfo> m = load_metainfo_file(wide(path), &why);
    EXPECT_TRUE(m) << path << ": " << why;
    return m ? std::move(*m) : Metainfo();
  }
};

TEST_F(MakerDialogTest, TheDialogsTorrentMatchesTheCommandLines) {
  const std::string folder = root_ / "album";
  std::filesystem::create_directories(folder + "/disc 2");
  test::write_data_file(folder + "/a.flac", 700000, 1);
  test::write_data_file(folder + "/disc 2/b.flac", 123457, 2);
  // A dot-named file sits in the folder too, so the dialog and the command line must treat it
  // alike for the two info hashes to match.
  test::write_data_file(folder + "/.hidden", 10, 3);
  test::write_data_file(root_ / "single.iso", 1500000, 4);
  // Each case pairs the dialog's piece-size combo index with the command-line arguments that must
  // give the same piece length; index 0 and no arguments both leave the default.
  struct Case {
    std::string source;
    int piece_choice;  // 0: default
    std::vector<std::string> cli_piece;
  };
  // The second case sets combo entry 2 against --piece-length 65536, so that entry must yield
  // 65536-byte pieces for the hashes to agree.
  const Case cases[] = {
      {folder, 0, {}},
      {folder, 2, {"--piece-length", "65536"}},
      {root_ / "single.iso", 0, {}},
  };
  // n is bumped while the theirs path is built, so in the rest of the loop body it is one past the
  // case index; n == 1 therefore takes the picture on the first case.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string mine = root_ / ("dialog" + std::to_string(n) + ".torrent");
    const std::string theirs = root_ / ("cli" + std::to_string(n++) + ".torrent");
    // The command line gets two trackers, a comment and --private; the dialog below is given the
    // same values through its widgets.
    std::vector<std::string> args = {VELLOX_PROGRAM,  "--create", c.source, "--tracker", "http://127.0.0.1:1/announce",
                                     "--tracker",     "udp://127.0.0.1:2",  "--comment", "live set", "--private",
                                     "--output",      theirs};
    args.insert(args.end(), c.cli_piece.begin(), c.cli_piece.end());
    test::ChildProcess cli(args);
    // ASSERT ends the test when the command line fails or runs past 60 s, since there would be no
    // torrent to compare against.
    ASSERT_EQ(cli.wait(std::chrono::seconds(60)), 0);

    MakerDialog d(*access_);
    d.source()->setText(QString::fromStdString(c.source));
    // The text has a blank line between the URLs and a trailing newline; the exact same text is
    // expected back in settings().general.tracker_last after the run.
    d.trackers()->setPlainText("http://127.0.0.1:1/announce\n\nudp://127.0.0.1:2\n");
    d.comment()->setText("live set");
    d.private_torrent()->setChecked(true);
    d.piece_size()->setCurrentIndex(c.piece_choice);
    // The asker has no scripted answers and is installed for this scope, so every question the
    // dialog asks is recorded; a good run must ask none.
    ScriptedAsker asker;
    ScopedAsker scope(asker);
    if (n == 1) test::picture(d, "create-torrent");
    run(d, mine);
    EXPECT_TRUE(asker.questions().empty());
    const Metainfo a = load(mine), b = load(theirs);
    // Equal info hashes show both tools encoded the same info dictionary; the tracker tiers and
    // comment are compared on their own.
    EXPECT_EQ(a.info_hash, b.info_hash);
    EXPECT_EQ(a.tracker_tiers, b.tracker_tiers);
    EXPECT_EQ(a.comment, b.comment);
    EXPECT_TRUE(a.is_private);
    EXPECT_EQ(settings().general.tracker_last, u"http://127.0.0.1:1/announce\n\nudp://127.0.0.1:2\n");
  }
}

TEST_F(MakerDialogTest, BadSourcesAreRefusedAndCancelWritesNothing) {
  test::write_data_file(root_ / "empty.bin", 0, 1);
  struct Case {
    std::string source;
    std::u16string text;
  };
  // Each bad source must stop create() at once with exactly one question: an empty field, a path
  // that doesn't exist (quoted inside the text), and a file of zero bytes.
  const Case cases[] = {
      {"", std::u16string(kMakerEmptyFieldText)},
      {root_ / "nowhere", u"The file or directory '" + wide(root_ / "nowhere") +
                              u"' cannot be found. Please enter a different filename. Note that you can't share the "
                              u"root of a drive."},
      {root_ / "empty.bin", std::u16string(kMakerZeroSizeText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    MakerDialog d(*access_);
    d.source()->setText(QString::fromStdString(c.source));
    d.trackers()->setPlainText("http://127.0.0.1:1/announce");
    ScriptedAsker asker;
    ScopedAsker scope(asker);
    d.create();
    EXPECT_FALSE(d.busy());
    ASSERT_EQ(asker.questions().size(), 1u);
    EXPECT_EQ(asker.questions()[0].text, c.text);
  }
  // No tracker: the question, and No stops.
  test::write_data_file(root_ / "big.bin", 64 << 20, 5);
  // 64 << 20 bytes is 64 MiB; this dialog is reused for both the No and the Yes runs below.
  MakerDialog d(*access_);
  d.source()->setText(QString::fromStdString(root_ / "big.bin"));
  d.trackers()->setPlainText("");
  {
    // Answering No to the no-tracker question must leave create() without starting a run.
    ScriptedAsker asker({ask::answer_no});
    ScopedAsker scope(asker);
    d.create();
    EXPECT_FALSE(d.busy());
    ASSERT_EQ(asker.questions().size(), 1u);
    EXPECT_EQ(asker.questions()[0].text, kMakerNoTrackerText);
  }
  // Yes goes on; Cancel at once stops the run and nothing is offered to save.
  ScriptedAsker asker({ask::answer_yes});
  // This asker answers Yes to the same question, so the second create() starts hashing on the
  // dialog the No left idle.
  ScopedAsker scope(asker);
  bool offered = false;
  // offered records whether the dialog ever reaches the point of asking for an output path; a
  // cancelled run must not.
  d.set_choose_output([&](const QString&) {
    offered = true;
    return QString::fromStdString(root_ / "big.torrent");
  });
  d.create();
  ASSERT_TRUE(d.busy());
  // While busy the close button reads &Cancel and the source field is disabled, so
  // close_or_cancel() stops the run instead of closing.
  EXPECT_EQ(d.close_button()->text(), "&Cancel");
  EXPECT_FALSE(d.source()->isEnabled());
  d.close_or_cancel();
  // Cancelling may take effect only once the hashing notices it, so events are pumped until busy()
  // drops, capped at 60 s.
  QElapsedTimer clock;
  clock.start();
  while (d.busy() && clock.elapsed() < 60000) QApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_FALSE(d.busy());
  EXPECT_FALSE(offered);
  // No file exists at the path the chooser would have given, and the button text returns to
  // &Close.
  EXPECT_FALSE(std::filesystem::exists(root_ / "big.torrent"));
  EXPECT_EQ(d.close_button()->text(), "&Close");
}

// With Start seeding checked, the new torrent must be added to the client with its source file as
// the data, so every piece is already had.
TEST_F(MakerDialogTest, StartSeedingListsTheNewTorrentComplete) {
  test::write_data_file(root_ / "share.bin", 300000, 9);
  MakerDialog d(*access_);
  d.source()->setText(QString::fromStdString(root_ / "share.bin"));
  d.trackers()->setPlainText("http://127.0.0.1:1/announce");
  d.start_seeding()->setChecked(true);
  // The torrent is written to its own out directory, apart from the data file share.bin.
  std::filesystem::create_directories(root_ / "out");
  ScriptedAsker asker;
  ScopedAsker scope(asker);
  run(d, root_ / "out/share.torrent");
  EXPECT_TRUE(asker.questions().empty());
  // The client's torrent list is read under access_->locked; exactly one torrent must exist and
  // pieces_had must equal piece_count.
  access_->locked([&] {
    ASSERT_EQ(client_.services().torrents.size(), 1u);
    const Torrent& t = *client_.services().torrents[0];
    EXPECT_EQ(t.pieces_had, t.piece_count);
  });
}

}  // namespace
}  // namespace vx::ui

#include "ui/about_dialog.h"

namespace vx::ui {
namespace {

// Every third pixel of a 400 x 200 area is sampled; each value must lie in 0..255, and a low under
// 16 with a high over 240 shows the samples reach near both ends of the range.
TEST(AboutDialog, ThePatternWrapsIntoBytesAndTheBoxDraws) {
  // sin terms sum to at most 4: values cover the whole byte range, wrapped.
  int low = 255, high = 0;
  for (int y = 0; y < 200; y += 3)
    for (int x = 0; x < 400; x += 3) {
      const int v = about_pattern_value(x, y, 400, 200);
      ASSERT_GE(v, 0);
      ASSERT_LE(v, 255);
      low = std::min(low, v);
      high = std::max(high, v);
    }
  EXPECT_LT(low, 16);
  EXPECT_GT(high, 240);
  // qt_app() is called only here, before the widget is built, since the pattern checks above use
  // no Qt objects.
  test::qt_app();
  QString opened;
  // The dialog takes a callback for opening links; capturing the URL lets the Webpage button's
  // click be checked without starting a browser.
  AboutDialog about([&](const QString& url) { opened = url; });
  test::picture(about, "about");
  for (QPushButton* b : about.findChildren<QPushButton*>())
    if (b->text() == "Webpage") b->click();
  EXPECT_TRUE(opened.startsWith("https://"));
}

}  // namespace
}  // namespace vx::ui
