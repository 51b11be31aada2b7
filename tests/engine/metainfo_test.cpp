/*
 * Checks load_metainfo and load_metainfo_file against torrent trees built in code as BencValue and
 * encoded with BencWriter. Each case differs from a valid torrent in one place. The helpers keep
 * the piece hashes consistent with the file lengths, so a test can break exactly one rule and
 * compare the reason string the loader gives. The tests cover single- and multi-file fields, the
 * bounds on piece length, piece count and total size, path and encoding rules, tracker tiers, DHT
 * nodes passed to the hook set through set_dht_node_hook, and loading from a file.
 */
#include "engine/metainfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bencode.h"
#include "base/sha1.h"
#include "support/temp_folder.h"

namespace vx {
namespace {

using namespace std::string_literals;
using B = BencValue;

// Distinct bytes per piece, so that a shifted copy would show.
std::string piece_hashes(uint64_t count) {
  // Twenty bytes per piece, all equal to 'a' + i % 26. Piece 3 is twenty 'd' bytes, as
  // SingleFileFieldsAndInfoHash checks, and a string shifted by a byte no longer lines up.
  std::string out;
  out.reserve(count * 20);
  for (uint64_t i = 0; i < count; ++i) out.append(20, char('a' + i % 26));
  return out;
}

// Rounds up: 100000 bytes in pieces of 32768 give 4 pieces, the last one 1696 bytes long.
uint64_t pieces_for(uint64_t total, uint32_t piece_length) {
  return (total + piece_length - 1) / piece_length;
}

// With the defaults, 100000 bytes in 4 pieces. A length of zero or less gets an empty pieces
// string, so the count checks decide the result.
B single_info(int64_t length = 100000, uint32_t piece_length = 32768) {
  B info = B::make_dict();
  info.dict_set("length", B::make_int(length));
  info.dict_set("name", B::make_string("file.bin"));
  info.dict_set("piece length", B::make_int(piece_length));
  info.dict_set("pieces",
                B::make_string(piece_hashes(length > 0 ? pieces_for(uint64_t(length), piece_length) : 0)));
  return info;
}

B path_list(std::initializer_list<const char*> parts) {
  B list = B::make_list();
  for (const char* p : parts) list.list_append(B::make_string(p));
  return list;
}

// `key` lets a test store the path under another name, such as "path.utf-8".
B file_entry(B path, int64_t length, std::string_view key = "path") {
  B f = B::make_dict();
  f.dict_set("length", B::make_int(length));
  f.dict_set(key, std::move(path));
  return f;
}

// A multi-file info whose "pieces" fits the sum of the (non-negative) lengths.
B multi_info(std::vector<B> files, const char* name = "folder", uint32_t piece_length = 32768) {
  // The total is summed as unsigned. An entry with no length adds what get_int64 returns for it,
  // which the offsets test expects to be zero.
  uint64_t total = 0;
  B list = B::make_list();
  for (B& f : files) {
    total += uint64_t(f.get_int64("length"));
    list.list_append(std::move(f));
  }
  B info = B::make_dict();
  info.dict_set("files", std::move(list));
  info.dict_set("name", B::make_string(name));
  info.dict_set("piece length", B::make_int(piece_length));
  info.dict_set("pieces", B::make_string(piece_hashes(pieces_for(total, piece_length))));
  return info;
}

// The announce key becomes the single tier that the field test expects.
B torrent_with(B info) {
  B root = B::make_dict();
  root.dict_set("announce", B::make_string("http://tracker.example/announce"));
  root.dict_set("info", std::move(info));
  return root;
}

// Encodes first, so every case goes through the byte parser and the hash is taken from real
// bencoded text.
std::optional<Metainfo> load(const B& root, std::string* reason = nullptr) {
  return load_metainfo(BencWriter::encode(root), reason);
}

// Records what the node hook receives for the lifetime of the object.
class NodeRecorder {
 public:
  // The hook is set through a free function, so the destructor has to clear it. Otherwise a later
  // load would call into a recorder that no longer exists.
  NodeRecorder() {
    set_dht_node_hook([this](const std::string& host, int port) { nodes.emplace_back(host, port); });
  }
  ~NodeRecorder() { set_dht_node_hook(nullptr); }
  std::vector<std::pair<std::string, int>> nodes;
};

// --- A whole file ---------------------------------------------------------------

TEST(Metainfo, SingleFileFieldsAndInfoHash) {
  B root = torrent_with(single_info(100000, 32768));
  root.dict_set("comment", B::make_string("hello"));
  // The creation date is 2^32 + 1700000000. Only its low 32 bits are kept, which gives 1700000000.
  root.dict_set("creation date", B::make_int((int64_t{1} << 32) + 1700000000));
  B info = single_info(100000, 32768);
  info.dict_set("private", B::make_int(1));
  // info is set again after "private" is added, so the hashed dictionary and the one read are the
  // same object.
  root.dict_set("info", info);

  std::optional<Metainfo> m = load(root);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->info_hash, sha1_hash(BencWriter::encode(info)));
  EXPECT_EQ(m->name, u"file.bin");
  EXPECT_FALSE(m->multi_file);
  EXPECT_EQ(m->folder_name, u"");
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0].path, u"file.bin");
  EXPECT_EQ(m->files[0].length, 100000u);
  EXPECT_EQ(m->files[0].offset, 0u);
  EXPECT_EQ(m->total_size, 100000u);
  EXPECT_EQ(m->piece_length, 32768u);
  EXPECT_EQ(m->piece_count, 4u);
  EXPECT_EQ(m->piece_hashes, piece_hashes(4));
  EXPECT_EQ(m->piece_hash(3), std::string(20, 'd'));
  EXPECT_TRUE(m->is_private);
  EXPECT_EQ(m->creation_date, 1700000000u);  // low 32 bits
  EXPECT_EQ(m->comment, u"hello");
  EXPECT_EQ(m->code_page, 0u);
  EXPECT_EQ(m->tracker_tiers, (std::vector<std::vector<std::u16string>>{{u"http://tracker.example/announce"}}));
}

