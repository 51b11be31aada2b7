// Where the headless client puts a torrent's data: hostile names from the
// .torrent never lead out of the chosen folder (single-file and multi-file,
// with and without --directory), --directory follows the folder-chosen
// rule, and a hand-off's folder is the torrent's own folder as it stands.
// Files are really written, then the whole test folder is looked over.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/client_engine.h"
#include "app/headless.h"
#include "config/settings_folder.h"
#include "app_test_support.h"
#include "engine/apply_settings.h"
#include "config/settings.h"
#include "engine/torrent.h"
#include "engine/torrent_ops.h"
#include "platform/utf.h"
#include "support/settings_sandbox.h"
#include "storage/disk_job.h"
#include "torrent_files.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

std::u16string wide(const std::string& s) { return os::utf8_to_utf16(s); }
std::string narrow(const std::u16string& s) { return os::utf16_to_utf8(s); }

class SaveLocation : public ::testing::Test {
 protected:

  // How a torrent is added, as the headless client does it.
  enum class Given { nothing, directory, hand_off };

  // Adds each torrent to a fresh client, writes the first bytes of every
  // file and stops; returns the torrents' on-disk file paths.
  std::vector<std::string> add_and_write(const std::vector<std::string>& torrents, Given given,
                                         const std::string& folder) {
    ClientEngine client;
    ClientOptions options;
    options.port = 0;
    std::string why;
    EXPECT_TRUE(client.start(options, why)) << why;
    client.services().ops_hooks.choose_location = [&](const SaveLocationQuestion& q) {
      return unattended_save_location(q, wide(folder));
    };
    std::vector<std::string> paths;
    for (const std::string& file : torrents) {
      Torrent* t = nullptr;
      {
        if (given == Given::nothing)
          t = add_torrent(client.services(), wide(file), kAddSilent);
        else
          t = add_torrent(client.services(), wide(file), kAddSilent | (given == Given::directory ? kAddChosenFolder : 0), wide(folder));
      }
      EXPECT_NE(t, nullptr) << file;
      if (!t) continue;
      client.with([&] {
        for (size_t i = 0; i < t->storage->file_count(); ++i) {
          const TorrentFile& f = t->storage->files()[i];
          paths.push_back(narrow(t->storage->file_path(i)));
          auto job = new_disk_job(DiskJobKind::write, t->storage.get(), nullptr, nullptr);
          job->offset = f.offset;
          job->length = uint32_t(std::min<uint64_t>(f.size, 1000));
          job->buffer = make_disk_block(std::vector<uint8_t>(job->length, 0x33));
          client.engine().disk().queue_disk_job(std::move(job));
        }
        return 0;
      });
    }
    client.shutdown();
    return paths;
  }

  // Every regular file below the test folder, relative to it.
  std::set<std::string> files_below_root() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_.path()))
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), root_.path()).generic_string());
    return out;
  }

  test::TempFolder root_;
  test::SettingsSandbox sandbox_{root_ / "cfg"};

 private:
};

TEST_F(SaveLocation, HostileNamesStayInTheChosenFolder) {
  struct Name {
    std::string raw;
    std::string on_disk;
  };
  const std::vector<Name> names = {
      {"../x", ".._x"},        {"a/../../x", "a_.._.._x"}, {"/etc/x", "_etc_x"},
      {"..", "_"},             {".", "_"},                 {"", "_"},
      {"ctl\x01\x1b[2J", "ctl__[2J"}, {"a\\..\\..\\x", "a_.._.._x"},
  };
  test::write_data_file(root_ / "src/one.bin", 5000, 1);
  test::write_data_file(root_ / "src/set/f.bin", 3000, 2);
  test::write_data_file(root_ / "src/set/sub/g.bin", 2000, 3);
  int n = 0;
  for (const Name& name : names) {
    for (Given given : {Given::nothing, Given::directory}) {
      SCOPED_TRACE("name '" + name.raw + (given == Given::directory ? "' with --directory" : "' without"));
      // The working folder sits two levels down, so that a name climbing
      // out of it would still land inside the test folder.
      // One folder per torrent: the single file and the multi-file
      // torrent's folder have the same on-disk name.
      const std::string box = root_ / ("a/b/box" + std::to_string(n++));
      const std::string other_box = root_ / ("a/b/box" + std::to_string(n++));
      fs::create_directories(box);
      fs::create_directories(other_box);
      const std::string single = root_ / ("t/single" + std::to_string(n) + ".torrent");
      const std::string multi = root_ / ("t/multi" + std::to_string(n) + ".torrent");
      fs::create_directories(root_ / "t");
      test::make_torrent_file(root_ / "src/one.bin", single, 32768, "", name.raw);
      test::make_torrent_file(root_ / "src/set", multi, 32768, "", name.raw);

      std::vector<std::string> paths = add_and_write({single}, given, box);
      for (const std::string& p : add_and_write({multi}, given, other_box)) paths.push_back(p);
      const std::vector<std::string> expected = {box + "/" + name.on_disk, other_box + "/" + name.on_disk + "/f.bin",
                                                 other_box + "/" + name.on_disk + "/sub/g.bin"};
      EXPECT_EQ(paths, expected);
      for (const std::string& p : expected) EXPECT_TRUE(fs::is_regular_file(p)) << p;
    }
  }
  // Nothing was written anywhere but in the boxes (and the kept copies).
  for (const std::string& f : files_below_root()) {
    const bool allowed = f.starts_with("src/") || f.starts_with("t/") || f.starts_with("cfg/") ||
                         f.starts_with("a/b/box");
    EXPECT_TRUE(allowed) << f;
  }
  EXPECT_FALSE(fs::exists("/etc/x"));
}

