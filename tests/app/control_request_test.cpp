// The control request: the 564-byte record, each command against a fake
// client, the output file's rules (never created, never through a symlink,
// never a FIFO), and the tool talking to a running headless instance from
// a second process, with the start-up and exit steps in their order.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/control_request.h"
#include "app_test_support.h"
#include "torrent_files.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::error_output;
using test::kPython;
using test::libtorrent_available;
using test::wait_for_line;
using test::TempFolder;

// Builds a record with only the command and the three text fields set. Operation and handle keep
// ControlRecord's own defaults, and the tests set them by hand where a command needs them.
ControlRecord record(int32_t command, std::string output = {}, std::string name = {}, std::string value = {}) {
  ControlRecord r;
  r.command = command;
  r.output_file = std::move(output);
  r.name = std::move(name);
  r.value = std::move(value);
  return r;
}

// The byte checks pin down the layout. The command is at offset 0, the operation at 4 and the
// handle at 8, little-endian, so 0xA1B2C3D4 puts 0xD4 first. Slots of 32, 260 and 260 bytes follow
// at 12, 44 and 304, for a total of 4+4+4+32+260+260 = 564.
TEST(ControlRecord, OnlyExactly564BytesDecodeAndEachTextStaysInsideItsSlot) {
  ControlRecord r = record(3, "/tmp/o", "name", "value");
  r.operation = 2;
  r.handle = 0xA1B2C3D4;
  std::vector<uint8_t> bytes = encode_control_record(r);
  ASSERT_EQ(bytes.size(), 564u);
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(bytes[4], 2);
  EXPECT_EQ(bytes[8], 0xD4);
  EXPECT_EQ(bytes[12], '/');
  EXPECT_EQ(bytes[44], 'n');
  EXPECT_EQ(bytes[304], 'v');
  std::optional<ControlRecord> back = decode_control_record(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->handle, 0xA1B2C3D4u);
  EXPECT_EQ(back->output_file, "/tmp/o");
  EXPECT_EQ(back->name, "name");
  EXPECT_EQ(back->value, "value");

  // Any length but exactly 564 is refused, even one byte short or one byte long.
  for (size_t size : {0u, 563u, 565u, 1024u})
    EXPECT_FALSE(decode_control_record(std::vector<uint8_t>(size, 1))) << size;

  // No terminating zero anywhere: each field ends with its slot.
  std::vector<uint8_t> full(564, 'A');
  // 564 bytes of 'A' hold no zero at all, yet they still decode. Each text is cut at its slot's
  // end, giving 32, 260 and 260 characters, and never runs into the next field.
  std::optional<ControlRecord> f = decode_control_record(full);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->output_file, std::string(32, 'A'));
  EXPECT_EQ(f->name, std::string(260, 'A'));
  EXPECT_EQ(f->value, std::string(260, 'A'));
}

// A row renders as eight '|'-separated fields and a newline: handle, the 20-byte hash as 40
// uppercase hex digits, size, progress, upload rate, download rate, time left and name. The size
// of five billion is above 2^32 = 4294967296, so it must not be cut to 32 bits. The name's own '|'
// and tab are dropped, so the field count holds.
TEST(ControlRecord, ListLineFormat) {
  ControlListRow row;
  row.handle = 3;
  row.first_piece_hash = std::string("\x01\x02\x03\x04\xAA\xBB\xCC\xDD", 8) + std::string(12, '\0');
  row.size = 5000000000;
  row.progress = 455;
  row.upload_rate = 10;
  row.download_rate = 2000;
  row.time_left = -1;
  row.name = u"a|b\tc\u0141d";
  EXPECT_EQ(control_list_line(row), "3|01020304AABBCCDD000000000000000000000000|5000000000|455|10|2000|-1|abcAd\n");
}

