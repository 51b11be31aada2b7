/*
 * Tests the check command, both called in-process with captured output and run as the built
 * program in a child process, against data whose torrents mktorrent makes. The fixture writes
 * three files under data and one single.bin from seeded byte generators, then builds the
 * multi-file and single-file torrents and loads the first one's metainfo, so tests can work out
 * which pieces a file or byte falls in. Each test then damages, deletes or leaves the data as it
 * is. It checks the exit code (0 finished, 1 missing pieces or unloadable, 2 missing argument) and
 * the lines printed.
 */
#include "app/check_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/app_test_support.h"
#include "engine/metainfo.h"
#include "support/text.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::TempFolder;

// SetUp skips every fixture test when this binary is absent; the error tests below do not need it.
constexpr const char* kMktorrent = "/usr/bin/mktorrent";

using test::wide;

// Collects what a stream writes into an anonymous temporary file so that the test can read it back
// as one string.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) {}
  ~Capture() {
    if (file_) std::fclose(file_);
  }
  std::FILE* file() { return file_; }
  // Flushes pending output and rewinds to the start, so it returns everything written so far. It
  // reads in 4 KiB chunks until fread gives 0.
  std::string text() {
    std::string out;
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

// code stays empty when the child never started or wait gave no status, so comparing it with
// optional(0) fails in those cases instead of crashing.
struct RunResult {
  std::optional<int> code;
  std::vector<std::string> out;
  std::vector<std::string> err;
};

// Drains stdout a line at a time until read_line gives nothing, allowing 60s for each line. It
// then takes the rest of stderr with a shorter limit and finally collects the exit status.
RunResult run(const std::vector<std::string>& args) {
  RunResult r;
  ChildProcess child(args);
  if (!child.started()) return r;
  while (std::optional<std::string> line = child.read_line(60s)) r.out.push_back(*line);
  while (std::optional<std::string> line = child.read_error_line(5s)) r.err.push_back(*line);
  r.code = child.wait(60s);
  return r;
}

bool has_line(const std::vector<std::string>& lines, const std::string& want) {
  for (const std::string& l : lines)
    if (l == want) return true;
  return false;
}

// Splits on '\n' with no trailing empty entry. For example "x\ny\n" gives {"x","y"}, "a\n\nb"
// gives {"a","","b"} and "" gives {}.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Creates the parent folders, then fills size bytes from a linear congruential sequence started
// from the mixed seed, taking the top byte of each state. The same path, size and seed always give
// the same content, which the rewrite in the deleted-file test relies on.
void write_data(const std::string& path, uint64_t size, uint32_t seed) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::string bytes(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = char(x >> 24);
  }
  std::ofstream(path, std::ios::binary) << bytes;
}

// XOR with 0x55 always changes the byte, so the piece holding offset at can no longer match its
// hash.
void flip_byte(const std::string& path, uint64_t at) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(std::streamoff(at));
  const char old = char(f.get());
  f.seekp(std::streamoff(at));
  f.put(char(old ^ 0x55));
}

// Data under <folder>/data made into <folder>/data.torrent by mktorrent,
// 32 KiB pieces.
class CheckCommand : public ::testing::Test {
 protected:
  // Sizes are chosen so that files end mid-piece. With 32768-byte pieces the data torrent holds
  // 100001+333333+3 = 433337 bytes, which is 14 pieces, and single.bin's 200000 bytes is 7 pieces.
  void SetUp() override {
    if (!std::filesystem::exists(kMktorrent)) GTEST_SKIP() << "mktorrent is not installed";
    write_data(folder / "data/alpha.bin", 100001, 1);
    write_data(folder / "data/beta/gamma.bin", 333333, 2);
    write_data(folder / "data/beta/tiny", 3, 3);
    write_data(folder / "single.bin", 200000, 4);
    ASSERT_EQ(run({kMktorrent, "-l", "15", "-o", torrent, folder / "data"}).code, std::optional<int>(0));
    ASSERT_EQ(run({kMktorrent, "-l", "15", "-o", single, folder / "single.bin"}).code, std::optional<int>(0));
    std::optional<Metainfo> m = load_metainfo_file(wide(torrent));
    ASSERT_TRUE(m);
    info = *m;
  }

  // "a, b-c" of the pieces overlapping [first, last] of the stream.
  std::string pieces_text(uint64_t first, uint64_t last) {
    // Works on offsets in the torrent's joined byte stream. For example first=0, last=100000 gives
    // pieces 0 and 3, so "0-3", and first=last=100000 gives "3".
    const uint64_t a = first / info.piece_length, b = last / info.piece_length;
    return a == b ? std::to_string(a) : std::to_string(a) + "-" + std::to_string(b);
  }
  // Matches on the end of the stored path, so the file order mktorrent chose does not matter. When
  // nothing matches it falls back to the first file.
  const MetainfoFile& file(const std::string& suffix) {
    for (const MetainfoFile& f : info.files)
      if (std::string(f.path.begin(), f.path.end()).ends_with(suffix)) return f;
    return info.files.front();
  }

  TempFolder folder;
  std::string torrent = folder / "data.torrent";
  std::string single = folder / "single.torrent";
  Metainfo info;
};

