// The torrent maker: listing order, piece length, tracker tiers, the written
// metainfo, hashing through a disk thread, and byte-identity of the info
// dictionary with mktorrent's for the same input.
#include "app/torrent_maker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_test_support.h"
#include "app/torrent_files.h"
#include "base/bencode.h"
#include "base/text_codec.h"
#include "engine/metainfo.h"
#include "platform/error_codes.h"
#include "platform/utf.h"

namespace vx {
namespace {

using test::TempFolder;

// The maker's functions take UTF-16 paths; test paths are written in UTF-8.
std::u16string wide(const std::string& s) { return os::utf8_to_utf16(s); }

void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Converts each listed path back to UTF-8, in listing order, so tests compare with plain strings.
std::vector<std::string> listed_paths(const MakerSource& s) {
  std::vector<std::string> out;
  for (const MakerFile& f : s.files) out.push_back(wide_to_utf8(f.path));
  return out;
}

// Hashes a source on a disk thread of its own, delivering completions here.
struct MadeTorrent {
  // Set from maker.succeeded() once the run ends or the 60-second wait runs out.
  bool ok = false;
  // Text from the listing or from a refused start; stays empty when hashing began.
  std::string error;
  // The maker's error_code(); 0 when no disk error was met.
  int disk_error = 0;
  MakerSource source;
  uint32_t piece_length = 0;
  // Filled from hashes(): one 20-byte SHA-1 digest per piece, pieces in order, as the hashing
  // tests slice it.
  std::string hashes;
};

// Lists the source first and returns only the listing's error when that fails, before any disk
// thread exists. `before_hashing` runs between listing and hashing, so a test can change files the
// listing already counted. Completions reach the maker only through deliver_disk_completions on
// this thread, so the loop polls every 200 microseconds until the maker finishes or 60 seconds
// pass.
MadeTorrent make(const std::string& path, uint32_t piece_length = 0,
                 const std::function<void(const MakerSource&)>& before_hashing = {}) {
  MadeTorrent out;
  MakerListing listing = list_maker_source(wide(path));
  if (!listing.error.empty()) {
    out.error = listing.error;
    return out;
  }
  if (before_hashing) before_hashing(listing.source);
  DiskThread disk;
  if (!disk.start()) {
    out.error = "no disk thread";
    return out;
  }
  TorrentMaker maker(disk);
  // start writes its reason into out.error when it refuses, e.g. for data of 0 bytes.
  if (!maker.start(listing.source, piece_length, out.error)) return out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!maker.finished() && std::chrono::steady_clock::now() < deadline) {
    disk.deliver_disk_completions();
    usleep(200);
  }
  // Completions still queued when the thread stops are delivered once more before results are
  // read.
  disk.stop(10000);
  disk.deliver_disk_completions();
  out.ok = maker.succeeded();
  out.disk_error = maker.error_code();
  out.source = maker.source();
  out.piece_length = maker.piece_length();
  out.hashes = maker.hashes();
  return out;
}

// The raw bytes of the "info" value of a .torrent file.
std::string info_bytes(const std::string& torrent) {
  InfoSpan span;
  if (!BencValue::parse_whole(torrent, &span)) return {};
  return std::string(span.bytes());
}

// Smallest n with 2^n >= v, which for a power of two is its exponent: 32768 gives 15, 131072 gives
// 17.
int log2_of(uint32_t v) {
  int n = 0;
  while ((1u << n) < v) ++n;
  return n;
}

// ------------------------------------------------------------ listing

TEST(TorrentMakerListing, FolderFilesComeSortedByPathBytesLikeMktorrent) {
  TempFolder tmp;
  const std::string root = tmp / "src";
  for (const char* name : {"aa", "a/b", "a.txt", "B/x", "a-z/q", ".hidden", "empty"})
    write_text(root + "/" + name, name == std::string("empty") ? "" : "x");
  std::filesystem::create_directories(root + "/emptydir");
  MakerListing l = list_maker_source(wide(root));
  ASSERT_EQ(l.error, "");
  EXPECT_TRUE(l.source.multi_file);
  EXPECT_EQ(l.source.name, u"src");
  // Byte order: '.' 0x2E before 'B' 0x42 before 'a'; among "a-z", "a.txt" and "a/b", '-' 0x2D <
  // '.' 0x2E < '/' 0x2F, and "aa" comes last as 'a' 0x61 is above all of them.
  EXPECT_EQ(listed_paths(l.source),
            (std::vector<std::string>{".hidden", "B/x", "a-z/q", "a.txt", "a/b", "aa", "empty"}));
  EXPECT_EQ(l.source.total_size, 6u);
}

TEST(TorrentMakerListing, LinkedFoldersAndPipesAreSkippedLinkedFilesTaken) {
  TempFolder tmp;
  const std::string root = tmp / "src";
  write_text(root + "/real/f", "abc");
  // "loop" points back at the parent, so following it would recurse; "outside" leaves the source;
  // "link" is a link to a regular file.
  std::filesystem::create_directory_symlink("..", root + "/loop");
  std::filesystem::create_directory_symlink(tmp.path(), root + "/outside");
  std::filesystem::create_symlink("real/f", root + "/link");
  ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);
  MakerListing l = list_maker_source(wide(root));
  ASSERT_EQ(l.error, "");
  // The file link is listed under its own name, while both folder links and the pipe are left out.
  EXPECT_EQ(listed_paths(l.source), (std::vector<std::string>{"link", "real/f"}));
}