// Optional keys of the wrong kind read as absent rather than refusing the torrent. A private flag
// of 0 is false.
TEST(Metainfo, OptionalFieldsAbsentOrOfAnotherKind) {
  B root = torrent_with(single_info());
  root.dict_set("creation date", B::make_string("yesterday"));
  B info = single_info();
  info.dict_set("private", B::make_string("1"));
  root.dict_set("info", info);
  std::optional<Metainfo> m = load(root);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->comment);
  EXPECT_EQ(m->creation_date, 0u);
  EXPECT_FALSE(m->is_private);

  info.dict_set("private", B::make_int(0));
  root.dict_set("info", info);
  ASSERT_TRUE(load(root));
  EXPECT_FALSE(load(root)->is_private);
}

// Bytes after the root dictionary are ignored, even when they are valid bencoding with an info
// key. The hash still covers only the dictionary inside the root.
TEST(Metainfo, TrailingBytesIgnoredAndHashUnchanged) {
  const std::string bytes = BencWriter::encode(torrent_with(single_info()));
  std::optional<Metainfo> plain = load_metainfo(bytes);
  ASSERT_TRUE(plain);
  for (const std::string& tail : {"x"s, "\0\0\0"s, "d4:infoi1ee"s, "garbage that is not bencoding"s}) {
    std::optional<Metainfo> m = load_metainfo(bytes + tail);
    ASSERT_TRUE(m) << tail;
    EXPECT_EQ(m->info_hash, plain->info_hash);
  }
}