TEST_F(CheckCommand, CompleteDataIsFinished) {
  for (const std::string& path : {torrent, single}) {
    SCOPED_TRACE(path);
    Capture out, err;
    // CheckProgress::lines prints progress as separate lines, starting with the "Checked 0.0%"
    // line tested below.
    EXPECT_EQ(run_check_command(wide(path), wide(folder.path()), out.file(), err.file(), CheckProgress::lines), 0);
    const std::vector<std::string> lines = lines_of(out.text());
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(has_line(lines, "Checked 0.0%")) << out.text();
    EXPECT_TRUE(has_line(lines, "Progress: 100.0%")) << out.text();
    EXPECT_TRUE(has_line(lines, "Status: Finished")) << out.text();
    bool counted = false;
    for (const std::string& l : lines)
      if (l.starts_with("Pieces: ")) {
        // Takes the number after "Pieces: " up to the next space; for example "Pieces: 14 of 14"
        // gives n="14", and the line must then read "n of n".
        const std::string n = l.substr(8, l.find(' ', 8) - 8);
        EXPECT_EQ(l, "Pieces: " + n + " of " + n);
        counted = true;
      }
    EXPECT_TRUE(counted);
  }
}

TEST_F(CheckCommand, OneChangedByteMissesExactlyItsPiece) {
  const MetainfoFile& gamma = file("gamma.bin");
  flip_byte(folder / "data/beta/gamma.bin", 200000);
  Capture out, err;
  // One bad piece makes the check end with exit code 1, status Stopped and a count one short of
  // the total.
  EXPECT_EQ(run_check_command(wide(torrent), wide(folder.path()), out.file(), err.file(), CheckProgress::none), 1);
  const std::vector<std::string> lines = lines_of(out.text());
  EXPECT_TRUE(has_line(lines, "Missing pieces: " + pieces_text(gamma.offset + 200000, gamma.offset + 200000)))
      << out.text();
  EXPECT_TRUE(has_line(lines, "Status: Stopped")) << out.text();
  EXPECT_TRUE(has_line(lines, "Pieces: " + std::to_string(info.piece_count - 1) + " of " +
                                  std::to_string(info.piece_count)));
}

// Removing alpha.bin must report every piece that overlaps its byte range, from its offset to
// offset+length-1.
TEST_F(CheckCommand, ProgramReportsTheDeletedFilesPiecesAndFails) {
  const MetainfoFile& alpha = file("alpha.bin");
  std::filesystem::remove(folder / "data/alpha.bin");
  // Stdout is a pipe here: plain lines, no bar.
  RunResult r = run({VELLOX_PROGRAM, "--check", torrent, "--directory", folder.path()});
  ASSERT_EQ(r.code, std::optional<int>(1));
  EXPECT_TRUE(has_line(r.out, "Missing pieces: " + pieces_text(alpha.offset, alpha.offset + alpha.length - 1)));
  EXPECT_TRUE(has_line(r.out, "Checked 0.0%"));
  // With no terminal the output must carry no carriage returns, so there is no redrawn bar.
  for (const std::string& l : r.out) EXPECT_EQ(l.find('\r'), std::string::npos);

  // The data folder itself works too, and is the default: the .torrent's folder.
  write_data(folder / "data/alpha.bin", 100001, 1);
  r = run({VELLOX_PROGRAM, "--check", torrent, "--directory", folder / "data"});
  EXPECT_EQ(r.code, std::optional<int>(0));
  EXPECT_TRUE(has_line(r.out, "Status: Finished"));
  r = run({VELLOX_PROGRAM, "--check", torrent});
  EXPECT_EQ(r.code, std::optional<int>(0));
  EXPECT_TRUE(has_line(r.out, "Status: Finished"));
}

TEST_F(CheckCommand, BarRedrawsOneLineAndClearsIt) {
  Capture out, err;
  // In bar mode the progress is redrawn in place with '\r' and replaces the "Checked" lines. The
  // final status still ends with a newline.
  EXPECT_EQ(run_check_command(wide(torrent), wide(folder.path()), out.file(), err.file(), CheckProgress::bar), 0);
  const std::string text = out.text();
  EXPECT_NE(text.find("\rChecking ["), std::string::npos);
  EXPECT_EQ(text.find("Checked "), std::string::npos);
  EXPECT_NE(text.find("Status: Finished\n"), std::string::npos);
}

TEST(CheckCommandErrors, UnloadableFileAndMissingArgument) {
  TempFolder folder;
  // The content is not a loadable torrent. The error names the file as given by its final name,
  // not the full path, and nothing goes to stdout.
  std::ofstream(folder / "bad.torrent") << "d4:infoi3ee";
  Capture out, err;
  EXPECT_EQ(run_check_command(wide(folder / "bad.torrent"), std::nullopt, out.file(), err.file()), 1);
  EXPECT_TRUE(err.text().starts_with("Unable to load \"bad.torrent\"!\n")) << err.text();
  EXPECT_EQ(out.text(), "");

  RunResult r = run({VELLOX_PROGRAM, "--check", folder / "nothing.torrent"});
  ASSERT_TRUE(r.code);
  EXPECT_EQ(*r.code, 1);
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err[0], "Unable to load \"nothing.torrent\"!");

  // No torrent after --check is a usage error, with its own exit code 2 and not 1.
  r = run({VELLOX_PROGRAM, "--check"});
  ASSERT_TRUE(r.code);
  EXPECT_EQ(*r.code, 2);
}

}  // namespace
}  // namespace vx