TEST(TorrentMakerListing, TrailingSlashesAreDroppedAndTheRootRefused) {
  TempFolder tmp;
  write_text(tmp / "Data/f", "x");
  MakerListing l = list_maker_source(wide(tmp / "Data//"));
  ASSERT_EQ(l.error, "");
  EXPECT_EQ(l.source.name, u"Data");

  // "/" is refused with the same wording as a missing path, and an empty name gets a message of
  // its own.
  EXPECT_NE(list_maker_source(u"/").error.find("cannot be found"), std::string::npos);
  EXPECT_NE(list_maker_source(wide(tmp / "missing")).error.find("'" + tmp / "missing" + "' cannot be found"),
            std::string::npos);
  EXPECT_EQ(list_maker_source(u"").error, "Please enter the name of a file or directory.");
}

TEST(TorrentMakerListing, TheQuestionComesOnceAtTheThousandAndFirstFile) {
  for (size_t count : {size_t(1000), size_t(1002)}) {
    SCOPED_TRACE(count);
    TempFolder tmp;
    const std::string root = tmp / "many";
    std::filesystem::create_directories(root);
    // Each temporary ofstream creates an empty file f0, f1 and so on.
    for (size_t i = 0; i < count; ++i) std::ofstream(root + "/f" + std::to_string(i));
    int asked = 0;
    // The callback counts calls and agrees: 1000 files never ask, 1002 ask once and not for each
    // file past 1000.
    MakerListing yes = list_maker_source(wide(root), [&] {
      ++asked;
      return true;
    });
    EXPECT_EQ(asked, count > 1000 ? 1 : 0);
    EXPECT_EQ(yes.source.files.size(), count);
    if (count > 1000) {
      // Answering no marks the listing cancelled and leaves no files in it.
      MakerListing no = list_maker_source(wide(root), [] { return false; });
      EXPECT_TRUE(no.cancelled);
      EXPECT_TRUE(no.source.files.empty());
    }
  }
}

// ------------------------------------------------------------ piece length and tiers

TEST(TorrentMakerPieceLength, ChosenFromTheSizeOrGivenAndDoubledUntilTheReaderTakesIt) {
  constexpr uint64_t MiB = 1 << 20;
  constexpr uint64_t GiB = 1024 * MiB;
  struct Case {
    uint64_t total;
    uint32_t requested;
    uint32_t expected;
  } cases[] = {
      {100, 0, 32768},
      {10 * MiB, 0, 32768},
      {700 * MiB, 0, 1 << 20},
      {20 * GiB, 0, 4 << 20},
      {500 * GiB, 0, 8 << 20},           // 4 MiB would make 128,000 pieces
      {10 * GiB, 32768, 256 << 10},     // a given length is doubled as well
      {100, 1 << 20, 1 << 20},
      {2048 * GiB, 0, 0},                // no length up to 16 MiB fits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    // Worked numbers: 500 GiB in 4 MiB pieces is 128000 pieces, in 8 MiB 64000; a requested 32768
    // for 10 GiB would be 327680 pieces and is doubled to 256 KiB, 40960 pieces; 2048 GiB in 16
    // MiB is still 131072, so 0 is returned.
    EXPECT_EQ(choose_piece_length(c.total, c.requested), c.expected);
  }
  EXPECT_TRUE(valid_piece_length(32768));
  // 16384 is too small, 49152 is no power of two and 32 MiB is too large.
  EXPECT_FALSE(valid_piece_length(16384));
  EXPECT_FALSE(valid_piece_length(49152));
  EXPECT_FALSE(valid_piece_length(32u << 20));
}

