/*
 * Tests what a completed torrent's run_completion_actions does with the configured folders. Data
 * can be moved by a disk move job into the completed folder, under an optional label, and only
 * when it sits in the default folder if one is set; the .torrent file is moved into the kept
 * folder under the torrent's name. The return value tells whether anything was done, and each done
 * action is expected to ask for one resume save, counted through the save_resume hook. Labels and
 * names are expected to come out with their slashes replaced, so they cannot climb out of the
 * target folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/apply_settings.h"
#include "engine/torrent_test_fixture.h"
#include "platform/error_codes.h"

namespace vx {
namespace {

using test::FakeDisk;

class TorrentCompletion : public test::TorrentTest {
 protected:
  void SetUp() override {
    TorrentTest::SetUp();
    // Counts resume saves so each test can check that the actions ask for exactly one, or none.
    engine.torrent_hooks.save_resume = [this] { ++saves; };
  }
  // A two-file torrent with a subfolder, its data written under dir/set.
  std::unique_ptr<Torrent> complete_multi() {
    auto t = make_torrent({{"a", 40000}, {"sub/b", 30000}}, 32768);
    test::write_content(*t, dir / "set");
    return t;
  }
  int saves = 0;
};

TEST_F(TorrentCompletion, NothingConfiguredOnlyMarksTheActionsDone) {
  auto t = complete_multi();
  FakeDisk disk(engine);
  // With no folders set, the actions are only marked done: no disk job and no save.
  EXPECT_FALSE(t->run_completion_actions(EngineFolders{}, true));
  EXPECT_TRUE(t->flags2 & kFlag2CompletionDone);
  EXPECT_EQ(disk.queued(), 0u);
  EXPECT_EQ(saves, 0);
}

TEST_F(TorrentCompletion, DataMovesIntoTheCompletedFolderUnderLabelAndName) {
  struct Case {
    const char* what;
    bool add_label;
    std::optional<std::u16string> label;
    std::string relative;  // target below "done"
  };
  const Case cases[] = {
      {"plain", false, u"music", "set"},
      {"with label", true, u"music", "music/set"},
      {"no label set", true, std::nullopt, "set"},
      // A label from outside cannot climb out of the folder.
      {"hostile label", true, u"../up", ".._up/set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir / "done");
    std::filesystem::create_directories(dir / "done");
    auto t = complete_multi();
    t->label = c.label;
    FakeDisk disk(engine);
    saves = 0;
    EngineFolders folders;
    folders.completed_download = dir.wide() + u"/done";
    EXPECT_TRUE(t->run_completion_actions(folders, c.add_label));
    ASSERT_EQ(disk.queued(DiskJobKind::move), 1u);
    // The move target is computed before the job runs and includes the label level.
    EXPECT_EQ(disk.jobs()[0]->new_base_path, test::wide(dir / ("done/" + c.relative)));
    EXPECT_EQ(saves, 1);
    disk.run_all();
    EXPECT_TRUE(std::filesystem::exists(dir / ("done/" + c.relative + "/sub/b")));
    EXPECT_FALSE(std::filesystem::exists(dir / "set/a"));
    // After the move the storage points at the new base path.
    EXPECT_EQ(t->storage->base_path(), test::wide(dir / ("done/" + c.relative)));
  }
}

TEST_F(TorrentCompletion, SingleFileMovesWithoutAFolderOfItsOwn) {
  auto t = make_torrent({{"solo.bin", 50000}}, 32768);
  test::write_content(*t, dir.path());
  std::filesystem::create_directories(dir / "done");
  FakeDisk disk(engine);
  EngineFolders folders;
  folders.completed_download = dir.wide() + u"/done";
  t->run_completion_actions(folders, false);
  ASSERT_EQ(disk.queued(DiskJobKind::move), 1u);
  // A single-file torrent's base path is the folder itself, not a folder named after the file.
  EXPECT_EQ(disk.jobs()[0]->new_base_path, dir.wide() + u"/done");
  disk.run_all();
  EXPECT_TRUE(std::filesystem::exists(dir / "done/solo.bin"));
}

TEST_F(TorrentCompletion, OnlyDataFromTheDefaultFolderMovesWhenSoConfigured) {
  struct Case {
    std::u16string save;
    std::u16string default_folder;
    bool moves;
  };
  const Case cases[] = {
      {u"/dl/x/set", u"/dl", true},
      {u"/dl/set", u"/dl/", true},
      {u"/dl", u"/dl", true},
      {u"/dlx/set", u"/dl", false},  // a longer name is another folder
      {u"/d/set", u"/d", false},     // too short to mean anything
      {u"/other/set", u"/dl", false},
      {u"/DL/set", u"/dl", false},   // exact comparison on Linux
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.save.begin(), c.save.end()) + " in " +
                 std::string(c.default_folder.begin(), c.default_folder.end()));
    Torrent t;
    t.set_services(engine);
    ASSERT_TRUE(t.load_metainfo(test::make_metainfo({{"a", 40000}, {"b", 1}}, 32768, "set", false)));
    t.storage->set_base_path(c.save);
    FakeDisk disk(engine);
    EngineFolders folders;
    folders.completed_download = u"/done";
    folders.default_save = c.default_folder;
    // Only the data's location is tested; the completed folder is never created, and the job is
    // never run.
    EXPECT_EQ(t.run_completion_actions(folders, false), c.moves);
    EXPECT_EQ(disk.queued(DiskJobKind::move), c.moves ? 1u : 0u);
  }
}

TEST_F(TorrentCompletion, FailedMoveIsLogged) {
  auto t = complete_multi();
  FakeDisk disk(engine);
  EngineFolders folders;
  folders.completed_download = dir.wide() + u"/done";
  t->run_completion_actions(folders, false);
  // The queued move fails, and the data stays where it was.
  disk.fail_next(DiskJobKind::move, err::access_denied);
  disk.run_all();
  EXPECT_TRUE(test::log_contains("set: Unable to move: "));
  EXPECT_TRUE(std::filesystem::exists(dir / "set/a"));
}

TEST_F(TorrentCompletion, TorrentFileMovesUnderTheTorrentsName) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // A name with "../" has its slash replaced, so the file stays inside the kept folder.
  for (const Case c : {Case{"set", "set.torrent"}, Case{"../x", ".._x.torrent"}}) {
    SCOPED_TRACE(c.name);
    Torrent t;
    t.set_services(engine);
    Metainfo m = test::make_metainfo({{"a", 40000}, {"b", 1}}, 32768, c.name, false);
    m.torrent_path = dir.wide() + u"/orig.torrent";
    ASSERT_TRUE(t.load_metainfo(m));
    { std::ofstream(dir / "orig.torrent") << "d4:infodee"; }
    std::filesystem::create_directories(dir / "kept");
    FakeDisk disk(engine);
    saves = 0;
    EngineFolders folders;
    folders.completed_torrents = dir.wide() + u"/kept";
    EXPECT_TRUE(t.run_completion_actions(folders, false));
    EXPECT_EQ(t.torrent_path, test::wide(dir / (std::string("kept/") + c.expected)));
    EXPECT_TRUE(std::filesystem::exists(dir / (std::string("kept/") + c.expected)));
    EXPECT_FALSE(std::filesystem::exists(dir / "orig.torrent"));
    // The .torrent file moves at once, without a disk job.
    EXPECT_EQ(disk.queued(), 0u);
    EXPECT_EQ(saves, 1);
  }
}

TEST_F(TorrentCompletion, TorrentFileThatCannotMoveKeepsItsPath) {
  Torrent t;
  t.set_services(engine);
  Metainfo m = test::make_metainfo({{"a", 40000}, {"b", 1}}, 32768, "set", false);
  m.torrent_path = dir.wide() + u"/missing.torrent";
  ASSERT_TRUE(t.load_metainfo(m));
  EngineFolders folders;
  folders.completed_torrents = dir.wide();
  t.run_completion_actions(folders, false);
  // The source does not exist, so the move fails and the stored path stays as it was.
  EXPECT_EQ(t.torrent_path, dir.wide() + u"/missing.torrent");
}

}  // namespace
}  // namespace vx