TEST(Metainfo, StructureRejections) {
  const std::string good = BencWriter::encode(torrent_with(single_info()));
  B info_string = torrent_with(single_info());
  info_string.dict_set("info", B::make_string("info"));
  B nested = B::make_dict();
  nested.dict_set("wrapper", torrent_with(single_info()));
  B no_name = single_info();
  // Dictionary entries are kept sorted by key (length, name, piece length, pieces), so index 1 is
  // "name". The assertion below checks this.
  no_name.as_dict()->erase(no_name.as_dict()->begin() + 1);  // "name"
  ASSERT_FALSE(no_name.find("name"));
  B name_int = single_info();
  name_int.dict_set("name", B::make_int(5));

  // Cutting the last byte of a valid file gives "not bencoded". An info dictionary one level down
  // does not count. A name that is missing or an integer both give "no name".
  const std::pair<std::string, std::string> cases[] = {
      {"", "not bencoded"},
      {good.substr(0, good.size() - 1), "not bencoded"},
      {"li1ee", "not a dictionary"},
      {"d8:announce1:xe", "no info dictionary"},
      {BencWriter::encode(nested), "no info dictionary"},  // only the outermost counts
      {BencWriter::encode(info_string), "info is not a dictionary"},
      {BencWriter::encode(torrent_with(no_name)), "no name"},
      {BencWriter::encode(torrent_with(name_int)), "no name"},
  };
  for (const auto& [bytes, want] : cases) {
    std::string reason;
    EXPECT_FALSE(load_metainfo(bytes, &reason)) << bytes;
    EXPECT_EQ(reason, want) << bytes;
  }
}

// Two "info" keys: the hash and the content must come from the same one.
TEST(Metainfo, RepeatedInfoKeyUsesTheHashedOne) {
  // The second info key is the one hashed, and its name and length are the ones read. So the hash
  // and the content can never come from different dictionaries.
  const std::string first = "d6:lengthi1e4:name1:a12:piece lengthi32768e6:pieces20:" + std::string(20, 'A') + "e";
  const std::string second = "d6:lengthi2e4:name1:b12:piece lengthi32768e6:pieces20:" + std::string(20, 'B') + "e";
  std::optional<Metainfo> m = load_metainfo("d4:info" + first + "4:info" + second + "e");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->info_hash, sha1_hash(second));
  EXPECT_EQ(m->name, u"b");
  EXPECT_EQ(m->total_size, 2u);
}

// --- Limits -----------------------------------------------------------------------

TEST(Metainfo, PieceLengthLimits) {
  // Accepted piece lengths run from 32768 (2^15) to 16777216 (2^24). Only the low 32 bits are
  // read, so 2^32 + 32768 counts as 32768, and a negative value is out of range.
  const struct {
    int64_t piece_length;
    bool ok;
  } cases[] = {
      {0, false},         {32767, false},    {32768, true},   {65536, true},
      {16777216, true},   {16777217, false}, {-32768, false},
      {(int64_t{1} << 32) + 32768, true},  // only the low 32 bits count
  };
  for (const auto& c : cases) {
    B info = single_info(1000000, 32768);
    info.dict_set("piece length", B::make_int(c.piece_length));
    const uint32_t low = uint32_t(c.piece_length);
    // A rejected case needs only one hash, because the piece length is checked before the pieces
    // string.
    info.dict_set("pieces", B::make_string(piece_hashes(c.ok ? pieces_for(1000000, low) : 1)));
    std::string reason;
    std::optional<Metainfo> m = load(torrent_with(info), &reason);
    EXPECT_EQ(m.has_value(), c.ok) << c.piece_length;
    if (m) {
      EXPECT_EQ(m->piece_length, low);
    } else {
      EXPECT_EQ(reason, "piece length out of range");
    }
  }
}