TEST(TorrentMakerTiers, EmptyLinesSeparateTiers) {
  using Tiers = std::vector<std::vector<std::string>>;
  // CRLF line ends are accepted, several blank lines in a row make a single break, leading blank
  // lines make no empty tier, and empty text gives no tiers.
  EXPECT_EQ(tracker_tiers_from_text("http://a/announce"), (Tiers{{"http://a/announce"}}));
  EXPECT_EQ(tracker_tiers_from_text("A\r\n\r\nB\r\n"), (Tiers{{"A"}, {"B"}}));
  EXPECT_EQ(tracker_tiers_from_text("A\nB\n\n\n\nC"), (Tiers{{"A", "B"}, {"C"}}));
  EXPECT_EQ(tracker_tiers_from_text("\n\nA"), (Tiers{{"A"}}));
  EXPECT_EQ(tracker_tiers_from_text(""), Tiers{});
}

TEST(TorrentMakerWriting, AnnounceListOnlyWithMoreThanOneUrlAndTheReaderLoadsTheResult) {
  // A 100-byte single file in 32768-byte pieces is one piece, so one 20-byte hash is given.
  MakerSource s;
  s.name = u"f";
  s.base_path = u"/tmp/f";
  s.files = {{u"f", 100}};
  s.total_size = 100;
  const std::string hashes(20, 'h');
  struct Case {
    std::vector<std::vector<std::string>> tiers;
    bool has_announce;
    bool has_list;
  } cases[] = {
      {{}, false, false},
      {{{"http://a/ann"}}, true, false},
      {{{"http://a/ann"}, {"http://b/ann"}}, true, true},
      {{{"http://a/ann", "http://b/ann"}}, true, true},
  };
  for (const Case& c : cases) {
    MakerOptions o;
    o.tiers = c.tiers;
    o.comment = u"caf\u00e9";
    o.creation_date = 1700000000;
    const std::string bytes = encode_torrent_file(s, 32768, hashes, o);
    std::optional<BencValue> v = BencValue::parse_whole(bytes);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->find("announce") != nullptr, c.has_announce);
    EXPECT_EQ(v->find("announce-list") != nullptr, c.has_list);
    // "announce" is the first URL of the first tier; "announce-list" appears once there is more
    // than one URL, whether in one tier or across tiers.
    if (c.has_announce) EXPECT_EQ(*v->get_string("announce"), c.tiers[0][0]);
    if (c.has_list) EXPECT_EQ(v->get_list("announce-list")->size(), c.tiers.size());
    // The comment is stored as UTF-8 and "encoding" says so.
    EXPECT_EQ(*v->get_string("comment"), "caf\xc3\xa9");
    EXPECT_EQ(*v->get_string("encoding"), "utf-8");
    EXPECT_EQ(v->get_int64("creation date"), 1700000000);
    std::string reason;
    // The reader must accept what the writer made, with the one piece counted.
    std::optional<Metainfo> m = load_metainfo(bytes, &reason);
    ASSERT_TRUE(m) << reason;
    EXPECT_EQ(m->piece_count, 1u);
  }
}

// ------------------------------------------------------------ hashing

TEST(TorrentMakerHashing, PiecesRunAcrossFileBoundariesAndTheLastIsShort) {
  TempFolder tmp;
  const std::string root = tmp / "data";
  test::write_data_file(root + "/one", 50000, 1);
  test::write_data_file(root + "/two", 30000, 2);
  MadeTorrent t = make(root, 32768);
  ASSERT_TRUE(t.ok) << t.error;
  // 50000 plus 30000 bytes is 80000: pieces cover 0 to 32767, 32768 to 65535 (across the file
  // boundary at 50000) and a short last piece of 14464 bytes, which substr cuts to length.
  const std::string all = test::file_bytes(root + "/one") + test::file_bytes(root + "/two");
  ASSERT_EQ(t.hashes.size(), 3 * 20u);
  for (size_t i = 0; i < 3; ++i) {
    const std::string piece = all.substr(i * 32768, 32768);
    EXPECT_EQ(t.hashes.substr(i * 20, 20), std::string(sha1_hash(piece.data(), piece.size()).view()))
        << "piece " << i;
  }
}