// Stands in for the running client and records each call, so the test can check what
// run_control_request passed on. It succeeds only for the path "/ok.torrent" (giving handle 9),
// for handle 9, and for the setting "bind_port".
class FakeClient : public ControlTarget {
 public:
  void exit_program() override { exited = true; }
  uint32_t add_torrent(const std::u16string& path, const std::u16string& folder) override {
    added.push_back(path + u">" + folder);
    return path == u"/ok.torrent" ? 9 : 0;
  }
  bool torrent_operation(uint32_t handle, int operation) override {
    // Packs handle and operation into one number, handle times ten plus operation. Handle 9 with
    // operation 2 is logged as 92, and handle 4 as 42.
    ops.push_back(int(handle) * 10 + operation);
    return handle == 9;
  }
  std::string list_torrents() override { return lines; }
  std::optional<std::u16string> setting_text(const std::string& name) override {
    if (name == "bind_port") return u"6881";
    return std::nullopt;
  }
  bool set_setting(const std::string& name, const std::u16string& value) override {
    if (name != "bind_port") return false;
    set_to = value;
    return true;
  }
  void apply_settings() override { ++applied; }

  bool exited = false;
  std::vector<std::u16string> added;
  std::vector<int> ops;
  std::string lines;
  std::u16string set_to;
  int applied = 0;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The result codes seen here are 0 for success and the new handle for an add, or 0 when the add
// fails. A failed torrent operation gives -1, and an unknown setting or command gives -9.
TEST(ControlRequest, EachCommandAndItsResult) {
  TempFolder dir;
  const std::string out = dir / "out";
  // The output file must already exist. Its longer old content shows that a later write replaces
  // the whole file rather than overwriting only its start.
  std::ofstream(out) << "previous content that is longer";
  FakeClient c;

  EXPECT_EQ(run_control_request(record(1), c), 0);
  EXPECT_TRUE(c.exited);
  EXPECT_EQ(run_control_request(record(2, "", "/ok.torrent", "/dl"), c), 9);
  EXPECT_EQ(run_control_request(record(2, "", "/bad.torrent", ""), c), 0);
  EXPECT_EQ(c.added, (std::vector<std::u16string>{u"/ok.torrent>/dl", u"/bad.torrent>"}));
  ControlRecord stop = record(3);
  stop.handle = 9;
  stop.operation = 2;
  EXPECT_EQ(run_control_request(stop, c), 0);
  stop.handle = 4;
  EXPECT_EQ(run_control_request(stop, c), -1);
  EXPECT_EQ(c.ops, (std::vector<int>{92, 42}));

  // Command 4: the lines, or one zero byte without torrents.
  EXPECT_EQ(run_control_request(record(4, out), c), 0);
  // An empty list is written as a single zero byte, not as an empty file, and nothing of the
  // earlier, longer text remains.
  EXPECT_EQ(read_file(out), std::string(1, '\0'));
  c.lines = "1|x|\n";
  EXPECT_EQ(run_control_request(record(4, out), c), 0);
  EXPECT_EQ(read_file(out), "1|x|\n");

  EXPECT_EQ(run_control_request(record(5, out, "bind_port"), c), 0);
  EXPECT_EQ(read_file(out), "6881");
  EXPECT_EQ(run_control_request(record(5, out, "no_such_setting"), c), -9);
  EXPECT_EQ(run_control_request(record(6, "", "bind_port", "7000"), c), 0);
  EXPECT_EQ(c.set_to, u"7000");
  EXPECT_EQ(run_control_request(record(6, "", "nope", "1"), c), -9);
  EXPECT_EQ(run_control_request(record(7), c), 0);
  EXPECT_EQ(c.applied, 1);
  // Only commands 1 to 7 are known; zero, negatives and anything above 7 are answered -9.
  for (int other : {0, 8, -1, 1000}) EXPECT_EQ(run_control_request(record(other), c), -9) << other;
}

// Every refusal below returns -8.
TEST(ControlRequest, OutputFileIsNeverCreatedNorReachedThroughASymlinkNorAFifo) {
  TempFolder dir;
  FakeClient c;
  c.lines = "1|x|\n";
  // Missing: -8 and nothing appears.
  EXPECT_EQ(run_control_request(record(4, dir / "missing"), c), -8);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(run_control_request(record(5, dir / "missing", "bind_port"), c), -8);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  // A symlink to a file of the user's: refused, the file keeps its bytes.
  std::ofstream(dir / "precious") << "keep me";
  // Writing through the link is refused even though its target is a writable regular file.
  fs::create_symlink(dir / "precious", dir / "link");
  EXPECT_EQ(run_control_request(record(4, dir / "link"), c), -8);
  EXPECT_EQ(read_file(dir / "precious"), "keep me");
  // A FIFO nobody reads: refused at once rather than blocking.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // No process has the FIFO open for reading, so an open for writing that waited for a reader
  // would hang the test. The request must return -8 at once instead.
  EXPECT_EQ(run_control_request(record(4, dir / "fifo"), c), -8);
  // A folder, and no name at all.
  fs::create_directory(dir / "folder");
  EXPECT_EQ(run_control_request(record(4, dir / "folder"), c), -8);
  EXPECT_EQ(run_control_request(record(4, ""), c), -8);
}

// ---------------------------------------------------------------- processes

constexpr auto kStartLimit = 30s;


struct ToolRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};

