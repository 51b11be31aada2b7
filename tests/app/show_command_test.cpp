/*
 * Checks the --show command, which loads a torrent file and prints its fields as text lines. The
 * first tests call run_show_command directly, capturing standard output and error in temporary
 * FILE streams, and the rest run the program as a child process. Hand-built bencoded dictionaries
 * cover every printed field, the cleaning of control characters, single-file torrents, and load
 * failures with their exit code and message. The last test makes torrents with mktorrent and the
 * libtorrent Python binding, parses the printed lines back into a Shown record, and compares them
 * with what those tools made. It is skipped when the tools are absent.
 */
#include "app/show_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "base/bencode.h"
#include "base/sha1.h"
#include "support/text.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using B = BencValue;
using test::ChildProcess;
using test::TempFolder;

// Splits on '\n' without keeping a trailing empty line: "a\n" gives {"a"}, "a\n\nb" gives {"a",
// "", "b"}, and empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Everything written to a FILE* during the object's life.
class Capture {
 public:
  // The stream lives in a temporary file that std::tmpfile removes once it is closed, so nothing
  // is left on disk.
  Capture() : file_(std::tmpfile()) {}
  ~Capture() {
    if (file_) std::fclose(file_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    std::string out;
    // Flushing first makes buffered writes visible to the read, and rewinding reads from the start
    // each time, so text() can be called more than once.
    std::fflush(file_);
    std::rewind(file_);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file_)) > 0) out.append(chunk, n);
    return out;
  }

 private:
  std::FILE* file_;
};

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

using test::wide;

