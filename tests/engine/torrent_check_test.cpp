/*
 * Tests the piece check that begin_data_check runs. Check jobs go to a FakeDisk, which the test
 * drives one job at a time or all at once. The tests then look at how many jobs stay in flight,
 * which pieces end up missing after files are deleted, cut short or changed, and how the state
 * flags change. They also cover checking one torrent at a time, disk errors and the
 * start-after-check hook. The last test writes real files, builds a .torrent with the external
 * mktorrent program through posix_spawn, and checks it on a real DiskThread by polling its
 * completions under the engine lock.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "engine/engine_lock.h"
#include "engine/torrent_test_fixture.h"
#include "platform/error_codes.h"
#include "storage/disk_thread.h"

// Needed by posix_spawn so the child gets this process's environment.
extern char** environ;

namespace vx {
namespace {

using test::FakeDisk;

// Adds helpers that build a three-file torrent and compute expected missing-piece sets from stream
// offsets.
class TorrentCheck : public test::TorrentTest {
 protected:
  // A listed torrent of `pieces` 32 KiB pieces over three files, data on disk.
  Torrent* listed(uint32_t pieces, bool write = true) {
    // The total falls 5000 bytes short of a whole number of pieces, so the last piece is 27768
    // bytes; for 100 pieces that is 3276800 - 5000 = 3271800 bytes.
    const uint64_t total = uint64_t(pieces) * 32768 - 5000;
    // File b takes what a (40000) and c (70000) leave, so its boundaries fall inside pieces, not
    // on their edges.
    auto t = make_torrent({{"a", 40000}, {"b", total - 40000 - 70000}, {"c", 70000}}, 32768);
    if (write) test::write_content(*t, dir / "set");
    return add_to_torrent_list(engine, std::move(t));
  }

  // Every piece index whose bit in have is clear, in ascending order.
  std::set<uint32_t> missing(const Torrent& t) {
    std::set<uint32_t> out;
    for (uint32_t p = 0; p < t.piece_count; ++p)
      if (!t.have[p]) out.insert(p);
    return out;
  }

  // Pieces overlapping [first, last] of the stream.
  std::set<uint32_t> pieces_over(const Torrent& t, uint64_t first, uint64_t last) {
    std::set<uint32_t> out;
    for (uint64_t p = first / t.piece_length; p <= last / t.piece_length; ++p) out.insert(uint32_t(p));
    return out;
  }
};

TEST_F(TorrentCheck, KeepsThirtyTwoPiecesInFlightAndFindsAllData) {
  Torrent* t = listed(100);
  FakeDisk disk(engine);
  begin_data_check(*t);
  EXPECT_TRUE(t->has_state(kStateChecking));
  EXPECT_EQ(disk.queued(DiskJobKind::check), 32u);
  // The torrent's own in-flight counter must agree with the jobs the disk holds.
  EXPECT_EQ(t->check_jobs_in_flight, 32);
  EXPECT_EQ(torrent_status_text(*t), u"Checked 0.0%");
  // Each completion is replaced at once while pieces remain.
  for (int i = 0; i < 10; ++i) {
    // Finishing one job lets the check queue the next unchecked piece, so the queue stays at 32
    // until fewer pieces remain.
    disk.run_one();
    EXPECT_EQ(disk.queued(DiskJobKind::check), 32u);
  }
  // 32 jobs issued at the start plus one replacement for each of the 10 completions.
  EXPECT_EQ(t->check_cursor, 42u);
  // 10 finished of 100 pieces; the percentage counts completed checks, not issued ones.
  EXPECT_EQ(torrent_status_text(*t), u"Checked 10.0%");
  disk.run_all();
  EXPECT_EQ(t->pieces_had, 100u);
  EXPECT_EQ(t->bytes_had, t->total_size());
  // With every piece found, nothing is left to request or start.
  EXPECT_TRUE(t->requestable.none());
  EXPECT_TRUE(t->unstarted.none());
  EXPECT_FALSE(t->has_state(kStateChecking));
  EXPECT_TRUE(t->has_state(kStateChecked));
  EXPECT_EQ(t->check_jobs_in_flight, 0);
  // A full torrent reports 1000.
  EXPECT_EQ(t->progress(), 1000u);
  EXPECT_EQ(torrent_status_text(*t), u"Finished");
  // No job may still be counted against the storage once the check has ended.
  EXPECT_EQ(t->storage->pending_jobs.load(), 0);
}

TEST_F(TorrentCheck, MissingAndShortFilesLeaveExactlyTheirPiecesMissing) {
  struct Case {
    const char* what;
    // Index into the torrent's files in the order make_torrent was given them.
    int file;           // 0 a, 1 b, 2 c
    // 0 leaves the file in place but empty, which is handled differently from deleting it.
    int64_t keep;       // bytes kept of that file, -1 to delete it
  };
  const Case cases[] = {
      {"middle file deleted", 1, -1},
      {"last file cut short", 2, 1000},
      {"first file empty", 0, 0},
      {"folder gone", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from freshly written content, since the previous case damaged it.
    std::filesystem::remove_all(dir / "set");
    Torrent* t = listed(40);
    std::set<uint32_t> expected;
    if (c.file < 0) {
      // Removed again after listed() wrote it, so no file of the torrent exists.
      std::filesystem::remove_all(dir / "set");
      for (uint32_t p = 0; p < t->piece_count; ++p) expected.insert(p);
    } else {
      const TorrentFile& f = t->storage->files()[size_t(c.file)];
      const std::string path = dir / ("set/" + std::string(f.path.begin(), f.path.end()));
      if (c.keep < 0)
        std::filesystem::remove(path);
      else
        std::filesystem::resize_file(path, uint64_t(c.keep));
      // Missing pieces run from the first lost byte to the file's last byte. With 40 pieces (total
      // 1305720), c starts at 1235720; keeping 1000 bytes gives bytes 1236720..1305719, pieces
      // 37..39.
      expected = pieces_over(*t, f.offset + uint64_t(std::max<int64_t>(c.keep, 0)), f.offset + f.size - 1);
    }
    FakeDisk disk(engine);
    begin_data_check(*t);
    disk.run_all();
    EXPECT_EQ(missing(*t), expected);
    EXPECT_TRUE(t->has_state(kStateChecked));
    EXPECT_FALSE(t->has_state(kStateError));
    // Checked but incomplete and not queued reads as Stopped.
    EXPECT_EQ(torrent_status_text(*t), u"Stopped");
    EXPECT_EQ(t->requestable.count(), expected.size());
    EXPECT_EQ(t->unstarted.count(), expected.size());
    // Clears the list so the next case gets a fresh torrent.
    engine.torrents.clear();
  }
}

TEST_F(TorrentCheck, RecheckDropsPartialPiecesAndUnhavesChangedData) {
  Torrent* t = listed(10);
  FakeDisk disk(engine);
  // Marks every piece had, then takes back 9, which the check must find again from disk.
  for (uint32_t p = 0; p < 10; ++p) t->mark_had(p);
  t->mark_not_had(9);
  // A partial piece with one block received.
  t->mark_not_had(8);
  // Piece 8 has one block received; a recheck must throw this partial away.
  PartialPiece& p = t->start_partial(8);
  p.block_states[0] = kBlockRequested | kBlockReceived;
  p.not_received = 1;
  // Counts the received block, which the recheck must take back out of bytes_had.
  t->bytes_had += 16384;
  // Piece 3's data changes on disk.
  {
    std::fstream f(dir / "set/b", std::ios::in | std::ios::out | std::ios::binary);
    // Stream byte 3*32768+100 lies in file b at 98304 - 40000 + 100 = 58404.
    f.seekp(3 * 32768 - 40000 + 100);
    // Writes the expected byte with its low bit flipped, so piece 3's hash no longer matches.
    f.put('\x00' ^ char(test::content_byte(3 * 32768 + 100)) ^ '\x01');
  }
  // Error, paused and checked must be cleared by the recheck, while queued is kept.
  t->state = kStateChecked | kStateQueued | kStateError | kStatePaused;
  begin_data_check(*t);
  EXPECT_TRUE(t->partial_pieces.empty());
  EXPECT_EQ(t->state, kStateChecking | kStateQueued);
  disk.run_all();
  EXPECT_EQ(missing(*t), (std::set<uint32_t>{3}));
  EXPECT_EQ(t->pieces_had, 9u);
  // Piece 3 is not the short last piece, so exactly 32768 bytes are missing.
  EXPECT_EQ(t->bytes_had, t->total_size() - 32768);
  EXPECT_TRUE(t->requestable[3]);
  // The queued flag survived the check, so the torrent waits in the queue.
  EXPECT_EQ(torrent_status_text(*t), u"Queued");
}

TEST_F(TorrentCheck, OneTorrentChecksAtATime) {
  Torrent* first = listed(40);
  auto other = make_torrent({{"solo", 5 * 32768}}, 32768);
  test::write_content(*other, dir.path());
  Torrent* second = add_to_torrent_list(engine, std::move(other));
  FakeDisk disk(engine);
  begin_data_check(*first);
  begin_data_check(*second);
  EXPECT_TRUE(second->has_state(kStateChecking));
  // The second torrent is marked checking but gets no jobs while the first one checks.
  EXPECT_EQ(second->check_jobs_in_flight, 0);  // waits its turn
  // Every queued job belongs to the first torrent's storage.
  for (const auto& job : disk.jobs()) EXPECT_EQ(job->storage, first->storage.get());
  disk.run_all();
  EXPECT_EQ(first->pieces_had, 40u);
  // After the first check ends, the second runs its 5 pieces in the same run_all.
  EXPECT_EQ(second->pieces_had, 5u);
  EXPECT_TRUE(second->has_state(kStateChecked));
}

TEST_F(TorrentCheck, StoppedCheckIgnoresLateResultsAndHandsOver) {
  Torrent* first = listed(40);
  auto other = make_torrent({{"solo", 5 * 32768}}, 32768);
  test::write_content(*other, dir.path());
  Torrent* second = add_to_torrent_list(engine, std::move(other));
  FakeDisk disk(engine);
  begin_data_check(*first);
  disk.run_one();
  // Clears the flag by hand as a stop would, leaving 31 jobs out.
  first->state &= uint8_t(~kStateChecking);  // stopped meanwhile
  begin_data_check(*second);
  // The handover waits until the stopped check's jobs have all come back.
  EXPECT_EQ(second->check_jobs_in_flight, 0);  // the first still has jobs out
  disk.run_all();
  // Only the result that arrived before the stop is counted; later results are dropped.
  EXPECT_EQ(first->pieces_had, 1u);
  EXPECT_EQ(first->check_jobs_in_flight, 0);
  // A stopped check never marks the torrent checked.
  EXPECT_FALSE(first->has_state(kStateChecked));
  EXPECT_EQ(second->pieces_had, 5u);
  EXPECT_TRUE(second->has_state(kStateChecked));
}

TEST_F(TorrentCheck, DiskFailureOtherThanMissingDataIsAnError) {
  Torrent* t = listed(40);
  FakeDisk disk(engine);
  begin_data_check(*t);
  disk.run_one();
  // Access denied is a real disk failure, unlike a missing file, which only leaves its pieces
  // missing.
  disk.fail_next(DiskJobKind::check, err::access_denied);
  disk.run_all();
  EXPECT_TRUE(t->has_state(kStateError));
  EXPECT_FALSE(t->has_state(kStateChecking));
  EXPECT_FALSE(t->has_state(kStateChecked));
  EXPECT_EQ(t->check_jobs_in_flight, 0);
  // The check stops early, so some pieces were never found.
  EXPECT_LT(t->pieces_had, 40u);
  EXPECT_EQ(torrent_status_text(*t).substr(0, 7), u"Error: ");
}

TEST_F(TorrentCheck, StartWhenTheCheckEndsRunsTheTorrent) {
  for (bool hook : {false, true}) {
    SCOPED_TRACE(hook);
    Torrent* t = listed(5);
    FakeDisk disk(engine);
    int runs = 0;
    // Cleared on each pass so the no-hook case runs without a run hook.
    engine.torrent_hooks.run = nullptr;
    if (hook)
      engine.torrent_hooks.run = [&](Torrent& r) {
        ++runs;
        // The hook makes the torrent running itself, and the test reads that state back.
        r.state = kStateRunning | kStateChecked;
      };
    // Only start-after-check is set, so the end of the check decides what happens next.
    t->state = kStateStartAfterCheck;
    begin_data_check(*t);
    disk.run_all();
    EXPECT_EQ(runs, hook ? 1 : 0);
    // Without a hook the request is dropped and only checked remains.
    EXPECT_EQ(t->state, hook ? (kStateRunning | kStateChecked) : kStateChecked);
    engine.torrents.clear();
  }
}

// --- real data, real disk thread ------------------------------------------------------------

constexpr const char* kMktorrent = "/usr/bin/mktorrent";

// Runs a program and waits for it; returns its exit status, or -1 if it could not be spawned or
// did not exit normally.
int run_program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // posix_spawn takes non-const pointers; the strings outlive the child's start.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to /dev/null so it does not mix with the test output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int r = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A real disk thread as the test engine's disk; completions are delivered
// here as the network thread would deliver them.
class PrivateDiskThread {
 public:
  // The disk thread starts first, then the engine's disk jobs are routed to it.
  explicit PrivateDiskThread(EngineServices& engine) : engine_(engine) {
    started_ = thread_.start();
    engine_.disk = &thread_;
  }
  ~PrivateDiskThread() {
    // Stops the thread, then unhooks it so the engine does not keep a pointer to it.
    thread_.stop(UINT32_MAX);
    engine_.disk = nullptr;
  }

  // Runs a whole check; bounded.
  bool check(Torrent& t) {
    // If the thread never started, no completion could arrive, so the call fails at once.
    if (!started_) return false;
    {
      EngineLock::Guard guard(engine_.lock);
      // The check starts under the engine lock, as the network thread would start it.
      begin_data_check(t);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        EngineLock::Guard guard(engine_.lock);
        // Completions are delivered on this thread under the lock; the check only moves forward
        // here.
        thread_.deliver_disk_completions();
        // Done only when the check flag is clear and no job is still out against the storage.
        if (!t.has_state(kStateChecking) && t.storage->pending_jobs.load() == 0) return true;
      }
      // Sleeps outside the lock so the disk thread can go on.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  EngineServices& engine_;
  DiskThread thread_;
  bool started_ = false;
};

TEST_F(TorrentCheck, DataMadeByMktorrentChecksCompleteAndTracksDamage) {
  if (!std::filesystem::exists(kMktorrent)) GTEST_SKIP() << "mktorrent is not installed";
  // Sizes that do not line up with the 32 KiB pieces.
  const std::vector<std::pair<std::string, uint64_t>> files = {
      {"data/one.bin", 100001}, {"data/sub/two.bin", 250000}, {"data/sub/three.bin", 7}, {"data/z.bin", 180000}};
  uint64_t seed = 0;
  for (const auto& [name, size] : files) {
    std::filesystem::create_directories(std::filesystem::path(dir / name).parent_path());
    std::ofstream out(dir / name, std::ios::binary);
    // Each file gets its own seed, so no two files hold the same bytes.
    for (uint64_t i = 0; i < size; ++i) out.put(char(test::content_byte(seed + i * 7)));
    seed += 1000003;
  }
  const std::string torrent = dir / "data.torrent";
  // -l 15 asks mktorrent for 2^15 = 32768-byte pieces, matching the engine's checks.
  ASSERT_EQ(run_program({kMktorrent, "-l", "15", "-a", "http://tracker.invalid/announce", "-o", torrent,
                         dir / "data"}),
            0);

  // Replaces the engine's disk for the rest of the test; the destructor puts it back.
  PrivateDiskThread disk(engine);
  // Each round loads the .torrent afresh and checks the current data; the torrents list is cleared
  // between rounds.
  auto check = [&]() {
    std::optional<Metainfo> m = load_metainfo_file(test::wide(torrent));
    EXPECT_TRUE(m);
    auto t = std::make_unique<Torrent>();
    EXPECT_TRUE(m && t->load_metainfo(*m));
    // The files are found under dir, which holds the data folder named in the .torrent.
    t->storage->choose_save_path(dir.wide());
    Torrent* raw = add_to_torrent_list(engine, std::move(t));
    EXPECT_TRUE(disk.check(*raw));
    return raw;
  };
  // Finds a file's stream offset and size by path suffix, so the test does not depend on the order
  // in which mktorrent lists files.
  auto file_range = [&](const Torrent& t, const std::string& suffix) {
    for (const TorrentFile& f : t.storage->files())
      if (std::string(f.path.begin(), f.path.end()).ends_with(suffix)) return std::make_pair(f.offset, f.size);
    // An unknown suffix fails the test and returns an empty range.
    ADD_FAILURE() << suffix;
    return std::make_pair(uint64_t(0), uint64_t(0));
  };

  Torrent* whole = check();
  EXPECT_EQ(whole->pieces_had, whole->piece_count);
  EXPECT_TRUE(missing(*whole).empty());
  EXPECT_EQ(torrent_status_text(*whole), u"Finished");
  engine.torrents.clear();

  // One byte of two.bin changes: only the piece holding it goes.
  {
    std::fstream f(dir / "data/sub/two.bin", std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(123456);
    const char old = char(f.get());
    f.seekp(123456);
    f.put(char(old ^ 0x20));
  }
  Torrent* damaged = check();
  const auto [two_offset, two_size] = file_range(*damaged, "two.bin");
  // The single changed byte at offset 123456 of two.bin takes out exactly one piece.
  EXPECT_EQ(missing(*damaged), pieces_over(*damaged, two_offset + 123456, two_offset + 123456));
  EXPECT_EQ(torrent_status_text(*damaged), u"Stopped");
  engine.torrents.clear();

  // one.bin deleted: its pieces go, including the one it shares with two.bin.
  std::filesystem::remove(dir / "data/one.bin");
  Torrent* gone = check();
  const auto [one_offset, one_size] = file_range(*gone, "one.bin");
  // two.bin stays damaged, so its damaged piece is still expected along with one.bin's pieces.
  std::set<uint32_t> expected = pieces_over(*gone, one_offset, one_offset + one_size - 1);
  // Uses two.bin's offset from the previous round; the same .torrent gives the same layout.
  expected.insert(uint32_t((two_offset + 123456) / gone->piece_length));
  EXPECT_EQ(missing(*gone), expected);
  EXPECT_FALSE(gone->has_state(kStateError));
  engine.torrents.clear();
}

}  // namespace
}  // namespace vx