// Runs the program's control mode against the given settings folder. It collects stdout line by
// line until read_line yields nothing within 10 s, then takes the exit status, then takes whatever
// stderr still holds.
ToolRun tool(const std::string& settings, const std::vector<std::string>& words) {
  std::vector<std::string> args = {VELLOX_PROGRAM, "--control", "--settings", settings};
  args.insert(args.end(), words.begin(), words.end());
  ChildProcess p(args);
  ToolRun r;
  while (std::optional<std::string> line = p.read_line(10s)) r.out += *line + "\n";
  r.status = p.wait(kStartLimit);
  while (std::optional<std::string> line = p.read_error_line(200ms)) r.err += *line + "\n";
  return r;
}

class ControlTool : public ::testing::Test {
 protected:
  // Two separate data folders and torrents let the second torrent be added later with its own
  // download folder.
  void SetUp() override {
    test::write_data_file(root_ / "data/x.bin", 100000, 3);
    test::write_data_file(root_ / "data2/y.bin", 50000, 4);
    ASSERT_TRUE(make_torrent(root_ / "data/x.bin", root_ / "x.torrent"));
    ASSERT_TRUE(make_torrent(root_ / "data2/y.bin", root_ / "y.torrent"));
  }
  static bool make_torrent(const std::string& file, const std::string& torrent) {
    ChildProcess make({VELLOX_PROGRAM, "--create", file, "--output", torrent});
    return make.wait(kStartLimit) == 0;
  }
  TempFolder root_;
};