// Writes the high nibble first, so the byte 0xAB becomes "ab" and a 20-byte digest becomes 40
// characters, the form the Info hash and magnet lines use.
std::string lower_hex(const Sha1Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d.bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Builds one entry of a multi-file info list: a dict with "length" and a "path" list that holds
// each part as its own string.
B file_entry(std::initializer_list<const char*> parts, int64_t length) {
  B f = B::make_dict();
  f.dict_set("length", B::make_int(length));
  B& path = f.dict_set("path", B::make_list());
  for (const char* p : parts) path.list_append(B::make_string(p));
  return f;
}

TEST(ShowCommand, PrintsEveryField) {
  B info = B::make_dict();
  B& files = info.dict_set("files", B::make_list());
  files.list_append(file_entry({"a.txt"}, 40000));
  // The ".." part and the control byte in the last part check that path parts are shown cleaned;
  // the expected line is "sub/b?[2J.txt".
  files.list_append(file_entry({"sub", "..", "b\x1b[2J.txt"}, 0));
  files.list_append(file_entry({"sub", "c.bin"}, 30000));
  // The trailing space stays in the Name line and is encoded as %20 in the magnet link, yet the
  // Folder line shows the name without it.
  info.dict_set("name", B::make_string("My Folder "));
  info.dict_set("piece length", B::make_int(32768));
  // 60 bytes are three 20-byte piece hashes, hence "Pieces: 3". The file sizes add up to 40000 + 0
  // + 30000 = 70000 for the total line.
  info.dict_set("pieces", B::make_string(std::string(60, 'p')));
  info.dict_set("private", B::make_int(1));
  B root = B::make_dict();
  B& tiers = root.dict_set("announce-list", B::make_list());
  B& tier1 = tiers.list_append(B::make_list());
  tier1.list_append(B::make_string("http://a/announce"));
  tier1.list_append(B::make_string("http://b/announce"));
  // A second tier with one UDP tracker, shown as Tier 2 and placed after both Tier 1 URLs in the
  // magnet link.
  tiers.list_append(B::make_list()).list_append(B::make_string("udp://c:80"));
  // The newline in the comment is printed as '?', which keeps the output at one line per field.
  root.dict_set("comment", B::make_string("two\nlines"));
  root.dict_set("info", info);

  TempFolder folder;
  write_file(folder / "t.torrent", BencWriter::encode(root));
  Capture out, err;
  // The path goes in as UTF-16 through wide(). 0 is the success code, and the error output must
  // stay empty.
  ASSERT_EQ(run_show_command(wide(folder / "t.torrent"), out.file(), err.file()), 0);
  EXPECT_EQ(err.text(), "");
  const std::vector<std::string> lines = split_lines(out.text());
  // The expected lines in print order. The info hash is the SHA-1 of the encoded info dictionary
  // alone, so outer keys such as the comment and the trackers leave it unchanged.
  const std::vector<std::string> want = {
      "Name: My Folder ",
      "Info hash: " + lower_hex(sha1_hash(BencWriter::encode(info))),
      "Magnet link: magnet:?xt=urn:btih:" + lower_hex(sha1_hash(BencWriter::encode(info))) +
          "&dn=My%20Folder%20&tr=http%3A%2F%2Fa%2Fannounce&tr=http%3A%2F%2Fb%2Fannounce&tr=udp%3A%2F%2Fc%3A80",
      "Piece length: 32768",
      "Pieces: 3",
      "Total size: 70000 bytes (",  // followed by the short form
      "Private: yes",
      "Comment: two?lines",  // control characters never reach the terminal
      "Trackers:",
      "  Tier 1: http://a/announce",
      "  Tier 1: http://b/announce",
      "  Tier 2: udp://c:80",
      "Folder: My Folder",
      "Files: 3",
      "  a.txt (40000 bytes)",
      "  sub/b?[2J.txt (0 bytes)",
      "  sub/c.bin (30000 bytes)",
  };
  // Checked before the loop so the indexing below stays in range; on a mismatch the whole output
  // is printed.
  ASSERT_EQ(lines.size(), want.size()) << out.text();
  for (size_t i = 0; i < want.size(); ++i) {
    // Only the total size line ends with "(". After the byte count comes a short human form whose
    // text the test leaves open, so only the prefix is compared.
    if (want[i].ends_with("("))
      EXPECT_TRUE(lines[i].starts_with(want[i])) << lines[i];
    else
      EXPECT_EQ(lines[i], want[i]);
  }
}

// Without a "files" list, the info dict's "length" and "name" describe one file. So no Folder line
// appears, the file list holds just the name, and 20 bytes of hashes make one piece.
TEST(ShowCommand, SingleFileWithoutTrackers) {
  B info = B::make_dict();
  info.dict_set("length", B::make_int(5));
  info.dict_set("name", B::make_string("one.bin"));
  info.dict_set("piece length", B::make_int(65536));
  info.dict_set("pieces", B::make_string(std::string(20, 'p')));
  B root = B::make_dict();
  root.dict_set("info", info);
  TempFolder folder;
  write_file(folder / "one.torrent", BencWriter::encode(root));
  Capture out, err;
  ASSERT_EQ(run_show_command(wide(folder / "one.torrent"), out.file(), err.file()), 0);
  const std::string text = out.text();
  // With no "private" key the field reads no, and with no announce keys Trackers says none instead
  // of listing tiers.
  EXPECT_NE(text.find("\nPrivate: no\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nTrackers: none\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Folder:"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\nFiles: 1\n  one.bin (5 bytes)\n")) << text;
}

// Each failure returns 1 and writes nothing to standard output. It prints two error lines: the
// file name in quotes, then a short reason.
TEST(ShowCommand, UnloadableFiles) {
  B bad_piece_length = B::make_dict();
  B& info = bad_piece_length.dict_set("info", B::make_dict());
  info.dict_set("length", B::make_int(5));
  info.dict_set("name", B::make_string("x"));
  // A piece length of 1000 is refused as out of range while the file still decodes, so its reason
  // differs from the garbage case.
  info.dict_set("piece length", B::make_int(1000));
  info.dict_set("pieces", B::make_string(std::string(20, 'p')));

  TempFolder folder;
  write_file(folder / "garbage.torrent", "this is not a torrent");
  write_file(folder / "small pieces.torrent", BencWriter::encode(bad_piece_length));
  // A directory with a .torrent name is a path that exists but cannot be read as a file; it
  // reports the same reason as a missing file.
  std::filesystem::create_directory(folder / "a folder.torrent");
  const struct {
    std::string name;
    std::string reason;
  } cases[] = {
      {"missing.torrent", "cannot read the file"},
      {"garbage.torrent", "not bencoded"},
      {"small pieces.torrent", "piece length out of range"},
      {"a folder.torrent", "cannot read the file"},
  };
  for (const auto& c : cases) {
    Capture out, err;
    EXPECT_EQ(run_show_command(wide(folder / c.name), out.file(), err.file()), 1) << c.name;
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "Unable to load \"" + c.name + "\"!\n" + c.reason + "\n");
  }
}

// --- The program itself --------------------------------------------------------------

struct RunResult {
  // Stays empty when the child process could not be started.
  std::optional<int> code;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

// Reads standard output until read_line gives nothing, waiting up to 60 s per line, then drains
// standard error with a shorter wait, and only then collects the exit code.
RunResult run(const std::vector<std::string>& args) {
  RunResult r;
  ChildProcess child(args);
  if (!child.started()) return r;
  while (std::optional<std::string> line = child.read_line(60s)) r.out.push_back(*line);
  while (std::optional<std::string> line = child.read_error_line(5s)) r.err.push_back(*line);
  r.code = child.wait(60s);
  return r;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

TEST(ShowProgram, ExitCodes) {
  TempFolder folder;
  // Valid bencoding whose "info" is the integer 1 rather than a dictionary, so loading fails after
  // decoding.
  write_file(folder / "bad.torrent", "d4:infoi1ee");
  RunResult r = run({VELLOX_PROGRAM, "--show", folder / "bad.torrent"});
  ASSERT_TRUE(r.code);
  EXPECT_NE(*r.code, 0);
  EXPECT_TRUE(r.out.empty()) << joined(r.out);
  ASSERT_FALSE(r.err.empty());
  // The message names only the file's own name, not the folder given on the command line.
  EXPECT_EQ(r.err[0], "Unable to load \"bad.torrent\"!");

  // --show without a path must also fail with a nonzero code.
  r = run({VELLOX_PROGRAM, "--show"});
  ASSERT_TRUE(r.code);
  EXPECT_NE(*r.code, 0);
}

// --- Torrents made by other tools ---------------------------------------------------------

constexpr const char* kMktorrent = "/usr/bin/mktorrent";
// Both tools are looked up at these fixed paths, and the test is skipped when either one is
// missing.
constexpr const char* kPython = "/usr/bin/python3";

// Makes torrents with libtorrent and prints the v1 info hash libtorrent
// reports for each torrent given.
constexpr const char* kLibtorrentScript = R"(import os, sys
import libtorrent as lt
if sys.argv[1] == 'make':
    src, out, piece, priv, hybrid = sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5] == '1', sys.argv[6] == '1'
    fs = lt.file_storage()
    lt.add_files(fs, src)
    t = lt.create_torrent(fs, piece, flags=0 if hybrid else int(lt.create_torrent.v1_only))
    for tracker in sys.argv[7:]:
        tier, url = tracker.split(' ', 1)
        t.add_tracker(url, int(tier))
    t.set_priv(priv)
    lt.set_piece_hashes(t, os.path.dirname(os.path.abspath(src)))
    with open(out, 'wb') as f:
        f.write(lt.bencode(t.generate()))
else:
    for path in sys.argv[2:]:
        print(str(lt.torrent_info(path).info_hashes().v1))
)";

// What each made torrent should show. It is filled in next to the tool's arguments, so the
// expected and the requested settings come from the same values.
struct MadeTorrent {
  std::string path;
  std::string source;  // "single.bin" or "tree"
  uint32_t piece_length;
  bool is_private;
  std::vector<std::vector<std::string>> tiers;
  bool hybrid = false;  // v1 + v2: the v1 file list holds ".pad/" files
};

// The data the torrents describe: relative path -> size.
const std::map<std::string, uint64_t> kTreeFiles = {
    {"a.txt", 1000},
    {"empty one", 0},
    {"nested/deeper/deepest/c.bin", 70001},
    {"nested/empty two", 0},
    {"\xC3\xBCn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9 \xC3\xB1\x61me.txt", 5000},  // "ünïcødé ñame.txt"
    {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.dat", 40000},
    {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80/\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB",
     12345},
};
// The size is odd, so it is never a multiple of any piece length tested and the last piece is
// always partial.
constexpr uint64_t kSingleSize = 300001;

// Creates the parent folders, then fills the file from a linear congruential sequence started from
// the seed, keeping the top 8 bits of each state as a byte. The same seed always gives the same
// bytes.
void write_data(const std::string& path, uint64_t size, uint32_t seed) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = char(x >> 24);
  }
  write_file(path, bytes);
}

// Parsed output of --show.
struct Shown {
  std::map<std::string, std::string> fields;
  std::vector<std::vector<std::string>> tiers;
  std::map<std::string, uint64_t> files;
};

Shown parse_show(const std::vector<std::string>& lines) {
  Shown s;
  for (const std::string& line : lines) {
    if (line.starts_with("  Tier ")) {
      const size_t colon = line.find(": ");
      const size_t tier = std::stoul(line.substr(7, colon - 7));
      if (s.tiers.size() < tier) s.tiers.resize(tier);
      s.tiers[tier - 1].push_back(line.substr(colon + 2));
    } else if (line.starts_with("  ")) {
      const size_t open = line.rfind(" (");
      s.files[line.substr(2, open - 2)] = std::stoull(line.substr(open + 2));
    } else if (size_t colon = line.find(": "); colon != std::string::npos) {
      s.fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
  }
  return s;
}

TEST(ShowProgram, TorrentsFromOtherToolsShowTheirInfoHash) {
  // Skips rather than fails when either tool is missing. The python check imports the binding in a
  // child process and needs exit code 0.
  if (!std::filesystem::exists(kMktorrent)) GTEST_SKIP() << "mktorrent is not installed";
  if (!std::filesystem::exists(kPython) ||
      run({kPython, "-c", "import libtorrent"}).code != std::optional<int>(0))
    GTEST_SKIP() << "python3-libtorrent is not installed";

  TempFolder folder;
  const std::string data = folder / "data";
  // The single file uses seed 99, and each tree file takes the next seed from 1 in the map's key
  // order, so the data, and with it every hash, is the same on each run.
  write_data(data + "/single.bin", kSingleSize, 99);
  uint32_t seed = 1;
  for (const auto& [name, size] : kTreeFiles) write_data(data + "/tree/" + name, size, seed++);
  // The script is written next to the data and run by its path: once per libtorrent torrent, and
  // once more for all the hashes.
  write_file(folder / "lt.py", kLibtorrentScript);

  std::vector<MadeTorrent> made;
  // mktorrent: every piece size it offers, tiers, private.
  for (int exponent = 15; exponent <= 24; ++exponent) {
    for (const std::string source : {"tree", "single.bin"}) {
      if (source == "single.bin" && exponent % 3 != 0) continue;
      MadeTorrent t;
      t.path = folder / ("mk-" + source + "-" + std::to_string(exponent) + ".torrent");
      t.source = source;
      t.piece_length = 1u << exponent;
      // Even exponents make private torrents with two tiers, the first given as a comma-joined
      // list that should come back as one tier of two URLs. Odd exponents use one tracker and add
      // a comment.
      t.is_private = exponent % 2 == 0;
      std::vector<std::string> args = {kMktorrent, "-l", std::to_string(exponent), "-o", t.path};
      if (exponent % 2 == 0) {
        t.tiers = {{"http://one.example/announce", "http://two.example/announce"},
                   {"udp://three.example:6969"}};
        args.insert(args.end(), {"-p", "-a", "http://one.example/announce,http://two.example/announce",
                                 "-a", "udp://three.example:6969"});
      } else {
        t.tiers = {{"http://solo.example/announce"}};
        args.insert(args.end(), {"-a", "http://solo.example/announce", "-c", "made by mktorrent"});
      }
      args.push_back(data + "/" + source);
      RunResult r = run(args);
      ASSERT_EQ(r.code, std::optional<int>(0)) << joined(r.err);
      made.push_back(t);
    }
  }
  // libtorrent: single and multi-file, v1 only and hybrid v1 + v2.
  const struct {
    std::string source;
    uint32_t piece_length;
    bool is_private, hybrid;
  } lt_cases[] = {
      {"single.bin", 32768, false, false}, {"single.bin", 1u << 20, true, false},
      {"tree", 65536, true, false},        {"tree", 1u << 24, false, false},
      {"tree", 32768, false, true},        {"single.bin", 262144, true, true},
  };
  int n = 0;
  for (const auto& c : lt_cases) {
    MadeTorrent t;
    t.path = folder / ("lt-" + std::to_string(n++) + ".torrent");
    t.source = c.source;
    t.piece_length = c.piece_length;
    t.is_private = c.is_private;
    t.hybrid = c.hybrid;
    // Tier numbers 0 and 1 passed to the script below become Tier 1 and Tier 2 in the printed
    // output, which is what the tiers comparison expects.
    t.tiers = {{"http://lt-a.example/announce", "http://lt-b.example/announce"},
               {"http://lt-c.example/announce"}};
    // Arguments come in the order the script reads them: source, output, piece length, then the
    // private and hybrid flags as "1" or "0", then one "tier url" string per tracker, split at its
    // first space.
    RunResult r = run({kPython, folder / "lt.py", "make", data + "/" + c.source, t.path,
                       std::to_string(c.piece_length), c.is_private ? "1" : "0", c.hybrid ? "1" : "0",
                       "0 http://lt-a.example/announce", "0 http://lt-b.example/announce",
                       "1 http://lt-c.example/announce"});
    ASSERT_EQ(r.code, std::optional<int>(0)) << joined(r.err);
    made.push_back(t);
  }

  // The hashes libtorrent reports, all in one run.
  std::vector<std::string> hash_args = {kPython, folder / "lt.py", "hash"};
  // Paths are added in the order of made, so line i of the script's output is the hash of torrent
  // i.
  for (const MadeTorrent& t : made) hash_args.push_back(t.path);
  RunResult hashes = run(hash_args);
  ASSERT_EQ(hashes.code, std::optional<int>(0)) << joined(hashes.err);
  ASSERT_EQ(hashes.out.size(), made.size());

  for (size_t i = 0; i < made.size(); ++i) {
    const MadeTorrent& t = made[i];
    SCOPED_TRACE(t.path);
    RunResult r = run({VELLOX_PROGRAM, "--show", t.path});
    ASSERT_EQ(r.code, std::optional<int>(0)) << joined(r.err);
    Shown s = parse_show(r.out);
    // A v1 info hash is 20 bytes, which is 40 hex characters.
    ASSERT_EQ(hashes.out[i].size(), 40u);
    EXPECT_EQ(s.fields["Info hash"], hashes.out[i]);
    EXPECT_EQ(s.fields["Piece length"], std::to_string(t.piece_length));
    EXPECT_EQ(s.fields["Private"], t.is_private ? "yes" : "no");
    std::vector<std::vector<std::string>> tiers = t.tiers;
    EXPECT_EQ(s.tiers, tiers);

    std::map<std::string, uint64_t> want;
    if (t.source == "tree") {
      EXPECT_EQ(s.fields["Folder"], "tree");
      want = kTreeFiles;
    } else {
      EXPECT_EQ(s.fields.count("Folder"), 0u);
      want = {{"single.bin", kSingleSize}};
    }
    // Totals are taken before the padding files are removed, so Total size, Files and Pieces all
    // count the padding, as the printed output does.
    uint64_t total = 0;
    for (const auto& [path, size] : s.files) total += size;
    const size_t listed = s.files.size();
    if (t.hybrid) std::erase_if(s.files, [](const auto& f) { return f.first.starts_with(".pad/"); });
    EXPECT_EQ(s.files, want);
    EXPECT_EQ(s.fields["Files"], std::to_string(listed));
    EXPECT_TRUE(s.fields["Total size"].starts_with(std::to_string(total) + " bytes"));
    // Ceiling division: single.bin with 32768-byte pieces gives (300001 + 32767) / 32768 = 10.
    const uint64_t pieces = (total + t.piece_length - 1) / t.piece_length;
    EXPECT_EQ(s.fields["Pieces"], std::to_string(pieces));
  }
}

}  // namespace
}  // namespace vx