// At most 65534 pieces. 65534 * 32768 - 1 bytes still rounds up to 65534, and one byte past 65534
// * 32768 makes 65535, which is refused. A total of zero gives zero pieces, which is refused too.
TEST(Metainfo, PieceCountLimits) {
  const struct {
    int64_t total;
    uint32_t piece_length;
    uint32_t pieces;  // 0: rejected
  } cases[] = {
      {1, 32768, 1},
      {32768, 32768, 1},
      {32769, 32768, 2},
      {int64_t{65534} * 32768, 32768, 65534},
      {int64_t{65534} * 32768 - 1, 32768, 65534},
      {int64_t{65534} * 32768 + 1, 32768, 0},
      {int64_t{65535} * 32768, 32768, 0},
      {int64_t{65534} * 16777216, 16777216, 65534},
      {0, 32768, 0},
  };
  for (const auto& c : cases) {
    B info = single_info(c.total, c.piece_length);
    // Rejected cases get a single hash, since the count check comes before the pieces length
    // check.
    info.dict_set("pieces", B::make_string(piece_hashes(c.pieces ? c.pieces : 1)));
    std::string reason;
    std::optional<Metainfo> m = load(torrent_with(info), &reason);
    ASSERT_EQ(m.has_value(), c.pieces != 0) << c.total;
    if (m) {
      EXPECT_EQ(m->piece_count, c.pieces);
      EXPECT_EQ(m->total_size, uint64_t(c.total));
    } else {
      EXPECT_EQ(reason, "piece count out of range");
    }
  }
}

// The pieces string must be exactly 20 bytes per piece, 80 here. One byte short, one byte over, a
// hash missing, an empty string and an integer are all refused.
TEST(Metainfo, PiecesStringMustMatchTheCountExactly) {
  const struct {
    std::string pieces;
    bool ok;
  } cases[] = {
      {piece_hashes(4), true},
      {piece_hashes(4).substr(1), false},
      {piece_hashes(4) + "x", false},
      {piece_hashes(3), false},
      {"", false},
  };
  for (const auto& c : cases) {
    B info = single_info(100000, 32768);  // 4 pieces
    info.dict_set("pieces", B::make_string(c.pieces));
    std::string reason;
    EXPECT_EQ(load(torrent_with(info), &reason).has_value(), c.ok) << c.pieces.size();
    if (!c.ok) {
      EXPECT_EQ(reason, "piece hashes do not match the piece count");
    }
  }
  B info = single_info(100000, 32768);
  info.dict_set("pieces", B::make_int(0));
  EXPECT_FALSE(load(torrent_with(info)));
}

TEST(Metainfo, TotalSizeLimits) {
  const int64_t big = int64_t{1} << 39;
  // Totals of 2^40 and above are refused by the size check. 2^40 - 1 passes it but needs 65536
  // pieces of 2^24. A negative length is refused even when the sum stays positive. The three
  // lengths INT64_MAX, INT64_MAX and 2 add up to 2^64, which wraps to 0, and they are still
  // refused. Zero-length files may appear as long as the total is above zero.
  const struct {
    std::vector<int64_t> lengths;
    std::string reason;  // empty: loads
  } cases[] = {
      // 2^40 and more: refused by the size check itself.
      {{big, big}, "total size out of range"},
      {{int64_t{1} << 40}, "total size out of range"},
      {{big, big - 1}, "piece count out of range"},  // below 2^40, but too many pieces
      // A negative length, or one that wraps the sum back into range.
      {{-1}, "total size out of range"},
      {{100, -50}, "total size out of range"},
      {{INT64_MAX, INT64_MAX, 2}, "total size out of range"},
      {{0, 0}, "piece count out of range"},
      {{0, 5, 0}, ""},
  };
  for (const auto& c : cases) {
    B list = B::make_list();
    for (int64_t len : c.lengths) list.list_append(file_entry(path_list({"f"}), len));
    B info = multi_info({}, "folder", 16777216);
    info.dict_set("files", list);
    // One hash fits only the 5-byte case. Every other case has to fail on the size or count check
    // before the pieces length is compared.
    info.dict_set("pieces", B::make_string(piece_hashes(1)));
    std::string reason;
    std::optional<Metainfo> m = load(torrent_with(info), &reason);
    EXPECT_EQ(m.has_value(), c.reason.empty()) << c.reason;
    EXPECT_EQ(reason, c.reason);
  }
}