TEST_F(ControlTool, ASecondProcessListsAddsStopsReadsAndSetsThenEndsTheInstance) {
  ChildProcess v({VELLOX_PROGRAM, "--headless", "--settings", root_ / "cfg", "--port", "0", "--plain", "--verbose",
                  "--directory", root_ / "data", root_ / "x.torrent"});
  // The instance has finished checking x.bin against its data before any control request is sent.
  ASSERT_TRUE(wait_for_line(v, "x.bin: complete", kStartLimit));

  ToolRun list = tool(root_ / "cfg", {"list"});
  EXPECT_EQ(list.status, 0);
  // x.torrent is the only torrent, so its handle is 1. Its row shows size 100000 and progress 1000
  // once the file is complete.
  EXPECT_EQ(list.out.rfind("1|", 0), 0u) << list.out;
  EXPECT_NE(list.out.find("|100000|1000|"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("|x.bin\n"), std::string::npos) << list.out;

  ToolRun added = tool(root_ / "cfg", {"add", root_ / "y.torrent", root_ / "data2"});
  EXPECT_EQ(added.status, 0);
  // The add prints the new handle, 2, on its own line.
  EXPECT_EQ(added.out, "2\n");
  ASSERT_TRUE(wait_for_line(v, "y.bin: complete", kStartLimit));
  // The same torrent again gives its handle.
  EXPECT_EQ(tool(root_ / "cfg", {"add", root_ / "y.torrent"}).out, "2\n");

  EXPECT_EQ(tool(root_ / "cfg", {"stop", "2"}).status, 0);
  // A handle nobody has, and an info hash where a handle belongs, are
  // answered as such (not as an unknown command).
  struct Unknown {
    std::vector<std::string> words;
    std::string said;
  } unknown[] = {
      {{"stop", "77"}, "vellox: no torrent has the handle 77 "},
      {{"start", "0123456789abcdef0123456789abcdef01234567"},
       "vellox: no torrent has the handle 0123456789abcdef0123456789abcdef01234567 "},
  };
  for (const Unknown& u : unknown) {
    ToolRun r = tool(root_ / "cfg", u.words);
    // Both cases exit with status 1 and a message naming the argument exactly as given. A
    // 40-character hex string is therefore taken as a handle that no torrent has.
    EXPECT_EQ(r.status, 1) << u.words[1];
    EXPECT_EQ(r.err.rfind(u.said, 0), 0u) << r.err;
  }
  EXPECT_EQ(tool(root_ / "cfg", {"remove", "2"}).status, 0);
  ToolRun after = tool(root_ / "cfg", {"list"});
  EXPECT_EQ(after.out.find("y.bin"), std::string::npos) << after.out;

  EXPECT_EQ(tool(root_ / "cfg", {"set", "max_active_torrent", "17"}).status, 0);
  ToolRun got = tool(root_ / "cfg", {"get", "max_active_torrent"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "17\n");
  EXPECT_EQ(tool(root_ / "cfg", {"get", "no_such_setting"}).status, 1);
  EXPECT_EQ(tool(root_ / "cfg", {"apply"}).status, 0);

  EXPECT_EQ(tool(root_ / "cfg", {"exit"}).status, 0);
  EXPECT_EQ(v.wait(kStartLimit), 0);
  // Steps of the start-up and of the exit, in their order.
  std::vector<std::string> steps;
  while (std::optional<std::string> line = v.read_error_line(200ms))
    if (line->rfind("vellox: step: ", 0) == 0) steps.push_back(line->substr(14, line->find(':', 14) - 14));
  const std::vector<std::string> expected = {"settings loaded",
                                             "engine started",
                                             "listening for hand-offs and control requests",
                                             "resume.dat loaded",
                                             "hand-offs and control requests closed",
                                             "settings saved",
                                             "torrents stopped, no disk job pending",
                                             "resume.dat saved",
                                             "threads ended"};
  EXPECT_EQ(steps, expected);

  // No instance any more: the tool says so.
  EXPECT_EQ(tool(root_ / "cfg", {"list"}).status, 1);
}

// The second process hands its torrent to the instance already running and exits 0 itself. The
// torrent must then survive SIGTERM and a fresh start with the same settings folder.
TEST_F(ControlTool, ATorrentHandedToARunningInstanceIsContinuedAfterARestart) {
  {
    ChildProcess v({VELLOX_PROGRAM, "--headless", "--settings", root_ / "cfg", "--port", "0", "--plain"});
    ASSERT_TRUE(wait_for_line(v, "Listening on port ", kStartLimit));
    ChildProcess second({VELLOX_PROGRAM, "--headless", "--settings", root_ / "cfg", "--directory", root_ / "data",
                         root_ / "x.torrent"});
    EXPECT_EQ(second.wait(kStartLimit), 0);
    ASSERT_TRUE(wait_for_line(v, "x.bin: complete", kStartLimit));
    v.signal(SIGTERM);
    ASSERT_EQ(v.wait(kStartLimit), 0);
  }
  ChildProcess v({VELLOX_PROGRAM, "--headless", "--settings", root_ / "cfg", "--port", "0", "--plain"});
  std::string out;
  // No torrent is named on this command line, so both lines can only come from the state saved
  // before the restart.
  EXPECT_TRUE(wait_for_line(v, "Continued x.bin", kStartLimit, &out)) << out;
  EXPECT_TRUE(wait_for_line(v, "x.bin: complete", kStartLimit, &out)) << out;
  v.signal(SIGTERM);
  EXPECT_EQ(v.wait(kStartLimit), 0);
}

}  // namespace
}  // namespace vx