TEST(TorrentMakerHashing, AFileThatVanishesStopsTheRunWithAnError) {
  TempFolder tmp;
  const std::string root = tmp / "data";
  test::write_data_file(root + "/a", 100000, 1);
  test::write_data_file(root + "/b", 100000, 2);
  // b is deleted after the listing counted it, so hashing meets a missing file and the run ends
  // with err::file_not_found.
  MadeTorrent t = make(root, 32768, [&](const MakerSource&) { std::filesystem::remove(root + "/b"); });
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.disk_error, err::file_not_found);
}

TEST(TorrentMakerHashing, EmptyDataIsRefusedAndCancelEndsQuietly) {
  TempFolder tmp;
  write_text(tmp / "e/empty", "");
  MadeTorrent e = make(tmp / "e");
  EXPECT_FALSE(e.ok);
  // Zero bytes are refused at start, with out.error holding the message.
  EXPECT_EQ(e.error, "The size of the selected data is 0 bytes. Please specify another file or directory.");

  test::write_data_file(tmp / "big", 8 << 20, 3);
  MakerListing l = list_maker_source(wide(tmp / "big"));
  DiskThread disk;
  ASSERT_TRUE(disk.start());
  TorrentMaker maker(disk);
  std::string why;
  ASSERT_TRUE(maker.start(l.source, 32768, why));
  // Cancelled right after start: 8 MiB cannot be hashed before the cancel takes hold in most runs,
  // so progress stays below 1000 permille.
  maker.cancel();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!maker.finished() && std::chrono::steady_clock::now() < deadline) {
    disk.deliver_disk_completions();
    usleep(200);
  }
  EXPECT_TRUE(maker.finished());
  EXPECT_TRUE(maker.cancelled());
  EXPECT_FALSE(maker.succeeded());
  // A cancel is not reported as a disk error.
  EXPECT_EQ(maker.error_code(), 0);
  EXPECT_LT(maker.progress_permille(), 1000u);
}

// ------------------------------------------------------------ mktorrent

TEST(TorrentMakerIdentity, InfoDictionaryIsByteIdenticalToMktorrents) {
  // `command -v` through the shell tells whether mktorrent can be run; without it the test is
  // skipped.
  if (std::system("command -v mktorrent >/dev/null 2>&1") != 0) GTEST_SKIP() << "mktorrent is not installed";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, uint64_t>> files;  // relative path, size ("" path: single file)
    uint32_t piece_length;
    bool private_torrent;
  } cases[] = {
      {"single file, not a multiple", {{"", 100000}}, 32768, false},
      {"single file, a multiple", {{"", 131072}}, 32768, true},
      {"single file, one byte", {{"", 1}}, 65536, false},
      {"nested folders beside names", {{"a/b", 40000}, {"a.txt", 5}, {"B/x", 70000}, {"a-z/q", 3}, {"aa", 1}},
       32768, false},
      {"empty files", {{"e1", 0}, {"sub/e2", 0}, {"data", 65536}, {"z/e3", 0}}, 32768, true},
      {"utf-8 names", {{"caf\xc3\xa9.txt", 1000}, {"\xe6\x97\xa5\xe6\x9c\xac/\xe8\xaa\x9e", 70000},
                       {"\xc3\x85ngstr\xc3\xb6m/x", 2}}, 65536, false},
      {"deep, multiple of the piece length", {{"x/y/z/w", 262144}, {"x/y/v", 131072}}, 131072, true},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    // The counter gives each case its own source name, src0, src1 and so on.
    std::string source = tmp / ("src" + std::to_string(index++));
    // Each file gets its own seed, so no two files hold the same bytes.
    uint32_t seed = 1;
    for (const auto& [path, size] : c.files) {
      const std::string full = path.empty() ? source : source + "/" + path;
      test::write_data_file(full, size, seed++);
    }
    const std::string mk_out = tmp / "mk.torrent";
    // mktorrent's -l takes the exponent, e.g. 32768 gives "-l 15"; -p marks it private, and the
    // paths are single-quoted for the shell.
    const std::string cmd = "mktorrent -l " + std::to_string(log2_of(c.piece_length)) +
                            (c.private_torrent ? " -p" : "") + " -o '" + mk_out + "' '" + source + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string theirs = info_bytes(test::file_bytes(mk_out));
    ASSERT_FALSE(theirs.empty());

    MadeTorrent t = make(source, c.piece_length);
    ASSERT_TRUE(t.ok) << t.error;
    // Only the info dictionary is compared, since the rest of the file may differ between the two
    // tools.
    const std::string ours = encode_info_dictionary(t.source, t.piece_length, t.hashes, c.private_torrent);
    EXPECT_EQ(ours, theirs);
    // The SHA-1 of those bytes, the torrent's info hash, must match as well.
    EXPECT_EQ(sha1_hex(sha1_hash(ours.data(), ours.size())), sha1_hex(sha1_hash(theirs.data(), theirs.size())));
  }
}