// --- Files and paths ----------------------------------------------------------------

TEST(Metainfo, MultiFileOffsetsAndFolderName) {
  std::vector<B> files;
  files.push_back(file_entry(path_list({"a.txt"}), 10));
  files.push_back(file_entry(path_list({"sub", "empty"}), 0));
  files.push_back(file_entry(path_list({"sub", "deep", "c.bin"}), 70000));
  B no_length = B::make_dict();
  no_length.dict_set("path", path_list({"z"}));
  files.push_back(no_length);
  // The folder name is trimmed of spaces and tabs, while name keeps them. An entry without a
  // length has length 0. A zero-length file has the same offset as the file after it. 70010 bytes
  // make 3 pieces.
  std::optional<Metainfo> m = load(torrent_with(multi_info(std::move(files), " \tMy Folder \t")));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->multi_file);
  EXPECT_EQ(m->name, u" \tMy Folder \t");
  EXPECT_EQ(m->folder_name, u"My Folder");
  ASSERT_EQ(m->files.size(), 4u);
  const struct {
    std::u16string path;
    uint64_t length, offset;
  } want[] = {{u"a.txt", 10, 0}, {u"sub/empty", 0, 10}, {u"sub/deep/c.bin", 70000, 10}, {u"z", 0, 70010}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(m->files[i].path, want[i].path);
    EXPECT_EQ(m->files[i].length, want[i].length);
    EXPECT_EQ(m->files[i].offset, want[i].offset);
  }
  EXPECT_EQ(m->total_size, 70010u);
  EXPECT_EQ(m->piece_count, 3u);
}

// A single file keeps its name untrimmed as its path, and has no folder name.
TEST(Metainfo, SingleFileNameKeepsItsSpaces) {
  B info = single_info();
  info.dict_set("name", B::make_string(" name "));
  std::optional<Metainfo> m = load(torrent_with(info));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->files[0].path, u" name ");
  EXPECT_EQ(m->folder_name, u"");
}

