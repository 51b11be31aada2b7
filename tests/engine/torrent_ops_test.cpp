// Torrent operations: adding (.torrent loading, duplicates with and without
// taking their trackers, the save-location rules, the kept copy and its
// numbered names), the state transitions of start, force start, stop,
// pause, resume, re-check and errors, removal with and without the data,
// queue moves, and the shut-down step. Disk jobs run when the test says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/asker.h"
#include "base/bencode.h"
#include "config/settings.h"
#include "config/settings_folder.h"
#include "engine/apply_settings.h"
#include "engine/engine_services.h"
#include "storage/disk_thread.h"
#include "engine/engine_tick.h"
#include "engine/network_thread.h"
#include "engine/peer_connection.h"
#include "engine/queue.h"
#include "engine/torrent.h"
#include "engine/torrent_ops.h"
#include "torrent_test_fixture.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using test::FileSpec;

// Every torrent built here uses 32 KiB pieces.
constexpr uint32_t kPiece = 32768;
using Tiers = std::vector<std::vector<std::string>>;

// A real .torrent over test::content(): one file is a single-file torrent
// named after it, several make a multi-file torrent called `name`.
std::string torrent_bytes(const std::vector<FileSpec>& files, const Tiers& tiers = {{"http://a.example/announce"}},
                          const std::string& name = "set") {
  // The builder takes UTF-16 tracker URLs, grouped into tiers in the same way.
  std::vector<std::vector<std::u16string>> wide_tiers;
  for (const auto& tier : tiers) {
    wide_tiers.emplace_back();
    for (const std::string& url : tier) wide_tiers.back().push_back(test::wide(url));
  }
  return test::TorrentBuilder().files(files).piece_length(kPiece).name(name).trackers(wide_tiers).torrent_file();
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the parent folders first, so any relative path can be written.
void write_file(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Truncates each UTF-16 unit to one byte; the test paths are plain ASCII, so they survive.
std::string narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

const std::vector<FileSpec> kMulti = {{"a.bin", 70000}, {"sub/b.bin", 40000}};
const std::vector<FileSpec> kSingle = {{"movie.mkv", 100000}};

class TorrentOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings and the settings folder are global, so they are saved here and put back in
    // TearDown.
    saved_settings_ = settings();
    saved_folder_ = settings_folder();
    settings() = Settings();
    // The engine needs a disk when the settings are applied; the real jobs go to the FakeDisk made
    // below.
    engine_.disk = &idle_disk_;
    apply_settings(engine_);
    install_peer_torrent_hooks(engine_);
    install_torrent_ops_hooks(engine_);
    // Queue renumbering runs on this fixture's list, so queue_order values can be checked.
    engine_.torrent_hooks.renumber_queue = [this] { renumber_queue(list_); };
    disk_ = std::make_unique<test::FakeDisk>(engine_);
    // Whenever the ops code waits for the disk, every queued fake job runs, and the waits are
    // counted.
    engine_.ops_hooks.disk_wait = [this] {
      ++disk_waits_;
      disk_->run_all();
    };

    // A fixed clock, so times taken during ticks are the same in every run.
    ticker_.env.now = [] { return int64_t(1'700'000'000); };
    asker_scope_ = std::make_unique<ScopedAsker>(asker_);

    SettingsFolder folder;
    // Kept .torrent copies land in this folder; kept() builds paths inside it.
    folder.path = test::wide(root_ / "settings") + u"/";
    fs::create_directories(root_ / "settings");
    set_settings_folder(folder);
    // The socket table needs the poller, limiter and pool, so it is made after them.
    table_ = std::make_unique<SocketTable>(poller_, limiter_, pool_);
  }

  void TearDown() override {
    // Connections must detach from their torrents before those torrents are cleared.
    table_.reset();  // connections detach first
    // Jobs still queued are run while their torrents are still alive.
    disk_->run_all();
    list_.clear();
    removed_.clear();
    disk_.reset();
    asker_scope_.reset();
    set_settings_folder(saved_folder_);
    settings() = saved_settings_;
  }

  // Writes a .torrent under the temporary folder and returns its path.
  std::u16string torrent_file(const std::string& rel, const std::string& bytes) {
    write_file(root_ / rel, bytes);
    return test::wide(root_ / rel);
  }

  Torrent* add(const std::string& rel, const std::vector<FileSpec>& files, const std::string& folder,
               int flags = 0) {
    // The folder is passed to add_torrent, which keeps it as the base path unchanged.
    return add_torrent(engine_, torrent_file(rel, torrent_bytes(files)), flags, test::wide(root_ / folder));
  }

  // A checked, stopped torrent whose data is in place (the check ran).
  Torrent* add_with_data(const std::string& rel, const std::vector<FileSpec>& files, const std::string& folder) {
    // Set only around the add, so the torrent stays stopped and later adds are not affected.
    settings().general.torrents_start_stopped = 1;
    Torrent* t = add(rel, files, folder);
    settings().general.torrents_start_stopped = 0;
    test::write_content(*t, narrow(t->storage->base_path()));
    // The check finds the written data and marks every piece had.
    recheck(*t);
    disk_->run_all();
    return t;
  }

  // A connection past its handshake, unchoked and holding the optimistic slot.
  PeerConnection* connect(Torrent& t) {
    auto e = std::make_unique<PeerEntry>();
    // Adding the entry count gives each connection of a torrent its own address.
    e->address = 0x0A000001 + uint32_t(t.peer_entries.size());
    e->port = 6881;
    t.peer_entries.push_back(std::move(e));
    auto* c = table_->create<PeerConnection>(engine_);
    c->attach_torrent(t);
    c->attach_entry(*t.peer_entries.back());
    c->handshake_completed = true;
    // Puts the connection past the handshake, ready for messages.
    c->protocol_state = peer_state::length;
    c->we_choke = false;
    // Unchoked and optimistic, so pause can be seen to choke it and clear the slot.
    c->optimistic_unchoke = true;
    return c;
  }

  std::u16string status(const Torrent& t) { return torrent_status_text(t); }
  // Path of a kept copy in the settings folder.
  std::string kept(const std::string& name) { return root_ / ("settings/" + name); }

  test::TempFolder root_;
  ScriptedAsker asker_;
  std::unique_ptr<test::FakeDisk> disk_;
  int disk_waits_ = 0;
  // The tick's and the shut-down's disk: never started, nothing reaches it
  // (the torrents' jobs go to the fake disk).
  DiskThread idle_disk_;
  EngineServices engine_;
  EngineLock& lock_ = engine_.lock;
  TorrentVector& list_ = engine_.torrents;
  TorrentVector& removed_ = engine_.removed;
  EngineTicker& ticker_ = engine_.ticker;
  os::Poller poller_;
  RateLimiter limiter_;
  BufferPool pool_;
  std::unique_ptr<SocketTable> table_;

 private:
  Settings saved_settings_;
  SettingsFolder saved_folder_;
  std::unique_ptr<ScopedAsker> asker_scope_;
};

// ---------------------------------------------------------------- adding

TEST_F(TorrentOps, AddListsStartsCountsAndKeepsACopy) {
  const std::string bytes = torrent_bytes(kMulti);
  Torrent* t = add_torrent(engine_, torrent_file("in/x.torrent", bytes), 0, test::wide(root_ / "dl"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(list_.size(), 1u);
  EXPECT_EQ(t->torrent_path, test::wide(kept("x.torrent")));
  EXPECT_EQ(read_file(kept("x.torrent")), bytes);
  // A given folder is the base path as it stands.
  EXPECT_EQ(t->storage->base_path(), test::wide(root_ / "dl"));
  // Nothing on disk: checked without a check, then queued by Start.
  EXPECT_EQ(status(*t), u"Queued");
  // The first queue position handed out is 8; later torrents follow 2 apart.
  EXPECT_EQ(t->queue_order, 8);
  EXPECT_EQ(settings().general.fd, 1);
  // An add resets the queue countdown to a full period.
  EXPECT_EQ(ticker_.queue_countdown(), kQueuePeriod);
  EXPECT_TRUE(asker_.questions().empty());
}

TEST_F(TorrentOps, AddOptionsStartStoppedDhtAndCompleteData) {
  settings().general.torrents_start_stopped = 1;
  settings().general.dht_per_torrent = 0;
  // With complete data every piece counts as had without a check, so a stopped torrent reads
  // Finished.
  Torrent* t = add("a.torrent", kSingle, "dl", kAddDataComplete);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(status(*t), u"Finished");
  // dht_per_torrent 0 leaves new torrents without DHT.
  EXPECT_EQ(t->dht_flags & kDhtAllowed, 0);
  EXPECT_EQ(t->pieces_had, t->piece_count);
  EXPECT_EQ(t->bytes_had, t->total_size());
  EXPECT_TRUE(t->has_state(kStateChecked));
}

TEST_F(TorrentOps, UnreadableTorrentWarnsOrLogsWhenSilent) {
  // The bencode is valid, but its info entry has the wrong type.
  const std::u16string bad = torrent_file("in/bad.torrent", "d4:infoi3ee");
  EXPECT_EQ(add_torrent(engine_, bad, 0, u"/tmp"), nullptr);
  ASSERT_EQ(asker_.questions().size(), 1u);
  // With the reason, as --show gives it.
  EXPECT_EQ(asker_.questions()[0].text, u"Unable to load \"bad.torrent\"!\ninfo is not a dictionary");
  EXPECT_EQ(asker_.questions()[0].style & ask::icon_mask, ask::icon_warning);

  // A silent add puts the same message in the log instead of asking.
  EXPECT_EQ(add_torrent(engine_, test::wide(root_ / "in/missing.torrent"), kAddSilent, u"/tmp"), nullptr);
  EXPECT_EQ(asker_.questions().size(), 1u);
  EXPECT_TRUE(test::log_contains("Unable to load \"missing.torrent\"!\ncannot read the file"));
  EXPECT_TRUE(list_.empty());
}

TEST_F(TorrentOps, AddingTwiceListsOnceAndYesMergesNewTrackers) {
  struct Case {
    int answer;
    int flags;
    size_t questions;
    std::vector<std::vector<std::u16string>> tiers;
  };
  const std::vector<std::vector<std::u16string>> original = {{u"http://a/ann", u"http://b/ann"}};
  const std::vector<Case> cases = {
      {ask::answer_yes, 0, 1, {{u"http://a/ann", u"http://b/ann"}, {u"http://c/ann"}, {u"http://d/ann"}}},
      {ask::answer_no, 0, 1, original},
      {ask::answer_yes, kAddSilent, 0, original},
  };
  for (const Case& c : cases) {
    // Traces the case as answer*10 + flags.
    SCOPED_TRACE(c.answer * 10 + c.flags);
    ScriptedAsker asker({c.answer});
    ScopedAsker scope(asker);
    Torrent* first = add_torrent(engine_, torrent_file("one/x.torrent", torrent_bytes(kMulti, {{"http://a/ann", "http://b/ann"}})),
                                 0, u"/tmp/one");
    ASSERT_NE(first, nullptr);
    // Same info, other trackers: the same info hash.
    const std::u16string again =
        torrent_file("two/x.torrent", torrent_bytes(kMulti, {{"http://b/ann", "http://c/ann"}, {"http://d/ann"}}));
    EXPECT_EQ(add_torrent(engine_, again, c.flags, u"/tmp/two"), first);
    EXPECT_EQ(list_.size(), 1u);
    EXPECT_EQ(asker.questions().size(), c.questions);
    if (c.questions) {
      EXPECT_EQ(asker.questions()[0].text, kAlreadyListedText);
    }
    // Yes keeps the original tier and adds each unseen URL as a tier of its own: b was known, c
    // and d are new, giving {{a, b}, {c}, {d}}. No and a silent add keep the original.
    EXPECT_EQ(first->tracker_urls, c.tiers);
    // No second copy was kept.
    EXPECT_FALSE(fs::exists(kept("x.1.torrent")));
    // Removal with the kept copy makes the next case add the first torrent again under the same
    // name.
    remove(engine_, first, kDeleteTorrentFile);
    disk_->run_all();
    removed_.clear();
  }
}

TEST_F(TorrentOps, KeptCopiesGetNumberedNames) {
  std::set<std::u16string> taken = {u"/k/x.torrent", u"/k/x.1.torrent", u"/k/y", u"/k/Z.TORRENT"};
  auto exists = [&](std::u16string_view p) { return taken.count(std::u16string(p)) > 0; };
  // x.torrent and x.1.torrent are taken, so numbering goes on to 2.
  EXPECT_EQ(kept_copy_path(u"/k", u"x.torrent", exists), u"/k/x.2.torrent");
  EXPECT_EQ(kept_copy_path(u"/k", u"y", exists), u"/k/y.1.torrent");
  // The extension matches without regard to case, and the numbered name is written in lower case.
  EXPECT_EQ(kept_copy_path(u"/k", u"Z.TORRENT", exists), u"/k/Z.1.torrent");
  EXPECT_EQ(kept_copy_path(u"/k", u"new.torrent", exists), u"/k/new.torrent");

  // Three different torrents with one file name.
  const std::vector<std::vector<FileSpec>> contents = {kMulti, kSingle, {{"other.bin", 50000}}};
  std::vector<std::string> paths;
  for (size_t i = 0; i < contents.size(); ++i) {
    // Same file name from three folders: each kept copy takes the next free number.
    Torrent* t = add("src" + std::to_string(i) + "/name.torrent", contents[i], "dl" + std::to_string(i));
    ASSERT_NE(t, nullptr);
    paths.push_back(narrow(t->torrent_path));
  }
  EXPECT_EQ(paths, (std::vector<std::string>{kept("name.torrent"), kept("name.1.torrent"), kept("name.2.torrent")}));
  // The numbered copy holds the source's bytes.
  EXPECT_EQ(read_file(kept("name.2.torrent")), read_file(root_ / "src2/name.torrent"));
}

TEST_F(TorrentOps, ATorrentAlreadyInTheCopiesFolderIsNotCopied) {
  // The source already lies in the kept-copies folder, so it is used where it is.
  const std::u16string own = torrent_file("settings/here.torrent", torrent_bytes(kSingle));
  Torrent* t = add_torrent(engine_, own, 0, u"/tmp");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->torrent_path, own);
  EXPECT_FALSE(fs::exists(kept("here.1.torrent")));
}

TEST_F(TorrentOps, AFailedCopyAsksRetryOrCancelAndDiscards) {
  settings().general.dir_torrent_files_flag = 1;
  settings().general.dir_torrent_files = test::wide(root_ / "no-such-folder");
  // Retry copies again and fails again; cancel then drops the add.
  ScriptedAsker asker({ask::answer_retry, ask::answer_cancel});
  {
    ScopedAsker scope(asker);
    EXPECT_EQ(add("in/x.torrent", kSingle, "dl"), nullptr);
  }
  ASSERT_EQ(asker.questions().size(), 2u);
  const std::u16string text = u"Unable to save .torrent to '" + test::wide(root_ / "no-such-folder/x.torrent") + u"'.";
  EXPECT_EQ(asker.questions()[0].text, text);
  EXPECT_EQ(asker.questions()[0].style & ask::buttons_mask, ask::retry_cancel);
  EXPECT_TRUE(list_.empty());

  // A silent add does not ask but logs the same text and adds nothing.
  EXPECT_EQ(add("in/x.torrent", kSingle, "dl", kAddSilent), nullptr);
  EXPECT_TRUE(test::log_contains(narrow(text)));
  EXPECT_TRUE(list_.empty());
  EXPECT_EQ(settings().general.fd, 0);
}

TEST_F(TorrentOps, SaveLocationRules) {
  const std::u16string active = test::wide(root_ / "active");
  const std::u16string completed = test::wide(root_ / "completed");
  const std::u16string chosen = test::wide(root_ / "chosen");
  enum Dialog { none, folder_dialog, cancel_dialog };
  struct Case {
    const char* what;
    bool active_flag;
    int flags;
    bool data_in_completed;
    // Only the completed-data cases script an answer; the others must not ask.
    int answer;  // to the completed-data question; 0: not asked
    Dialog dialog;
    // A default or chosen folder gets the torrent's name appended, while Yes uses the completed
    // folder itself, where the data already sits.
    std::u16string base;  // empty: nothing added
  };
  const std::vector<Case> cases = {
      {"default folder", true, 0, false, 0, none, active + u"/set"},
      {"no default folder asks", false, 0, false, 0, folder_dialog, chosen + u"/set"},
      {"flag 0 asks anyway", true, kAddAskLocation, false, 0, folder_dialog, chosen + u"/set"},
      {"cancelled dialog", false, 0, false, 0, cancel_dialog, u""},
      {"completed data, Yes", true, 0, true, ask::answer_yes, none, completed},
      {"completed data, No", true, 0, true, ask::answer_no, none, active + u"/set"},
      {"completed data, Cancel", true, 0, true, ask::answer_cancel, none, u""},
      {"completed data, silent", true, kAddSilent, true, 0, none, active + u"/set"},
  };
  {
    // The completed folder holds the multi-file torrent's data directly.
    auto probe = std::make_unique<Torrent>();
    ASSERT_TRUE(probe->load_metainfo(test::make_metainfo(kMulti, kPiece)));
    // The data is written straight into the completed folder, so it is found there.
    test::write_content(*probe, narrow(completed));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings().general.dir_active_download_flag = c.active_flag;
    settings().general.dir_active_download = active;
    settings().general.dir_completed_download_flag = c.data_in_completed;
    settings().general.dir_completed_download = completed;
    settings().general.dir_last = u"/last";
    std::vector<SaveLocationQuestion> dialogs;
    // Each dialog is recorded; the case decides between cancelling and answering with the chosen
    // folder.
    engine_.ops_hooks.choose_location = [&](const SaveLocationQuestion& q) -> std::optional<std::u16string> {
      dialogs.push_back(q);
      if (c.dialog == cancel_dialog) return std::nullopt;
      return chosen;
    };
    // An asker with no answers scripted for cases that must not ask.
    ScriptedAsker asker(c.answer ? std::vector<int>{c.answer} : std::vector<int>{});
    ScopedAsker scope(asker);
    Torrent* t = add_torrent(engine_, torrent_file("in/set.torrent", torrent_bytes(kMulti)), c.flags);
    EXPECT_EQ(asker.questions().size(), c.answer ? 1u : 0u);
    if (c.answer) {
      EXPECT_EQ(asker.questions()[0].text, kUseCompletedDataText);
    }
    EXPECT_EQ(dialogs.size(), c.dialog == none ? 0u : 1u);
    if (!dialogs.empty()) {
      EXPECT_TRUE(dialogs[0].folder);
      EXPECT_EQ(dialogs[0].title, u"Choose where to download 'set' to:");
      EXPECT_EQ(dialogs[0].start_folder, u"/last");
    }
    // An empty base means the add was cancelled: nothing listed and no copy kept.
    if (c.base.empty()) {
      EXPECT_EQ(t, nullptr);
      EXPECT_TRUE(list_.empty());
      EXPECT_FALSE(fs::exists(kept("set.torrent")));
      continue;
    }
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->storage->base_path(), c.base);
    if (c.dialog == folder_dialog) {
      // A folder picked in the dialog becomes the next dialog's start folder.
      EXPECT_EQ(settings().general.dir_last, chosen);
    }
    // Removed with its kept copy, so the next case can add set.torrent again.
    remove(engine_, t, kDeleteTorrentFile);
    disk_->run_all();
    removed_.clear();
  }
}

TEST_F(TorrentOps, SingleFileSaveDialogRefusesAPathWithoutAFolder) {
  std::vector<SaveLocationQuestion> dialogs;
  std::vector<std::u16string> answers = {u"movie.mkv", u"/media/films/film.mkv"};
  engine_.ops_hooks.choose_location = [&](const SaveLocationQuestion& q) -> std::optional<std::u16string> {
    dialogs.push_back(q);
    // A call beyond the scripted answers cancels.
    if (dialogs.size() > answers.size()) return std::nullopt;
    // The first answer has no folder part and is refused with a message, so the dialog is shown a
    // second time.
    return answers[dialogs.size() - 1];
  };
  settings().general.torrents_start_stopped = 1;
  Torrent* t = add_torrent(engine_, torrent_file("in/m.torrent", torrent_bytes(kSingle)), 0);
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_FALSE(dialogs[0].folder);
  EXPECT_EQ(dialogs[0].title, u"Choose where to save movie.mkv");
  EXPECT_EQ(dialogs[0].proposed_name, u"movie.mkv");
  using Filters = std::vector<std::pair<std::u16string, std::u16string>>;
  // The first filter is built from the file's extension, followed by the all-files entry.
  EXPECT_EQ(dialogs[0].filters, (Filters{{u"mkv-files", u"*.mkv"}, {u"All files (*.*)", u"*.*"}}));
  ASSERT_EQ(asker_.questions().size(), 1u);
  EXPECT_EQ(asker_.questions()[0].text, kInvalidLocationText);
  EXPECT_EQ(t->storage->base_path(), u"/media/films");
  // The chosen file name becomes the torrent's name.
  EXPECT_EQ(t->name(), u"film.mkv");
  EXPECT_EQ(settings().general.dir_last, u"/media/films");

  // A long or missing extension offers only "All files".
  dialogs.clear();
  answers = {u"/x/y"};
  Torrent* u = add_torrent(engine_, torrent_file("in/n.torrent", torrent_bytes({{"archive.verylongext", 40000}})), 0);
  ASSERT_NE(u, nullptr);
  // An extension too long gives only the all-files filter, labelled without the pattern.
  EXPECT_EQ(dialogs[0].filters, (Filters{{u"All files", u"*.*"}}));
}

// ---------------------------------------------------------------- state changes

TEST_F(TorrentOps, StateTransitions) {
  enum Setup { stopped_checked, stopped_unchecked };
  enum Op { op_start, op_force };
  struct Case {
    const char* what;
    Setup setup;
    Op op;
    std::u16string right_after;
    // For a checked torrent nothing is queued on the disk, so this matches right_after.
    std::u16string after_disk;  // once the check (if any) ended
    std::u16string after_queue;
  };
  const std::vector<Case> cases = {
      {"start, checked", stopped_checked, op_start, u"Queued", u"Queued", u"Downloading"},
      {"start, unchecked", stopped_unchecked, op_start, u"Checked 0.0%", u"Queued", u"Downloading"},
      {"force, checked", stopped_checked, op_force, u"Downloading [F]", u"Downloading [F]", u"Downloading [F]"},
      {"force, unchecked", stopped_unchecked, op_force, u"Checked 0.0%", u"Downloading [F]", u"Downloading [F]"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings().general.torrents_start_stopped = 1;
    // Each case uses its own data folder, so the previous case's files do not count.
    const std::string dir = "d" + std::to_string(n++);
    Torrent* t = add("in/s.torrent", kMulti, dir);
    ASSERT_NE(t, nullptr);
    if (c.setup == stopped_unchecked) {
      // Half the data is there: the torrent must be checked first.
      test::write_content(*t, narrow(t->storage->base_path()));
      // a.bin is 70000 bytes: pieces 0 and 1 lie wholly in it, piece 2 spans into b.bin.
      fs::remove(root_ / (dir + "/sub/b.bin"));
      // Cleared so that start and force_start must check the data first.
      t->state &= uint8_t(~kStateChecked);
    }
    EXPECT_EQ(status(*t), u"Stopped");
    if (c.op == op_start)
      start(*t);
    else
      force_start(*t);
    // An unchecked torrent starts checking first; a force start on a checked torrent runs without
    // waiting for the queue.
    EXPECT_EQ(status(*t), c.right_after);
    disk_->run_all();
    EXPECT_EQ(status(*t), c.after_disk);
    ticker_.run_queue_now();
    EXPECT_EQ(status(*t), c.after_queue);
    if (c.setup == stopped_unchecked) {
      EXPECT_EQ(t->pieces_had, 2u);  // a.bin's two whole pieces
    }

    stop(*t);
    EXPECT_EQ(status(*t), u"Stopped");
    // Stop clears every state bit but checked.
    EXPECT_EQ(t->state & ~kStateChecked, 0);
    remove(engine_, t, 0);
    disk_->run_all();
    removed_.clear();
  }
}

TEST_F(TorrentOps, EndOfACheckStartsTheQueuedTorrentAtTheNextPass) {
  settings().general.torrents_start_stopped = 1;
  Torrent* t = add("in/q.torrent", kMulti, "dq");
  ASSERT_NE(t, nullptr);
  test::write_content(*t, narrow(t->storage->base_path()));
  t->state &= uint8_t(~kStateChecked);
  start(*t);
  EXPECT_EQ(status(*t), u"Checked 0.0%");
  // The queue's periodic run comes while the data is still being checked.
  ticker_.run_queue_now();
  EXPECT_EQ(status(*t), u"Checked 0.0%");
  disk_->run_all();
  // All data was there, so the torrent waits in the queue as a seed.
  EXPECT_EQ(status(*t), u"Queued Seed");
  // The check's end asked for the queue: the very next pass of the network
  // loop starts it, not the next whole second or periodic run.
  ticker_.tick(0, false);
  EXPECT_EQ(status(*t), u"Seeding");
}

TEST_F(TorrentOps, AnAddedTorrentStartsAtTheNextPassNotTheNextSecond) {
  Torrent* t = add("in/n.torrent", kMulti, "dn");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(status(*t), u"Queued");
  ticker_.tick(0, false);
  EXPECT_EQ(status(*t), u"Downloading");
  // The pass that ran the queue leaves the countdown at zero.
  EXPECT_EQ(ticker_.queue_countdown(), 0);
}

TEST_F(TorrentOps, StopAndErrorLeaveACompleteTorrentFinishedOrInError) {
  settings().general.torrents_start_stopped = 1;
  Torrent* t = add("in/c.torrent", kSingle, "dl", kAddDataComplete);
  test::write_content(*t, narrow(t->storage->base_path()));
  start(*t);
  ticker_.run_queue_now();
  EXPECT_EQ(status(*t), u"Seeding");
  stop(*t);
  // A stopped complete torrent reads Finished.
  EXPECT_EQ(status(*t), u"Finished");
  force_start(*t);
  EXPECT_EQ(status(*t), u"Seeding [F]");
  t->set_error(u"disk on fire");
  EXPECT_EQ(status(*t), u"Error: disk on fire");
  // An error takes the running flag away.
  EXPECT_FALSE(t->has_state(kStateRunning));
  // Start clears the error.
  start(*t);
  EXPECT_EQ(status(*t), u"Queued Seed");
}

TEST_F(TorrentOps, StartOnDeletedFilesIsAnErrorAndReCheckDownloadsAgain) {
  Torrent* t = add_with_data("in/m.torrent", kMulti, "dl");
  ASSERT_EQ(t->pieces_had, t->piece_count);
  EXPECT_EQ(status(*t), u"Finished");
  fs::remove_all(root_ / "dl");

  start(*t);
  // Start finds the files gone, so the torrent goes into error instead of the queue.
  EXPECT_EQ(status(*t), u"Error: Files missing from job. Please recheck.");
  EXPECT_FALSE(t->has_state(kStateQueued | kStateRunning));
  force_start(*t);
  // Force start meets the same check and gets the same error.
  EXPECT_EQ(t->error_text, kFilesMissingText);

  recheck(*t);
  EXPECT_TRUE(t->has_state(kStateChecking));
  disk_->run_all();
  // The recheck finds nothing on disk, so the torrent must download everything again.
  EXPECT_EQ(t->pieces_had, 0u);
  EXPECT_EQ(status(*t), u"Stopped");
  start(*t);
  ticker_.run_queue_now();
  EXPECT_EQ(status(*t), u"Downloading");
}

TEST_F(TorrentOps, ForceStartRunsOutsideTheQueueAndStartPutsItBack) {
  settings().general.max_active_downloads = 1;
  settings().general.max_active_torrent = 1;
  // The limits take effect only once applied to the engine.
  apply_settings(engine_);
  Torrent* a = add("in/a.torrent", kMulti, "a");
  Torrent* b = add("in/b.torrent", kSingle, "b");
  ticker_.run_queue_now();
  EXPECT_EQ(status(*a), u"Downloading");
  EXPECT_EQ(status(*b), u"Queued");

  force_start(*b);
  EXPECT_EQ(status(*b), u"Downloading [F]");
  // A forced torrent does not take a's slot, so the queue leaves both running.
  ticker_.run_queue_now();
  EXPECT_EQ(status(*a), u"Downloading");
  EXPECT_EQ(status(*b), u"Downloading [F]");

  start(*b);
  // Start keeps it running until the next queue pass and resets the countdown.
  EXPECT_EQ(status(*b), u"Downloading");
  EXPECT_EQ(ticker_.queue_countdown(), kQueuePeriod);
  ticker_.run_queue_now();
  EXPECT_EQ(status(*a), u"Downloading");
  // Back under the queue, b loses to a, which holds the single slot.
  EXPECT_EQ(status(*b), u"Queued");
}

TEST_F(TorrentOps, PauseChokesEveryoneAndStartResumesWithoutACheck) {
  Torrent* t = add("in/p.torrent", kMulti, "dl");
  ticker_.run_queue_now();
  PeerConnection* c = connect(*t);
  // Cleared so that the flag set by pause can be seen.
  t->requestable_changed = false;
  // Jobs from the start are run first, so any job pause or resume adds would show.
  disk_->run_all();
  const size_t jobs_before = disk_->queued();

  pause(*t);
  EXPECT_EQ(status(*t), u"Paused");
  EXPECT_TRUE(c->we_choke);
  EXPECT_FALSE(c->optimistic_unchoke);
  EXPECT_TRUE(t->requestable_changed);
  // Pause keeps connections; only stop drops them.
  EXPECT_EQ(t->connections.size(), 1u);  // connections stay

  start(*t);
  EXPECT_EQ(status(*t), u"Downloading");
  // Resuming from pause queues no check jobs.
  EXPECT_EQ(disk_->queued(), jobs_before);  // no check jobs
  EXPECT_EQ(t->connections.size(), 1u);

  // Pause and resume on a queued torrent that does not run.
  stop(*t);
  EXPECT_EQ(t->connections.size(), 0u);
  start(*t);
  pause(*t);
  EXPECT_EQ(status(*t), u"Paused");
  resume(*t);
  // Resume on a torrent that was queued, not running, returns it to Queued.
  EXPECT_EQ(status(*t), u"Queued");
  pause_all(engine_);
  EXPECT_EQ(status(*t), u"Paused");
  resume_all(engine_);
  EXPECT_EQ(status(*t), u"Queued");
}

TEST_F(TorrentOps, RecheckLeavesRunningAndCheckingTorrentsAlone) {
  Torrent* t = add("in/r.torrent", kMulti, "dl");
  ticker_.run_queue_now();
  ASSERT_TRUE(t->has_state(kStateRunning));
  recheck(*t);
  // A running torrent is not rechecked.
  EXPECT_FALSE(t->has_state(kStateChecking));
  stop(*t);
  // A partial piece is given up by a check.
  t->start_partial(1);
  recheck(*t);
  EXPECT_TRUE(t->has_state(kStateChecking));
  EXPECT_EQ(t->find_partial(1), nullptr);
  EXPECT_EQ(status(*t), u"Checked 0.0%");
}

// ---------------------------------------------------------------- removal

TEST_F(TorrentOps, RemovingWithDataDeletesOnlyTheTorrentsFilesAndEmptiedFolders) {
  Torrent* t = add_with_data("in/x.torrent", kMulti, "dl/set");
  start(*t);
  ticker_.run_queue_now();
  ASSERT_EQ(status(*t), u"Seeding");
  connect(*t);
  // Files not listed in the torrent, inside and outside its folder, must survive removal.
  write_file(root_ / "dl/set/mine.txt", "not the torrent's");
  write_file(root_ / "dl/other/keep.bin", "unrelated");
  std::vector<const Torrent*> told;
  // Reports that every tracker has been told of the stop, so the torrent can be freed.
  ticker_.hooks.all_stopped_sent = [&](Torrent& r) {
    told.push_back(&r);
    return true;
  };
  disk_waits_ = 0;
  const std::string copy = narrow(t->torrent_path);
  ASSERT_TRUE(fs::exists(copy));

  // Removal stops the torrent, waits on the disk through disk_wait, deletes the data and the kept
  // copy, and moves it to removed_.
  remove(engine_, t, kDeleteData | kDeleteTorrentFile);
  EXPECT_TRUE(list_.empty());
  ASSERT_EQ(removed_.size(), 1u);
  const Torrent& gone = *removed_[0];
  EXPECT_FALSE(is_listed(engine_, &gone));
  EXPECT_EQ(gone.connections.size(), 0u);
  EXPECT_EQ(gone.storage->pending_jobs.load(), 0);
  EXPECT_GT(disk_waits_, 0);  // the close job of stop was waited for
  EXPECT_EQ(told, std::vector<const Torrent*>{&gone});
  EXPECT_FALSE(fs::exists(root_ / "dl/set/a.bin"));
  // The sub folder held only the torrent's file, so it goes; set stays because mine.txt is in it.
  EXPECT_FALSE(fs::exists(root_ / "dl/set/sub"));  // emptied
  EXPECT_TRUE(fs::exists(root_ / "dl/set/mine.txt"));
  EXPECT_TRUE(fs::exists(root_ / "dl/other/keep.bin"));
  EXPECT_FALSE(fs::exists(copy));
  // The tick frees it once the trackers know.
  ticker_.tick(100, true);
  EXPECT_TRUE(removed_.empty());
}

TEST_F(TorrentOps, RemovingWithoutFlagsKeepsDataAndTorrentFile) {
  Torrent* t = add_with_data("in/x.torrent", kSingle, "dl");
  Torrent* other = add("in/y.torrent", kMulti, "dl2");
  const std::string copy = narrow(t->torrent_path);
  remove(engine_, t, 0);
  EXPECT_TRUE(fs::exists(root_ / "dl/movie.mkv"));
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_EQ(list_.size(), 1u);
  // Removing the first torrent moves the other from 10 to the first position, 8.
  EXPECT_EQ(other->queue_order, 8);  // renumbered
  EXPECT_EQ(find_torrent(engine_, other->info_hash), other);
  remove(engine_, other, 0);
  EXPECT_FALSE(is_listed(engine_, other));
}

// ---------------------------------------------------------------- queue and the rest

TEST_F(TorrentOps, QueueMovesPassOneNeighbour) {
  std::vector<Torrent*> t;
  // Three torrents with different sizes, so their info hashes differ.
  for (int i = 0; i < 3; ++i) t.push_back(add("in/q" + std::to_string(i) + ".torrent",
                                              {{"f" + std::to_string(i), 40000u + uint64_t(i)}}, "q"));
  auto order = [&] {
    std::vector<int> out;
    for (Torrent* x : t) out.push_back(x->queue_order);
    return out;
  };
  // Orders start at 8 and go up by 2.
  ASSERT_EQ(order(), (std::vector<int>{8, 10, 12}));
  struct Case {
    std::vector<size_t> selected;
    bool up;
    std::vector<int> expected;
  };
  // The cases run in order on the orders left by the case before.
  const std::vector<Case> cases = {
      {{1}, true, {10, 8, 12}},     // the second becomes first
      {{1}, true, {10, 8, 12}},     // the first stays first
      {{1}, false, {8, 10, 12}},    // and goes back down one place
      {{2}, false, {8, 10, 12}},    // the last stays last
      {{1, 2}, true, {10, 8, 12}},  // each passes one neighbour at most
  };
  for (const Case& c : cases) {
    std::vector<Torrent*> sel;
    for (size_t i : c.selected) sel.push_back(t[i]);
    queue_move(engine_, sel, c.up);
    EXPECT_EQ(order(), c.expected);
  }
}

TEST_F(TorrentOps, PriorityTrackerUpdateAndLabel) {
  Torrent* t = add("in/u.torrent", kSingle, "dl");
  // Values are clamped to 0..2: -4 gives 0 and 9 gives 2.
  for (auto [in, out] : std::vector<std::pair<int, int>>{{-4, 0}, {0, 0}, {2, 2}, {9, 2}}) {
    set_bandwidth_priority(*t, in);
    EXPECT_EQ(t->bandwidth_priority, out);
  }
  std::vector<bool> updates;
  engine_.ops_hooks.update_tracker = [&](Torrent&, bool running) { updates.push_back(running); };
  t->dht_countdown = 500;
  // Before the queue runs the torrent is not running, so the hook is told false.
  update_tracker(*t);
  ticker_.run_queue_now();
  t->dht_countdown = 500;
  update_tracker(*t);
  EXPECT_EQ(updates, (std::vector<bool>{false, true}));
  // Each update also resets the DHT countdown to 0.
  EXPECT_EQ(t->dht_countdown, 0u);
  set_label(*t, u"films");
  EXPECT_EQ(t->label, u"films");
  set_label(*t, std::nullopt);
  EXPECT_FALSE(t->label.has_value());
}

TEST_F(TorrentOps, ShutdownStepReportsWhatIsStillPending) {
  Torrent* a = add("in/a.torrent", kMulti, "a");
  Torrent* b = add_with_data("in/b.torrent", kSingle, "b");
  ticker_.run_queue_now();
  connect(*a);
  // Clears checked so the recheck really starts a check, leaving jobs out.
  b->state = uint8_t(b->state & ~kStateChecked);
  recheck(*b);
  ASSERT_TRUE(b->has_state(kStateChecking));
  Torrent* c = add("in/c.torrent", {{"c.bin", 40000}}, "c");
  // c is removed and stays in removed_ until a tick frees it.
  remove(engine_, c, 0);
  ASSERT_EQ(removed_.size(), 1u);
  bool trackers_done = false;
  bool upnp_busy = true;
  int upnp_removed = 0;
  // Trackers and UPnP start as not done, so the first step reports them.
  ticker_.hooks.all_stopped_sent = [&](Torrent&) { return trackers_done; };
  ticker_.hooks.upnp_busy = [&] { return upnp_busy; };
  engine_.ops_hooks.upnp_remove = [&] { ++upnp_removed; };

  // The first step reports all four kinds of waiting: trackers, disk jobs, removed torrents and
  // UPnP.
  EXPECT_EQ(shutdown_step(engine_), kShutdownTrackers | kShutdownDiskJobs | kShutdownRemoved | kShutdownUpnp);
  EXPECT_TRUE(ticker_.shutting_down());
  EXPECT_EQ(upnp_removed, 1);
  // The first step drops connections and ends checks.
  EXPECT_TRUE(a->connections.empty());
  EXPECT_FALSE(b->has_state(kStateChecking));

  trackers_done = true;
  upnp_busy = false;
  // b's check is over, but its jobs remain queued until the disk runs them.
  EXPECT_EQ(shutdown_step(engine_), kShutdownDiskJobs | kShutdownRemoved);
  disk_->run_all();
  EXPECT_EQ(shutdown_step(engine_), kShutdownRemoved);
  // The trackers hook now answers true, so this tick frees c.
  ticker_.tick(100, true);  // frees the removed torrent
  EXPECT_EQ(shutdown_step(engine_), 0);
  EXPECT_EQ(upnp_removed, 1);  // only the first step does that
  // Cleared so TearDown and later ticks do not run in shut-down mode.
  ticker_.set_shutting_down(false);
}

}  // namespace
}  // namespace vx