// ------------------------------------------------------------ the command

TEST(CreateCommand, WritesTheTorrentOrSaysClearlyWhyNot) {
  TempFolder tmp;
  test::write_data_file(tmp / "data/f1", 70000, 1);
  write_text(tmp / "empty/e", "");
  std::filesystem::create_directories(tmp / "a-folder");
  struct Case {
    std::vector<std::string> args;
    int code;
    // Usage errors such as a bad piece length or a missing value exit with 2; failures while
    // making or saving exit with 1.
    std::string message;  // in stderr ("" for success)
  } cases[] = {
      {{"--create", tmp / "missing"}, 1, "cannot be found"},
      {{"--create", tmp / "empty"}, 1, "The size of the selected data is 0 bytes"},
      {{"--create", tmp / "data", "--output", tmp / "no/such/folder/x.torrent"}, 1, "Unable to save to"},
      {{"--create", tmp / "data", "--output", tmp / "a-folder"}, 1, "Unable to save to"},
      {{"--create", tmp / "data", "--piece-length", "1000"}, 2, "power of two"},
      {{"--create"}, 2, "needs a value"},
      {{"--create", tmp / "data", "--tracker", "http://127.0.0.1:1/announce", "--tracker", "http://b/a,http://c/a",
        "--comment", "hello", "--private", "--output", tmp / "out.torrent", "--plain"},
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    std::vector<std::string> argv = {VELLOX_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::ChildProcess p(argv);
    std::string err;
    while (auto line = p.read_error_line(std::chrono::seconds(20))) err += *line + "\n";
    EXPECT_EQ(p.wait(std::chrono::seconds(20)), c.code) << err;
    if (!c.message.empty()) EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  std::string reason;
  // out.torrent is the one made by the last, successful case: 70000 bytes in 32768-byte pieces
  // gives 3 pieces.
  std::optional<Metainfo> m = load_metainfo(test::file_bytes(tmp / "out.torrent"), &reason);
  ASSERT_TRUE(m) << reason;
  EXPECT_EQ(m->piece_count, 3u);
  std::optional<BencValue> v = BencValue::parse_whole(test::file_bytes(tmp / "out.torrent"));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->get_string("announce"), "http://127.0.0.1:1/announce");
  // Each --tracker makes one tier, and commas inside one value put several URLs in the same tier.
  EXPECT_EQ(BencWriter::encode(*v->find("announce-list")),
            "ll27:http://127.0.0.1:1/announceel10:http://b/a10:http://c/aee");
  EXPECT_EQ(*v->get_string("comment"), "hello");
  EXPECT_EQ(v->get_dict("info")->get_int("private"), 1);
  // No file named out.torrent.new may be left beside the result.
  EXPECT_FALSE(std::filesystem::exists(tmp / "out.torrent.new"));
}

TEST(CreateCommand, SeedStartsSeedingTheNewTorrentFromWhereTheDataIs) {
  TempFolder tmp;
  test::write_data_file(tmp / "data/one.bin", 100000, 5);
  test::ChildProcess p({VELLOX_PROGRAM, "--create", tmp / "data", "--output", tmp / "d.torrent", "--seed",
                        "--settings", tmp / "cfg", "--port", "0", "--plain"});
  bool created = false;
  bool complete = false;
  while (auto line = p.read_line(std::chrono::seconds(30))) {
    // rfind at position 0 is a prefix test on the line.
    created |= line->rfind("Created ", 0) == 0;
    // The torrent is named after the folder, so "data: complete" means its data check found every
    // piece.
    if (line->find("data: complete") != std::string::npos) {
      complete = true;
      break;
    }
  }
  EXPECT_TRUE(created);
  EXPECT_TRUE(complete) << "the data check of the new torrent did not find every piece";
  // The --seed run keeps going after it is complete; SIGTERM must end it with 0.
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(std::chrono::seconds(20)), 0);
}

}  // namespace
}  // namespace vx