// Empty, "." and ".." components are dropped rather than refused, so ["..", "..", "etc", "passwd"]
// becomes etc/passwd and [".."] leaves an empty path that still loads. Slashes and backslashes
// inside a component are kept. A path that is not a list, is empty, or holds a non-string refuses
// the whole torrent.
TEST(Metainfo, PathRules) {
  B with_int = B::make_list();
  with_int.list_append(B::make_string("a"));
  with_int.list_append(B::make_int(5));
  B with_list = path_list({"a"});
  with_list.list_append(path_list({"b"}));
  const struct {
    B path;
    std::optional<std::u16string> want;  // nullopt: the whole file is rejected
    std::vector<std::u16string> components;
  } cases[] = {
      {path_list({"a", "..", "b"}), u"a/b", {u"a", u"b"}},
      {path_list({"a", "", ".", "b"}), u"a/b", {u"a", u"b"}},
      {path_list({"..", "..", "etc", "passwd"}), u"etc/passwd", {u"etc", u"passwd"}},
      {path_list({"..."}), u"...", {u"..."}},
      {path_list({".."}), u"", {}},
      {path_list({"a/b", "c\\d"}), u"a/b/c\\d", {u"a/b", u"c\\d"}},  // kept as given
      {with_int, std::nullopt, {}},
      {with_list, std::nullopt, {}},
      {B::make_list(), std::nullopt, {}},
      {B::make_string("a"), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    std::vector<B> files;
    // A valid first entry puts the case under test at index 1, after a nonzero offset.
    files.push_back(file_entry(path_list({"first"}), 1));
    files.push_back(file_entry(c.path, 1));
    std::string reason;
    std::optional<Metainfo> m = load(torrent_with(multi_info(std::move(files))), &reason);
    ASSERT_EQ(m.has_value(), c.want.has_value()) << BencWriter::encode(c.path);
    if (m) {
      EXPECT_EQ(m->files[1].path, *c.want);
      EXPECT_EQ(m->files[1].components, c.components);
    } else {
      EXPECT_EQ(reason, "bad file path");
    }
  }
}

// An entry that is not a dictionary has its own reason. A dictionary without a path counts as a
// bad path.
TEST(Metainfo, FileEntryRejections) {
  B no_path = B::make_dict();
  no_path.dict_set("length", B::make_int(1));
  const std::pair<B, std::string> cases[] = {
      {B::make_int(1), "file entry is not a dictionary"},
      {path_list({"a"}), "file entry is not a dictionary"},
      {no_path, "bad file path"},
  };
  for (const auto& [entry, want] : cases) {
    std::vector<B> files;
    files.push_back(file_entry(path_list({"ok"}), 1));
    files.push_back(entry);
    std::string reason;
    EXPECT_FALSE(load(torrent_with(multi_info(std::move(files))), &reason));
    EXPECT_EQ(reason, want);
  }
}

// --- Text encodings -------------------------------------------------------------------

TEST(Metainfo, EncodingSelectsTheCodePage) {
  // "cp" and "windows-" are followed by a number, in any letter case. Integers use their low 32
  // bits. Names such as utf-8, Big5, GBK or Shift-JIS map to fixed pages. Unknown names, a prefix
  // with no number, an empty string and a list all give 0. "ANSI" also gives 0.
  const struct {
    B encoding;
    uint32_t code_page;
  } cases[] = {
      {B::make_string("CP1251"), 1251},
      {B::make_string("cp1251"), 1251},
      {B::make_string("windows-1251"), 1251},
      {B::make_string("WINDOWS-1252"), 1252},
      {B::make_int(1251), 1251},
      {B::make_int((int64_t{1} << 32) + 932), 932},
      {B::make_string("ANSI"), 0},
      {B::make_string("utf-8"), 65001},
      {B::make_string("UTF8"), 65001},
      {B::make_string("Big5"), 950},
      {B::make_string("korean"), 949},
      {B::make_string("UHC"), 949},
      {B::make_string("chinese"), 936},
      {B::make_string("gb2312"), 936},
      {B::make_string("GBK"), 936},
      {B::make_string("japanese"), 932},
      {B::make_string("Shift-JIS"), 932},
      {B::make_string("latin-1"), 0},
      {B::make_string("windows-"), 0},
      {B::make_string("cp"), 0},
      {B::make_string(""), 0},
      {B::make_list(), 0},
  };
  for (const auto& c : cases) {
    B root = torrent_with(single_info());
    root.dict_set("encoding", c.encoding);
    std::optional<Metainfo> m = load(root);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->code_page, c.code_page) << BencWriter::encode(c.encoding);
  }
}

// "Привет" and "файл" in Windows-1251 and in UTF-8.
const std::string kHello1251 = "\xCF\xF0\xE8\xE2\xE5\xF2";
const std::string kFile1251 = "\xF4\xE0\xE9\xEB";
const std::string kHello8 = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
const std::string kFile8 = "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB";

// Adds an "8" to the UTF-8 names, so a test can tell which key was used. The comment only ever
// comes in the code page.
B cyrillic_torrent(bool with_utf8_names) {
  B entry = file_entry(path_list({kFile1251.c_str()}), 5);
  if (with_utf8_names) entry.dict_set("path.utf-8", path_list({(kFile8 + "8").c_str()}));
  std::vector<B> files;
  files.push_back(entry);
  B info = multi_info(std::move(files), kHello1251.c_str());
  if (with_utf8_names) info.dict_set("name.utf-8", B::make_string(kHello8 + "8"));
  B root = torrent_with(info);
  root.dict_set("encoding", B::make_string("CP1251"));
  root.dict_set("comment", B::make_string(kHello1251));
  return root;
}

TEST(Metainfo, NamesAndCommentUseTheCodePage) {
  std::optional<Metainfo> m = load(cyrillic_torrent(false));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, u"Привет");
  EXPECT_EQ(m->comment, u"Привет");
  EXPECT_EQ(m->files[0].path, u"файл");
}