TEST_F(SaveLocation, DirectoryIsTheFolderDownloadsGoIn) {
  test::write_data_file(root_ / "src/pay/f.bin", 3000, 4);
  test::write_data_file(root_ / "src/pay/g.bin", 2000, 5);
  test::make_torrent_file(root_ / "src/pay", root_ / "pay.torrent");
  test::write_data_file(root_ / "src/solo.bin", 4000, 6);
  test::make_torrent_file(root_ / "src/solo.bin", root_ / "solo.torrent");
  // The data already sits straight in this folder.
  test::write_data_file(root_ / "holds/f.bin", 3000, 4);
  test::write_data_file(root_ / "holds/g.bin", 2000, 5);
  struct Case {
    const char* what;
    Given given;
    std::string folder;
    std::vector<std::string> files;
  };
  const std::vector<Case> cases = {
      {"a folder of downloads gets the torrent's own folder", Given::directory, root_ / "dl",
       {root_ / "dl/pay/f.bin", root_ / "dl/pay/g.bin", root_ / "dl/solo.bin"}},
      {"a folder already named after the torrent is kept", Given::directory, root_ / "x/pay",
       {root_ / "x/pay/f.bin", root_ / "x/pay/g.bin", root_ / "x/pay/solo.bin"}},
      {"a folder that holds the data is kept", Given::directory, root_ / "holds",
       {root_ / "holds/f.bin", root_ / "holds/g.bin", root_ / "holds/solo.bin"}},
      {"without one, the working folder is the folder of downloads", Given::nothing, root_ / "work",
       {root_ / "work/pay/f.bin", root_ / "work/pay/g.bin", root_ / "work/solo.bin"}},
      {"a hand-off's folder is the torrent's own folder", Given::hand_off, root_ / "own",
       {root_ / "own/f.bin", root_ / "own/g.bin", root_ / "own/solo.bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(add_and_write({root_ / "pay.torrent", root_ / "solo.torrent"}, c.given, c.folder), c.files);
  }
}

TEST_F(SaveLocation, HandOffCarriesWhatDirectoryMeansForEachTorrent) {
  test::write_data_file(root_ / "src/pay/f.bin", 3000, 4);
  test::write_data_file(root_ / "src/pay/g.bin", 2000, 5);
  test::make_torrent_file(root_ / "src/pay", root_ / "pay.torrent");
  test::write_data_file(root_ / "src/solo.bin", 4000, 6);
  test::make_torrent_file(root_ / "src/solo.bin", root_ / "solo.torrent");
  EXPECT_EQ(hand_off_directory(wide(root_ / "pay.torrent"), u"/dl"), u"/dl/pay");
  EXPECT_EQ(hand_off_directory(wide(root_ / "pay.torrent"), u"/dl/pay"), u"/dl/pay");
  EXPECT_EQ(hand_off_directory(wide(root_ / "solo.torrent"), u"/dl"), u"/dl");
  // Nothing to read: the folder as it was given.
  EXPECT_EQ(hand_off_directory(wide(root_ / "missing.torrent"), u"/dl"), u"/dl");
}

}  // namespace
}  // namespace vx
