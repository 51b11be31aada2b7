// What the program keeps in its settings folder, run as real processes:
// damaged files set aside and told, private modes under any umask, what a
// restart makes of deleted data and of a failed torrent, and a torrent that
// lists one file twice.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "support/torrent_builder.h"
#include "torrent_files.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::error_output;
using test::TempFolder;
using test::wait_for_line;

// Wait limit for a process to print its first expected line, and for every process exit in this
// file.
constexpr auto kStartLimit = 30s;
// Used only for the leecher's whole download of the duplicate-name torrent.
constexpr auto kTransferLimit = 120s;

// The path comes in as a macro; returning a std::string lets it sit first in an argument vector.
std::string program() { return VELLOX_PROGRAM; }

// Parent folders are created first, so callers may name files in folders that do not exist yet;
// the bytes go out unchanged in binary mode.
void write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Keeps the permission bits together with setuid, setgid and sticky, so an extra bit also fails an
// exact 0700 or 0600 check; a path that cannot be stat'ed reads as 0 and fails such checks.
unsigned mode_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The fields of `--control list`'s line for `name` (empty when not listed).
std::vector<std::string> listed_row(const std::string& settings, const std::string& name) {
  // The control process only reads the settings folder given, so it must be the same folder the
  // running headless process uses.
  ChildProcess p({program(), "--control", "--settings", settings, "list"});
  std::vector<std::string> row;
  // Lines are read until read_line yields none within 10 seconds; only lines whose last field is
  // exactly `name` are split.
  while (std::optional<std::string> line = p.read_line(10s)) {
    if (!line->ends_with("|" + name)) continue;
    // Splits on '|' with the last field running to the end of the line, e.g. "1|h|x.bin" gives
    // {"1", "h", "x.bin"}; should two lines match, their fields all go into the same vector.
    for (size_t start = 0;;) {
      const size_t bar = line->find('|', start);
      row.push_back(line->substr(start, bar == std::string::npos ? std::string::npos : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  }
  // Waits for the control process to end; its exit code is not checked.
  p.wait(kStartLimit);
  return row;
}

// Each test gets a fresh TempFolder with a 300000-byte data/x.bin and x.torrent over it; at the
// default 32768-byte pieces that is 10 pieces, the last one short.
class StoredFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_data_file(root_ / "data/x.bin", 300000, 3);
    test::make_torrent_file(root_ / "data/x.bin", root_ / "x.torrent");
  }
  std::vector<std::string> headless(std::vector<std::string> more) const {
    // Port 0 and a settings folder under root_ keep parallel runs from clashing; extra arguments
    // are appended after these.
    std::vector<std::string> args = {program(), "--headless", "--settings", cfg(), "--port", "0", "--plain"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  std::string cfg() const { return root_ / "cfg"; }
  // Seeds x.torrent from data/ until it is complete, then stops it and ends.
  void seed_then_stop() {
    // Order matters: wait for the data check to report complete, look up the handle with
    // `--control list` while this process still runs, stop the torrent through the control
    // command, then end the process with SIGTERM so the stopped state is saved.
    ChildProcess v(headless({"--directory", root_ / "data", root_ / "x.torrent"}));
    ASSERT_TRUE(wait_for_line(v, "x.bin: complete", kStartLimit)) << error_output(v);
    const std::vector<std::string> row = listed_row(cfg(), "x.bin");
    ASSERT_FALSE(row.empty());
    // row[0] is the first field of the listed line, the handle.
    ChildProcess stop({program(), "--control", "--settings", cfg(), "stop", row[0]});
    ASSERT_EQ(stop.wait(kStartLimit), 0);
    v.signal(SIGTERM);
    ASSERT_EQ(v.wait(kStartLimit), 0);
  }
  TempFolder root_;
};

TEST_F(StoredFiles, GarbageInBothResumeCopiesAndInSettingsIsKeptAsBadAndTold) {
  fs::create_directories(cfg());
  // "d7:garbage" is a bencoded dictionary cut off after its first key, "i1" an integer without its
  // closing 'e', and the middle entry is not bencoding at all.
  const std::vector<std::pair<std::string, std::string>> garbage = {
      {"resume.dat", "d7:garbage"}, {"resume.dat.old", "not bencoded at all"}, {"settings.dat", "i1"}};
  for (const auto& [name, bytes] : garbage) write_file(cfg() + "/" + name, bytes);

  // The data is already there, so the check finds it complete and --exit-when-done ends the run
  // with 0.
  ChildProcess v(headless({"--exit-when-done", "--directory", root_ / "data", root_ / "x.torrent"}));
  EXPECT_EQ(v.wait(kStartLimit), 0);
  const std::string said = error_output(v);
  for (const auto& [name, bytes] : garbage) {
    SCOPED_TRACE(name);
    const std::string path = cfg() + "/" + name;
    // The exact message is expected once per damaged file, and the .bad copy must hold the
    // original bytes unchanged.
    EXPECT_NE(said.find("vellox: The file '" + path + "' was damaged and could not be read. It has been kept as '" +
                        path + ".bad'."),
              std::string::npos)
        << said;
    EXPECT_EQ(test::file_bytes(path + ".bad"), bytes);
  }
  // The run's own saves went beside them.
  EXPECT_NE(test::file_bytes(cfg() + "/resume.dat").find("x.torrent"), std::string::npos);
  EXPECT_TRUE(fs::exists(cfg() + "/settings.dat"));
}

TEST_F(StoredFiles, EverythingInTheSettingsFolderIsPrivateUnderUmaskZero) {
  // The child inherits the umask when it is created, so the mask is zero only for that start and
  // is restored at once for the test process.
  const mode_t old_mask = ::umask(0);
  ChildProcess v(headless({"--dht-node", "none", "--directory", root_ / "data", root_ / "x.torrent"}));
  ::umask(old_mask);
  ASSERT_TRUE(wait_for_line(v, "x.bin: complete", kStartLimit)) << error_output(v);
  v.signal(SIGTERM);
  ASSERT_EQ(v.wait(kStartLimit), 0);
  // Exact modes are expected even though the umask removes nothing, so the program must set them
  // itself.
  EXPECT_EQ(mode_of(cfg()), 0700u);
  EXPECT_EQ(mode_of(cfg() + "/run"), 0700u);
  for (const char* name : {"settings.dat", "resume.dat", "dht.dat", "x.torrent"}) {
    EXPECT_TRUE(fs::exists(cfg() + "/" + name)) << name;
    EXPECT_EQ(mode_of(cfg() + "/" + name), 0600u) << name;
  }
}

TEST_F(StoredFiles, ACompleteTorrentWhoseDataWentShortIsNoLongerCompleteAfterARestart) {
  struct Case {
    const char* what;
    bool remove;  // else cut to a third
  } cases[] = {{"deleted", true}, {"cut short", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty settings folder and a whole data file, so the first case's
    // damage does not reach the second.
    fs::remove_all(cfg());
    test::write_data_file(root_ / "data/x.bin", 300000, 3);
    seed_then_stop();
    if (c.remove)
      fs::remove(root_ / "data/x.bin");
    else
      fs::resize_file(root_ / "data/x.bin", 100000);

    // No directory and no torrent are given, so the only torrent comes from resume.dat.
    ChildProcess v(headless({}));
    std::string seen;
    // The lines read while waiting are kept in `seen`; it must not show the torrent as complete.
    ASSERT_TRUE(wait_for_line(v, "Continued x.bin", kStartLimit, &seen)) << seen << error_output(v);
    // Stopped, so nothing checks it: only the load's look at the files
    // tells. handle|hash|size|progress|...
    const std::vector<std::string> row = listed_row(cfg(), "x.bin");
    ASSERT_GE(row.size(), 4u);
    // Progress is compared with 1000, so 1000 means all of it; a deleted file must read 0, a file
    // cut to a third anything below 1000.
    const int progress = std::stoi(row[3]);
    if (c.remove)
      EXPECT_EQ(progress, 0);
    else
      EXPECT_LT(progress, 1000);
    v.signal(SIGTERM);
    EXPECT_EQ(v.wait(kStartLimit), 0);
    EXPECT_EQ(seen.find("x.bin: complete"), std::string::npos) << seen;
  }
}

TEST_F(StoredFiles, AFailedTorrentIsStillFailedAfterARestart) {
  // Where the file should be there is a folder: the data check fails.
  fs::create_directories(root_ / "dl/x.bin");
  ChildProcess first(headless({"--exit-when-done", "--directory", root_ / "dl", root_ / "x.torrent"}));
  // With the torrent in error, --exit-when-done ends with code 1.
  EXPECT_EQ(first.wait(kStartLimit), 1);
  const std::string error_line = "vellox: x.bin: Error: ";
  const std::string first_said = error_output(first);
  const size_t at = first_said.find(error_line);
  ASSERT_NE(at, std::string::npos) << first_said;
  // When the error line is the last one with no newline, find returns npos and substr takes the
  // rest of the text.
  const std::string full_line = first_said.substr(at, first_said.find('\n', at) - at);

  // Continued from resume.dat alone, it is told as failed again (and
  // --exit-when-done ends at once instead of waiting for it).
  ChildProcess second(headless({"--exit-when-done"}));
  EXPECT_EQ(second.wait(kStartLimit), 1);
  // The second run must repeat the exact error text of the first, not just any error.
  EXPECT_NE(error_output(second).find(full_line), std::string::npos);
}

TEST_F(StoredFiles, ATorrentListingOneFileTwiceSeedsRightDataAndTheCheckAgrees) {
  // "d/a.bin" twice: the second becomes "d/a.1.bin", as other clients name it.
  test::TorrentBuilder b;
  // Three files total 129000 bytes: four 32768-byte pieces, the last of 30696 bytes.
  b.name("dup").piece_length(32768).files({{"d/a.bin", 70000}, {"d/a.bin", 50000}, {"d/c.bin", 9000}});
  write_file(root_ / "dup.torrent", b.torrent_file());
  // b.bytes returns the slice of the torrent's concatenated content, so offsets 0, 70000 and
  // 120000 follow the files' listed order.
  auto write_part = [&](const std::string& path, uint64_t offset, uint64_t length) {
    const std::vector<uint8_t> bytes = b.bytes(offset, length);
    write_file(path, std::string(bytes.begin(), bytes.end()));
  };
  write_part(root_ / "seed/dup/d/a.bin", 0, 70000);
  write_part(root_ / "seed/dup/d/a.1.bin", 70000, 50000);
  write_part(root_ / "seed/dup/d/c.bin", 120000, 9000);

  // Seeder and leecher use separate settings folders, so they share no stored state.
  ChildProcess seeder({program(), "--headless", "--settings", root_ / "cfg-seed", "--port", "0", "--plain",
                       "--directory", root_ / "seed", root_ / "dup.torrent"});
  // The text after "Listening on port " is the port the leecher is pointed at.
  std::optional<std::string> port = wait_for_line(seeder, "Listening on port ", kStartLimit);
  ASSERT_TRUE(port) << error_output(seeder);
  // The leecher starts only after the seeder's check found every piece, so it can be served at
  // once.
  ASSERT_TRUE(wait_for_line(seeder, "dup: complete", kStartLimit)) << error_output(seeder);

  ChildProcess leecher({program(), "--headless", "--settings", root_ / "cfg-dl", "--port", "0", "--plain",
                        "--directory", root_ / "dl", "--exit-when-done", "--peer", "127.0.0.1:" + *port,
                        root_ / "dup.torrent"});
  EXPECT_TRUE(wait_for_line(leecher, "dup: complete", kTransferLimit)) << error_output(leecher);
  EXPECT_EQ(leecher.wait(kStartLimit), 0);
  for (const char* f : {"d/a.bin", "d/a.1.bin", "d/c.bin"})
    EXPECT_TRUE(test::same_file_contents(root_ / ("dl/dup/" + std::string(f)), root_ / ("seed/dup/" + std::string(f))))
        << f;

  // --check compares the downloaded folder with the torrent's hashes; its output is read until
  // none comes for 10 seconds.
  ChildProcess check({program(), "--check", root_ / "dup.torrent", "--directory", root_ / "dl/dup"});
  std::string out;
  while (std::optional<std::string> line = check.read_line(10s)) out += *line + "\n";
  EXPECT_EQ(check.wait(kStartLimit), 0) << out;
  EXPECT_NE(out.find("Progress: 100.0%"), std::string::npos) << out;
  // The seeder runs until the end and must still exit with 0 on SIGTERM.
  seeder.signal(SIGTERM);
  EXPECT_EQ(seeder.wait(kStartLimit), 0);
}

}  // namespace
}  // namespace vx