TEST(Metainfo, Utf8NameWinsAndSwitchesThePaths) {
  std::optional<Metainfo> m = load(cyrillic_torrent(true));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->code_page, 1251u);
  EXPECT_EQ(m->name, u"Привет8");
  EXPECT_EQ(m->folder_name, u"Привет8");
  EXPECT_EQ(m->files[0].path, u"файл8");
  EXPECT_EQ(m->comment, u"Привет");  // the comment keeps the file's code page

  // With "name.utf-8" every entry needs "path.utf-8".
  B root = cyrillic_torrent(true);
  B info = *root.find("info");
  // "files" sorts first among the info keys, so begin() is the file list. The new entry has only a
  // plain path. pieces is set to one hash to fit the 6-byte total, which leaves the path as the
  // only fault.
  info.as_dict()->begin()->second.list_append(file_entry(path_list({"only-path"}), 1));
  info.dict_set("pieces", B::make_string(piece_hashes(1)));
  root.dict_set("info", info);
  std::string reason;
  EXPECT_FALSE(load(root, &reason));
  EXPECT_EQ(reason, "bad file path");
}

TEST(Metainfo, InvalidTextNeverRejects) {
  // Latin-1 bytes that are not UTF-8 fall back to the ANSI code page.
  B info = single_info();
  info.dict_set("name", B::make_string("caf\xE9"));
  B root = torrent_with(info);
  root.dict_set("announce", B::make_string("http://h\xE9/a"));
  std::optional<Metainfo> m = load(root);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, u"caf\u00E9");
  // Tracker URLs get the same fallback when they are not valid UTF-8.
  EXPECT_EQ(m->tracker_tiers[0][0], u"http://h\u00E9/a");
}

// --- Trackers ---------------------------------------------------------------------------

TEST(Metainfo, TrackerTiers) {
  using Tiers = std::vector<std::vector<std::u16string>>;
  // Strings in a tier are trimmed and other items skipped. A bare string, an empty list and a list
  // of integers make no tier, so two tiers remain.
  B mixed = B::make_list();
  B tier1 = path_list({" http://a/1\t", "http://a/2"});
  tier1.list_append(B::make_int(7));
  mixed.list_append(tier1);
  mixed.list_append(B::make_string("http://not-a-tier/"));
  mixed.list_append(B::make_list());  // no strings: no tier
  B ints = B::make_list();
  ints.list_append(B::make_int(1));
  mixed.list_append(ints);
  mixed.list_append(path_list({"http://b/1"}));

  // A non-list announce-list falls back to announce. A list, even an empty one, replaces announce
  // completely. announce is trimmed, and an integer there gives no tiers.
  const struct {
    std::optional<B> announce_list;
    std::optional<B> announce;
    Tiers want;
  } cases[] = {
      {mixed, B::make_string("http://announce/"), {{u"http://a/1", u"http://a/2"}, {u"http://b/1"}}},
      {B::make_string("http://x/"), B::make_string("http://announce/"), {{u"http://announce/"}}},
      {B::make_list(), B::make_string("http://announce/"), {}},  // a list, even empty, wins
      {std::nullopt, B::make_string(" \thttp://announce/ "), {{u"http://announce/"}}},
      {std::nullopt, B::make_int(5), {}},
      {std::nullopt, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    B root = B::make_dict();
    root.dict_set("info", single_info());
    if (c.announce_list) root.dict_set("announce-list", *c.announce_list);
    if (c.announce) root.dict_set("announce", *c.announce);
    std::optional<Metainfo> m = load(root);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->tracker_tiers, c.want) << BencWriter::encode(root).substr(0, 80);
  }
}

TEST(Metainfo, TrackerUrlsIgnoreTheEncoding) {
  B root = torrent_with(single_info());
  root.dict_set("encoding", B::make_string("CP1251"));
  // Tracker URLs are read as UTF-8 even when the encoding key names CP1251.
  root.dict_set("announce", B::make_string("http://" + kHello8 + "/"));
  std::optional<Metainfo> m = load(root);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tracker_tiers[0][0], u"http://Привет/");
}

