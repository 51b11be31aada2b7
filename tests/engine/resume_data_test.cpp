// A torrent's resume entry: every key written and read back, the values a
// reader must refuse, the partial pieces it restores, and pieces claimed
// complete whose data is no longer on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/bencode.h"
#include "engine/add_peer.h"
#include "engine/resume_data.h"
#include "engine/torrent_test_fixture.h"

namespace vx {
namespace {

// A fixed clock passed to both building and applying, so peer ages and staleness come out the same
// on every run.
constexpr int64_t kNow = 1'800'000'000;
// With the file sizes below, 300000 + 200000 + 155360 = 655360 = 10 * 65536, so the torrent has
// exactly ten full pieces and no short last piece.
constexpr uint32_t kPiece = 65536;  // four blocks

class ResumeData : public test::TorrentTest {
 protected:
  // Three files over 10 pieces, the content on disk.
  std::unique_ptr<Torrent> torrent_on_disk() {
    // a.bin covers bytes 0 to 299999 (pieces 0 to 4), sub/b.bin covers 300000 to 499999 (pieces 4
    // to 7) and c.bin covers 500000 to 655359 (pieces 7 to 9), so pieces 4 and 7 each span two
    // files.
    auto t = make_torrent({{"a.bin", 300000}, {"sub/b.bin", 200000}, {"c.bin", 155360}}, kPiece);
    // Content is written under dir/"set", so apply_resume finds the files; later cases shrink or
    // remove these files to make stored pieces go missing.
    test::write_content(*t, dir / "set");
    return t;
  }
  // Has the same layout and piece length but no save path and nothing marked had, so whatever it
  // holds after apply_resume came from the entry.
  std::unique_ptr<Torrent> fresh() {
    auto t = std::make_unique<Torrent>();
    EXPECT_TRUE(t->load_metainfo(test::make_metainfo({{"a.bin", 300000}, {"sub/b.bin", 200000}, {"c.bin", 155360}},
                                                     kPiece)));
    return t;
  }
  // The entry after a trip through its encoded form.
  static BencValue reparsed(const BencValue& e) {
    // Encoding and parsing again means every reader sees what a saved file yields, including the
    // writer's key order.
    std::optional<BencValue> v = BencValue::parse_whole(BencWriter::encode(e));
    EXPECT_TRUE(v.has_value());
    // On a parse failure this returns an empty value, so the case fails on its lookups instead of
    // dereferencing an empty optional.
    return v ? *v : BencValue{};
  }
  // The second value is what wanted_ratio falls back to when its key has the wrong type, as
  // WrongTypesAndLengthsFallBackToDefaults checks.
  ResumeDefaults defaults{7200, 1500};
};

TEST_F(ResumeData, EveryKeyComesBackAsItWasWritten) {
  auto a = torrent_on_disk();
  Torrent& t = *a;
  // Three had pieces give pieces_had 3 and contribute 3 * kPiece to bytes_had after the read.
  for (uint32_t p : {0u, 3u, 6u}) t.mark_had(p);
  // Checked and running with no queued flag is read back as "started" 1; with kStateQueued added
  // it is written as 2.
  t.state |= kStateChecked | kStateRunning;  // force-started
  t.uploaded = 123456789012ull;
  t.downloaded = 987654321ull;
  t.tracker_mode = kTrackerStartedAcked;
  t.flags2 |= kFlag2CompletionDone | kFlag2SuperSeeding | kFlag2OwnSeedGoals;
  t.bandwidth_priority = 2;
  t.rate_group.upload_limit = 50000;
  t.rate_group.download_limit = 70000;
  t.running_time = 3600;
  t.seeding_time = 1800;
  t.queue_order = 4;
  // With every DHT flag clear, the reader must leave kDhtAllowed off.
  t.dht_flags = 0;
  t.wanted_seeding_time = 99;
  t.wanted_ratio = 2500;
  // The non-ASCII label checks that the UTF-16 text survives the encoded form.
  t.label = u"Linux \u00e9ditions";
  // The empty third tier is dropped by the writer, so two tiers come back.
  t.tracker_urls = {{u"http://one.example/announce"}, {u"http://two.example/a", u"udp://three.example:80"}, {}};
  t.storage->file(1).priority = kPriorityHigh;
  t.storage->file(2).priority = kPrioritySkip;
  t.storage->file(2).in_part_file = true;
  // Piece 5: blocks 0 and 2 on disk, block 1 still being written.
  PartialPiece& p = t.start_partial(5);
  p.block_states[0] = kBlockRequested | kBlockReceived;
  // A block still being written is saved as not present, so it reads back as 0 and must be fetched
  // again.
  p.block_states[1] = kBlockRequested | kBlockWriting;
  p.block_states[2] = kBlockRequested | kBlockReceived;
  // Peers: recent, connected though old, too old, port unknown.
  PeerReport r;
  r.address = 0x7F000002;
  r.port = 51413;
  vx::add_peer(t, r, kNow - 100);
  r.address = 0x0A000001;
  r.port = 6881;
  PeerEntry* connected = vx::add_peer(t, r, kNow - 5000).entry;
  test::FakeConnection conn;
  connected->connection = conn.handle();
  r.address = 0x0A000003;
  // An age of exactly kResumePeerMaxAge already counts as too old; this peer is absent after the
  // read.
  vx::add_peer(t, r, kNow - kResumePeerMaxAge);
  r.address = 0x0A000004;
  // A port of -1 stands for an unknown port; such a peer is not saved.
  r.port = -1;
  vx::add_peer(t, r, kNow);

  // The true argument also lets "valid" be 1 once kFlag2Untouched is cleared, as
  // StartedAndValidFollowTheTorrentsState shows.
  const BencValue e = reparsed(build_resume_entry(t, true, kNow));
  // The connection only has to be visible while the entry is built.
  connected->connection = nullptr;
  // "error" and "physmap" are written only in some states and are checked by their own cases.
  for (const char* key : {"info", "path", "have", "uploaded", "downloaded", "started", "prio", "valid", "trackermode",
                          "moved", "prio2", "upspeed", "downspeed", "runtime", "seedtime", "superseed", "order", "dht",
                          "wanted_seedtime", "wanted_ratio", "override_seedsettings", "label", "trackers", "blocksize",
                          "blocks", "time", "peers"})
    EXPECT_NE(e.find(key), nullptr) << key;
  // Written in sorted key order.
  const auto& entries = *e.as_dict();
  // A strict less-than also proves that no key appears twice.
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_LT(entries[i - 1].first, entries[i].first);
  // Twelve bytes, six for each kept peer, in the order the reader restores them; the too-old and
  // portless peers are left out.
  EXPECT_EQ(*e.get_string("peers"), std::string("\x02\x00\x00\x7f\xd5\xc8\x01\x00\x00\x0a\xe1\x1a", 12));
  // A tier of one is a bare string; an empty tier is left out.
  ASSERT_EQ(e.get_list("trackers")->size(), 2u);
  // A tier of one URL is written as a bare string, not as a list of one.
  EXPECT_TRUE(e.get_list("trackers")->at(0)->is_string());

  auto b = fresh();
  Torrent& u = *b;
  const ResumeApplied applied = apply_resume(u, e, defaults, kNow);
  ASSERT_TRUE(applied.restored);
  EXPECT_FALSE(applied.refused);
  // "started" 1 is reported to the caller and not set as a state here.
  EXPECT_EQ(applied.started, 1);
  EXPECT_EQ(u.storage->base_path(), t.storage->base_path());
  EXPECT_EQ(u.have, t.have);
  EXPECT_EQ(u.pieces_had, 3u);
  // Checked comes back because "valid" was written as 1 and the files on disk were still whole.
  EXPECT_TRUE(u.has_state(kStateChecked));
  EXPECT_EQ(u.uploaded, t.uploaded);
  EXPECT_EQ(u.downloaded, t.downloaded);
  EXPECT_EQ(u.tracker_mode, t.tracker_mode);
  EXPECT_EQ(u.flags2 & (kFlag2CompletionDone | kFlag2SuperSeeding | kFlag2OwnSeedGoals),
            kFlag2CompletionDone | kFlag2SuperSeeding | kFlag2OwnSeedGoals);
  EXPECT_EQ(u.bandwidth_priority, 2);
  EXPECT_EQ(u.rate_group.upload_limit, 50000u);
  EXPECT_EQ(u.rate_group.download_limit, 70000u);
  EXPECT_EQ(u.running_time, 3600u);
  EXPECT_EQ(u.seeding_time, 1800u);
  EXPECT_EQ(u.queue_order, 4);
  EXPECT_EQ(u.dht_flags & kDhtAllowed, 0);
  EXPECT_EQ(u.wanted_seeding_time, 99u);
  EXPECT_EQ(u.wanted_ratio, 2500u);
  EXPECT_EQ(u.label, t.label);
  const std::vector<std::vector<std::u16string>> tiers = {
      {u"http://one.example/announce"}, {u"http://two.example/a", u"udp://three.example:80"}};
  EXPECT_EQ(u.tracker_urls, tiers);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(uint8_t(u.storage->files()[i].priority), uint8_t(t.storage->files()[i].priority)) << i;
    EXPECT_EQ(bool(u.storage->files()[i].in_part_file), bool(t.storage->files()[i].in_part_file)) << i;
  }
  // The entry's "blocksize" is the default, so each partial-piece entry covers four blocks of
  // kPiece.
  EXPECT_EQ(u.block_size, kDefaultBlockSize);
  ASSERT_EQ(u.partial_pieces.size(), 1u);
  const PartialPiece& q = *u.partial_pieces[0];
  EXPECT_EQ(q.piece, 5u);
  EXPECT_EQ(q.block_states[0], kBlockRequested | kBlockReceived);
  EXPECT_EQ(q.block_states[1], 0);  // was not on disk yet
  EXPECT_EQ(q.block_states[2], kBlockRequested | kBlockReceived);
  // Restored blocks carry the restored_block_sender() marker, because no peer sent them.
  EXPECT_EQ(q.senders[0], restored_block_sender());
  // Blocks 1 and 3 are missing, and both also count as not requested, since restored blocks keep
  // their requested bit.
  EXPECT_EQ(q.not_received, 2u);
  EXPECT_EQ(q.not_requested, 2u);
  // Three full pieces plus blocks 0 and 2 of piece 5.
  EXPECT_EQ(u.bytes_had, 3ull * kPiece + 2 * kDefaultBlockSize);
  // Only the peer seen 100 seconds ago and the connected one are kept.
  ASSERT_EQ(u.peer_entries.size(), 2u);
  EXPECT_EQ(u.peer_entries[0]->address, 0x7F000002u);
  EXPECT_EQ(u.peer_entries[0]->port, 51413);
  // last_seen is not the original kNow - 100; every restored peer is set back by
  // kResumePeerAgeing.
  EXPECT_EQ(u.peer_entries[0]->last_seen, kNow - kResumePeerAgeing);
  // Not stale, because the entry is applied at the same instant it was built.
  EXPECT_FALSE(u.peer_entries[0]->stale);
  EXPECT_EQ(u.peer_entries[1]->address, 0x0A000001u);
}

TEST_F(ResumeData, StartedAndValidFollowTheTorrentsState) {
  auto a = torrent_on_disk();
  Torrent& t = *a;
  // Queued as well as running is written as "started" 2.
  t.state = kStateChecked | kStateRunning | kStateQueued;
  EXPECT_EQ(build_resume_entry(t, false, kNow).get_int("started"), 2);
  // Nothing has been marked had yet, so the torrent is incomplete.
  ASSERT_FALSE(t.has_all_wanted());
  // Untouched since checked, but pieces may arrive before the next save: a
  // crash then must not leave them unfound.
  EXPECT_EQ(build_resume_entry(t, false, kNow).get_int("valid"), 0);
  // Marks only the missing pieces, so the torrent becomes complete while kFlag2Untouched is still
  // set.
  for (uint32_t piece = 0; piece < t.piece_count; ++piece)
    if (!t.have.get(piece)) t.mark_had(piece);
  EXPECT_EQ(build_resume_entry(t, false, kNow).get_int("valid"), 1);  // complete and untouched
  t.flags2 &= uint8_t(~kFlag2Untouched);
  EXPECT_EQ(build_resume_entry(t, false, kNow).get_int("valid"), 0);  // a crash here needs a check
  // With true, "valid" is 1 even though the torrent was touched.
  EXPECT_EQ(build_resume_entry(t, true, kNow).get_int("valid"), 1);
  t.state = 0;
  // Without kStateChecked the entry claims neither started nor valid.
  EXPECT_EQ(build_resume_entry(t, true, kNow).get_int("started"), 0);
  EXPECT_EQ(build_resume_entry(t, true, kNow).get_int("valid"), 0);

  // Read with "valid" 0: the have bits come back but a check is due.
  t.mark_had(2);
  // The flag is still cleared and the entry is built with false, so "valid" is 0.
  t.state = kStateChecked | kStateQueued | kStateRunning;
  auto b = fresh();
  apply_resume(*b, reparsed(build_resume_entry(t, false, kNow)), defaults, kNow);
  EXPECT_TRUE(b->have.get(2));
  // With "valid" 0 the have bits are still taken, but a check is due.
  EXPECT_FALSE(b->has_state(kStateChecked));
}

TEST_F(ResumeData, OutOfRangeValuesAreRefusedOneByOne) {
  auto a = torrent_on_disk();
  a->mark_had(1);
  a->state |= kStateChecked;
  // A partial piece in the good entry shows that a refused entry drops partial pieces too.
  a->start_partial(4).block_states[0] = kBlockReceived | kBlockRequested;
  const BencValue good = reparsed(build_resume_entry(*a, true, kNow));

  struct Case {
    const char* key;
    BencValue value;
  };
  // Each case puts one bad value under one key into an otherwise good entry. The large integers do
  // not fit the 32-bit fields they fill, and the path cases are relative, contain a NUL or are not
  // valid UTF-8.
  const std::vector<Case> cases = {
      {"uploaded", BencValue::make_int(-1)},
      {"downloaded", BencValue::make_int(int64_t(1) << 63 | 5)},
      {"started", BencValue::make_int(3)},
      {"valid", BencValue::make_int(2)},
      {"trackermode", BencValue::make_int(4)},
      {"moved", BencValue::make_int(-1)},
      {"prio2", BencValue::make_int(3)},
      {"upspeed", BencValue::make_int(int64_t(1) << 40)},
      {"downspeed", BencValue::make_int(-100)},
      {"runtime", BencValue::make_int(int64_t(1) << 33)},
      {"seedtime", BencValue::make_int(-1)},
      {"superseed", BencValue::make_int(7)},
      {"order", BencValue::make_int(-2)},
      {"dht", BencValue::make_int(4)},
      {"wanted_seedtime", BencValue::make_int(-5)},
      {"wanted_ratio", BencValue::make_int(int64_t(1) << 32)},
      {"override_seedsettings", BencValue::make_int(2)},
      {"time", BencValue::make_int(-1)},
      {"path", BencValue::make_string("relative/path")},
      {"path", BencValue::make_string(std::string("/with\0nul", 9))},
      {"path", BencValue::make_string("/bad\xff utf8")},
      {"prio", BencValue::make_string(std::string("\x08\x05\x08", 3))},
      {"prio", BencValue::make_string(std::string("\x08\x10\x08", 3))},
      {"label", BencValue::make_string(std::string(kResumeMaxLabel + 1, 'x'))},
      {"label", BencValue::make_string("")},
      {"blocksize", BencValue::make_int(3000)},
      {"blocksize", BencValue::make_int(512)},
      {"blocksize", BencValue::make_int(262144)},
      {"blocks", [] {
         BencValue l = BencValue::make_list();
         l.list_append(BencValue::make_string(std::string("\x0a\x00\x00\x00\x01", 5)));  // piece 10 of 10
         return l;
       }()},
      {"blocks", [] {
         BencValue l = BencValue::make_list();
         l.list_append(BencValue::make_int(4));
         return l;
       }()},
      {"peers", BencValue::make_string(std::string("\x01\x00\x00\x7f\x00\x00", 6))},  // port 0
      {"trackers", [] {
         BencValue l = BencValue::make_list();
         l.list_append(BencValue::make_int(1));
         return l;
       }()},
      {"trackers", [] {
         BencValue l = BencValue::make_list();
         l.list_append(BencValue::make_list());
         return l;
       }()},
  };
  // Each case starts again from a copy of the good entry, so only one key is wrong at a time.
  for (const Case& c : cases) {
    BencValue e = good;
    e.dict_set(c.key, c.value);
    auto b = fresh();
    const ResumeApplied applied = apply_resume(*b, e, defaults, kNow);
    // The key and the encoded value identify which case failed.
    EXPECT_TRUE(applied.refused) << c.key << " " << BencWriter::encode(c.value);
    EXPECT_EQ(applied.bad_key, c.key);
    EXPECT_FALSE(applied.restored);
    // Nothing of the entry's state is taken, and a check is due.
    EXPECT_EQ(b->pieces_had, 0u) << c.key;
    EXPECT_TRUE(b->partial_pieces.empty()) << c.key;
    EXPECT_FALSE(b->has_state(kStateChecked)) << c.key;
    // Even a refused entry leaves the good path applied; this is skipped only where the path is
    // the bad key.
    if (std::string(c.key) != "path") EXPECT_EQ(b->storage->base_path(), a->storage->base_path()) << c.key;
  }

  // The good entry itself is taken whole.
  auto b = fresh();
  // A copy without changes restores the had piece and the partial piece, so every refusal above
  // comes from the changed key.
  const ResumeApplied applied = apply_resume(*b, good, defaults, kNow);
  EXPECT_TRUE(applied.restored);
  EXPECT_EQ(b->pieces_had, 1u);
  EXPECT_EQ(b->partial_pieces.size(), 1u);
}

TEST_F(ResumeData, WrongTypesAndLengthsFallBackToDefaults) {
  auto a = torrent_on_disk();
  a->mark_had(1);
  a->state |= kStateChecked;
  BencValue e = reparsed(build_resume_entry(*a, true, kNow));
  // Ten pieces need two bytes of bits, so this "have" is ignored rather than refused, and restored
  // stays true.
  e.dict_set("have", BencValue::make_string("\x02"));  // 1 byte for 10 pieces
  // A string where an integer belongs falls back to a bandwidth priority of 1.
  e.dict_set("prio2", BencValue::make_string("2"));
  e.dict_set("wanted_ratio", BencValue::make_list());
  // Five bytes is not a multiple of six per peer, so no peers are taken.
  e.dict_set("peers", BencValue::make_string("12345"));
  auto b = fresh();
  const ResumeApplied applied = apply_resume(*b, e, defaults, kNow);
  EXPECT_TRUE(applied.restored);
  EXPECT_EQ(b->pieces_had, 0u);
  EXPECT_FALSE(b->has_state(kStateChecked));  // "valid" ignored without "have"
  EXPECT_EQ(b->bandwidth_priority, 1);
  EXPECT_EQ(b->wanted_ratio, 1500u);
  EXPECT_TRUE(b->peer_entries.empty());

  // Another torrent's entry, or one without a path, restores nothing.
  BencValue other = reparsed(build_resume_entry(*a, true, kNow));
  // A different "info" value marks the entry as another torrent's, so not even the path is
  // applied.
  other.dict_set("info", BencValue::make_string(std::string(20, 'z')));
  auto c = fresh();
  EXPECT_FALSE(apply_resume(*c, other, defaults, kNow).restored);
  EXPECT_EQ(c->pieces_had, 0u);
  EXPECT_TRUE(c->storage->base_path().empty());
}

TEST_F(ResumeData, APieceListedTwiceIsTakenOnceAndTheLastBlockNeverRestored) {
  auto a = torrent_on_disk();
  BencValue e = reparsed(build_resume_entry(*a, true, kNow));
  BencValue blocks = BencValue::make_list();
  blocks.list_append(BencValue::make_string(std::string("\x02\x00\x00\x00\x0f", 5)));  // every block of piece 2
  // The duplicate entry for piece 2 is taken only once, so one partial piece remains.
  blocks.list_append(BencValue::make_string(std::string("\x02\x00\x00\x00\x0f", 5)));
  e.dict_set("blocks", std::move(blocks));
  auto b = fresh();
  ASSERT_TRUE(apply_resume(*b, e, defaults, kNow).restored);
  ASSERT_EQ(b->partial_pieces.size(), 1u);
  // Even with every block listed, the last block stays missing, so piece 2 is not had and only
  // three blocks count.
  EXPECT_EQ(b->partial_pieces[0]->not_received, 1u);
  EXPECT_EQ(b->bytes_had, 3ull * kDefaultBlockSize);
  EXPECT_FALSE(b->have.get(2));
}

TEST_F(ResumeData, CompletePiecesInAMissingOrShortFileAreChecked) {
  auto a = torrent_on_disk();
  for (uint32_t p = 0; p < a->piece_count; ++p) a->mark_had(p);
  a->state |= kStateChecked;
  const BencValue e = reparsed(build_resume_entry(*a, true, kNow));
  {
    auto b = fresh();
    apply_resume(*b, e, defaults, kNow);
    // With every file intact and "valid" set, no check is needed.
    EXPECT_TRUE(b->has_state(kStateChecked));
  }
  // b.bin (bytes 300000 to 499999) cut to 1000 bytes: pieces 4 to 7 hold
  // bytes past its end and are had no more; the rest stays and the torrent
  // is checked before it runs.
  std::filesystem::resize_file(dir / "set/sub/b.bin", 1000);
  {
    auto b = fresh();
    apply_resume(*b, e, defaults, kNow);
    // Pieces 4 to 7 lie partly past the shortened b.bin's end: 10 - 4 = 6 remain.
    EXPECT_EQ(b->pieces_had, 6u);
    for (uint32_t p = 0; p < b->piece_count; ++p) EXPECT_EQ(b->have.get(p), p < 4 || p > 7) << p;
    EXPECT_LT(b->progress(), 1000);
    EXPECT_FALSE(b->has_state(kStateChecked));
  }
  // c.bin (from byte 500000, pieces 7 to 9) gone; written as unchecked the
  // entry is looked at all the same.
  std::filesystem::remove(dir / "set/c.bin");
  // b.bin gets back its size, so only the loss of c.bin counts in this part.
  std::filesystem::resize_file(dir / "set/sub/b.bin", 200000);
  // The second entry is written without kStateChecked, so this part covers both a checked and an
  // unchecked entry.
  a->state &= uint8_t(~kStateChecked);
  const BencValue unchecked = reparsed(build_resume_entry(*a, true, kNow));
  // c.bin's pieces 7 to 9 are dropped from either entry: 10 - 3 = 7, and a check is due either
  // way.
  for (const BencValue* entry : {&e, &unchecked}) {
    auto b = fresh();
    apply_resume(*b, *entry, defaults, kNow);
    EXPECT_EQ(b->pieces_had, 7u);
    EXPECT_FALSE(b->has_state(kStateChecked));
  }
}

TEST_F(ResumeData, AFailedTorrentComesBackFailedUnderAKeyOlderReadersSkip) {
  auto a = torrent_on_disk();
  a->error_text = u"Access denied";
  a->state |= kStateError;
  const BencValue e = reparsed(build_resume_entry(*a, true, kNow));
  // The UTF-16 error text is written as an ASCII string here.
  ASSERT_NE(e.get_string("error"), nullptr);
  EXPECT_EQ(*e.get_string("error"), "Access denied");
  auto b = fresh();
  const ResumeApplied applied = apply_resume(*b, e, defaults, kNow);
  EXPECT_TRUE(applied.restored);
  EXPECT_FALSE(applied.refused);
  // A failed torrent is reported as not started.
  EXPECT_EQ(applied.started, 0);
  EXPECT_TRUE(b->has_state(kStateError));
  EXPECT_EQ(b->error_text, u"Access denied");
  // A torrent without an error writes no such key.
  a->state &= uint8_t(~kStateError);
  // error_text is still set, but without kStateError no "error" key is written.
  EXPECT_EQ(reparsed(build_resume_entry(*a, true, kNow)).find("error"), nullptr);
}

TEST_F(ResumeData, PeersFromAnHourOldFileComeBackStale) {
  auto a = torrent_on_disk();
  PeerReport r;
  r.address = 0x7F000005;
  r.port = 7000;
  vx::add_peer(*a, r, kNow);
  const BencValue e = reparsed(build_resume_entry(*a, true, kNow));
  auto b = fresh();
  // Applied kResumeStaleAge after the save, the peer is kept but marked stale, with its port
  // intact.
  apply_resume(*b, e, defaults, kNow + kResumeStaleAge);
  ASSERT_EQ(b->peer_entries.size(), 1u);
  EXPECT_TRUE(b->peer_entries[0]->stale);
  EXPECT_EQ(b->peer_entries[0]->port, 7000);
}

TEST_F(ResumeData, CompactAllocationsSlotMapRoundTripsAndABadOneForcesACheck) {
  auto a = torrent_on_disk();
  a->state |= kStateChecked;
  // Once the storage has slot maps, the writer adds "physmap".
  ASSERT_TRUE(a->storage->create_empty_maps());
  BencValue e = reparsed(build_resume_entry(*a, true, kNow));
  ASSERT_NE(e.find("physmap"), nullptr);
  auto b = fresh();
  apply_resume(*b, e, defaults, kNow);
  EXPECT_TRUE(b->storage->has_slot_maps());
  EXPECT_EQ(b->storage->slot_map_bytes(), a->storage->slot_map_bytes());
  // A good slot map keeps the torrent checked.
  EXPECT_TRUE(b->has_state(kStateChecked));

  // A malformed map does not refuse the entry, but the torrent loses kStateChecked.
  e.dict_set("physmap", BencValue::make_string("\x01\x00"));
  auto c = fresh();
  apply_resume(*c, e, defaults, kNow);
  EXPECT_FALSE(c->has_state(kStateChecked));
}

}  // namespace
}  // namespace vx
