// Set download location on a stopped torrent over a running engine: the
// torrent is checked at its new place, so a folder without its data no
// longer shows it complete, and data moved there by hand is found.
#include <QApplication>
#include <QElapsedTimer>
#include <filesystem>

#include "engine/engine_services.h"
#include "engine/torrent.h"
#include "engine/torrent_ops.h"
#include "ui_test_support.h"

namespace vx::ui {
namespace {

class SetLocationTest : public test::EngineFixture {
 protected:
  // Points the torrent at `path` through the set-location question and
  // waits (bounded) for the check that follows.
  void set_location(const std::string& path) {
    client_.services().ops_hooks.choose_location = [&](const SaveLocationQuestion&) {
      return std::optional<std::u16string>(wide(path));
    };
    Torrent* t = nullptr;
    access_->locked([&] { t = client_.services().torrents[0].get(); });
    ASSERT_TRUE(ask_save_location(*t));
    QElapsedTimer clock;
    clock.start();
    bool checking = true;
    while (checking && clock.elapsed() < 30000) {
      access_->locked([&] { checking = t->has_state(kStateChecking); });
      if (checking) QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_FALSE(checking);
  }
  uint32_t pieces_had() {
    uint32_t n = 0;
    access_->locked([&] { n = client_.services().torrents[0]->pieces_had; });
    return n;
  }
  uint32_t piece_count() {
    uint32_t n = 0;
    access_->locked([&] { n = client_.services().torrents[0]->piece_count; });
    return n;
  }
};

TEST_F(SetLocationTest, ATorrentPointedAtAnotherFolderIsCheckedThere) {
  add(make_torrent("movie.bin", 600000, 11), root_ / "src");
  QElapsedTimer clock;
  clock.start();
  while (pieces_had() != piece_count() && clock.elapsed() < 30000) QApplication::processEvents(QEventLoop::AllEvents, 20);
  ASSERT_EQ(pieces_had(), piece_count());
  access_->locked([&] { stop(*client_.services().torrents[0]); });
  std::filesystem::create_directories(root_ / "elsewhere");

  set_location(root_ / "elsewhere/movie.bin");
  EXPECT_EQ(pieces_had(), 0u) << "no data there: not complete";

  // The data moved there by hand is found by the check after the next change.
  std::filesystem::rename(root_ / "src/movie.bin", root_ / "elsewhere/movie.bin");
  set_location(root_ / "src/movie.bin");
  EXPECT_EQ(pieces_had(), 0u);
  set_location(root_ / "elsewhere/movie.bin");
  EXPECT_EQ(pieces_had(), piece_count());
}

}  // namespace
}  // namespace vx::ui