// --- DHT nodes ----------------------------------------------------------------------------

B node(B host, B port) {
  B n = B::make_list();
  n.list_append(std::move(host));
  n.list_append(std::move(port));
  return n;
}

// Only two-item lists of a string host and an integer port from 1 to 65535 reach the hook, in list
// order. A three-item or one-item list, a flat string, or a dictionary in place of the list gives
// nothing.
TEST(Metainfo, DhtNodesOnlyValidItems) {
  B nodes = B::make_list();
  nodes.list_append(node(B::make_string("router.example"), B::make_int(6881)));
  nodes.list_append(node(B::make_string("zero.example"), B::make_int(0)));
  nodes.list_append(node(B::make_string("neg.example"), B::make_int(-1)));
  nodes.list_append(node(B::make_string("big.example"), B::make_int(65536)));
  nodes.list_append(node(B::make_string("text.example"), B::make_string("6881")));
  nodes.list_append(node(B::make_int(1), B::make_int(6881)));
  B three = node(B::make_string("three.example"), B::make_int(1));
  three.list_append(B::make_int(2));
  nodes.list_append(three);
  nodes.list_append(path_list({"one.example"}));
  nodes.list_append(B::make_string("flat.example"));
  nodes.list_append(node(B::make_string("10.0.0.1"), B::make_int(65535)));

  NodeRecorder recorder;
  B root = torrent_with(single_info());
  root.dict_set("nodes", nodes);
  ASSERT_TRUE(load(root));
  EXPECT_EQ(recorder.nodes, (std::vector<std::pair<std::string, int>>{{"router.example", 6881},
                                                                      {"10.0.0.1", 65535}}));

  recorder.nodes.clear();
  root.dict_set("nodes", B::make_dict());
  ASSERT_TRUE(load(root));
  EXPECT_TRUE(recorder.nodes.empty());
}

TEST(Metainfo, DhtNodesStayHandedOverWhenALaterCheckFails) {
  B nodes = B::make_list();
  nodes.list_append(node(B::make_string("router.example"), B::make_int(6881)));
  B info = single_info();
  // 100 is below the 32768 minimum, so the load fails after the nodes have already been passed on.
  info.dict_set("piece length", B::make_int(100));
  B root = torrent_with(info);
  root.dict_set("nodes", nodes);

  NodeRecorder recorder;
  EXPECT_FALSE(load(root));
  EXPECT_EQ(recorder.nodes.size(), 1u);

  // Without the info dictionary nothing is read at all.
  recorder.nodes.clear();
  // Removes the info entry from the root's entry list. Without info, the load stops before nodes
  // are read.
  std::erase_if(*root.as_dict(), [](const B::Entry& e) { return e.first == "info"; });
  ASSERT_FALSE(root.find("info"));
  EXPECT_FALSE(load(root));
  EXPECT_TRUE(recorder.nodes.empty());
}

// --- From a file --------------------------------------------------------------------------

TEST(Metainfo, LoadFromFileRemembersThePath) {
  test::TempFolder folder("metainfo");
  const std::string path = folder / "t.torrent";
  {
    std::ofstream out(path, std::ios::binary);
    out << BencWriter::encode(torrent_with(single_info()));
  }
  // Widens each byte of the path as it is. The remembered path must come back exactly as it was
  // passed in.
  const std::u16string wide(path.begin(), path.end());
  std::optional<Metainfo> m = load_metainfo_file(wide);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->torrent_path, wide);
  EXPECT_EQ(m->name, u"file.bin");

  std::string reason;
  // A file that cannot be opened gives its own reason rather than a parse error.
  EXPECT_FALSE(load_metainfo_file(wide + u".missing", &reason));
  EXPECT_EQ(reason, "cannot read the file");
}

}  // namespace
}  // namespace vx
