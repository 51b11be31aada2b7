// The IP filter: line format, merging of overlapping and touching ranges,
// look-ups at range ends, and reloading only a changed file.
#include "net/ip_filter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "net/peer_identity.h"
#include "platform/utf.h"
#include "support/temp_folder.h"
#include "support/text.h"

namespace vx {
namespace {

// Packs four octets with the first one highest, so ip(1, 2, 3, 4) is 0x01020304 and numeric order
// matches address order.
constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Leading zeros, tabs around the dash, CRLF endings and a trailing level without a name are all
// accepted. Ranges come out in file order. entries counts parsed lines and skipped counts the
// lines the parser rejected.
TEST(IpFilterParse, LinesOfTheUsualFormatsGiveRanges) {
  IpFilterParse p = parse_ip_filter(
      "001.002.003.004 - 001.002.003.010 , 000 , Some Organisation\n"
      "10.0.0.1-10.0.0.1\r\n"
      "# a comment\n"
      "\n"
      "20.0.0.0\t-\t20.0.0.255 ,100, level only\n"
      "30.0.0.0\n"                 // no last address
      "300.0.0.0 - 300.0.0.1\n"    // out of range
      "garbage line\n");
  ASSERT_EQ(p.entries, 3u);
  EXPECT_EQ(p.skipped, 4u);
  ASSERT_EQ(p.ranges.size(), 3u);
  EXPECT_EQ(p.ranges[0], (IpRange{ip(1, 2, 3, 4), ip(1, 2, 3, 10)}));
  EXPECT_EQ(p.ranges[1], (IpRange{ip(10, 0, 0, 1), ip(10, 0, 0, 1)}));
  EXPECT_EQ(p.ranges[2], (IpRange{ip(20, 0, 0, 0), ip(20, 0, 0, 255)}));
}

// The cases require sorting by start, swapping reversed ends, joining ranges that overlap or
// touch, and keeping the running end of a long range rather than the end of the last one. Ranges
// that end at 0xFFFFFFFF must merge without the end wrapping around.
TEST(IpFilterMerge, OverlappingAndTouchingRangesBecomeOne) {
  struct Case {
    const char* label;
    std::vector<IpRange> in;
    std::vector<IpRange> out;
  } cases[] = {
      {"disjoint stay apart", {{10, 20}, {30, 40}}, {{10, 20}, {30, 40}}},
      {"touching join", {{10, 20}, {21, 30}}, {{10, 30}}},
      {"overlapping join", {{10, 25}, {20, 30}}, {{10, 30}}},
      {"contained vanish", {{10, 50}, {20, 30}}, {{10, 50}}},
      {"unsorted input", {{30, 40}, {10, 20}, {15, 35}}, {{10, 40}}},
      {"backwards range is swapped", {{40, 30}}, {{30, 40}}},
      {"top of the space", {{0xFFFFFF00u, 0xFFFFFFFFu}, {0xFFFFFFF0u, 0xFFFFFFFFu}},
       {{0xFFFFFF00u, 0xFFFFFFFFu}}},
      {"long range hides a later start", {{10, 100}, {20, 30}, {40, 50}}, {{10, 100}}},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_ip_ranges(c.in), c.out) << c.label;
}

// Each range end is checked together with the addresses on either side of it, plus 0 and the
// highest address, neither of which is listed.
TEST(IpFilter, BlocksEveryAddressOfAListedRangeBothEndsIncluded) {
  IpFilter f;
  // The second range starts inside the first and reaches beyond it: an
  // unmerged search from the later start would miss 5.0.0.150.
  f.set_ranges({{ip(5, 0, 0, 0), ip(5, 0, 0, 200)}, {ip(5, 0, 0, 100), ip(5, 0, 1, 0)},
                {ip(9, 9, 9, 9), ip(9, 9, 9, 9)}});
  struct Case {
    uint32_t address;
    bool blocked;
  } cases[] = {
      {ip(4, 255, 255, 255), false}, {ip(5, 0, 0, 0), true},   {ip(5, 0, 0, 150), true},
      {ip(5, 0, 0, 250), true},      {ip(5, 0, 1, 0), true},   {ip(5, 0, 1, 1), false},
      {ip(9, 9, 9, 8), false},       {ip(9, 9, 9, 9), true},   {ip(9, 9, 9, 10), false},
      {0, false},                    {0xFFFFFFFF, false},
  };
  for (const Case& c : cases) EXPECT_EQ(f.blocks(c.address), c.blocked) << ip_text(c.address);
}

// Each test gets its own temporary folder. path_ is kept narrow for the standard streams and
// filesystem calls, and is converted to UTF-16 for load.
class IpFilterFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    path_ = folder_ / "ipfilter.dat";
  }
  // The file is truncated and written in binary mode, so its bytes are exactly the text given.
  void write(const std::string& text) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  std::u16string path() const { return test::wide(path_); }

  test::TempFolder folder_{"ipfilter"};
  std::string path_;
};

// load reports missing when no file exists and nothing is loaded, loaded on a first read or after
// a change, unchanged on a repeat read, and cleared when a loaded file has vanished. The second
// text is longer, so the file differs in size as well as in content.
TEST_F(IpFilterFile, LoadsOnceAndReloadsOnlyAChangedFile) {
  IpFilter f;
  EXPECT_EQ(f.load(path()), IpFilter::LoadResult::missing);
  write("1.0.0.0 - 1.0.0.255 , 0 , one\n");
  EXPECT_EQ(f.load(path()), IpFilter::LoadResult::loaded);
  EXPECT_TRUE(f.blocks(ip(1, 0, 0, 7)));
  EXPECT_EQ(f.load(path()), IpFilter::LoadResult::unchanged);

  write("2.0.0.0 - 2.0.0.255 , 0 , two, a longer line\n");
  EXPECT_EQ(f.load(path()), IpFilter::LoadResult::loaded);
  EXPECT_FALSE(f.blocks(ip(1, 0, 0, 7)));
  EXPECT_TRUE(f.blocks(ip(2, 0, 0, 7)));

  std::filesystem::remove(path_);
  EXPECT_EQ(f.load(path()), IpFilter::LoadResult::cleared);
  EXPECT_FALSE(f.blocks(ip(2, 0, 0, 7)));
  EXPECT_EQ(f.load(path()), IpFilter::LoadResult::missing);
}

// Ranges of 8 addresses spaced 16 apart leave 8-address gaps, so none touch or merge and ranges()
// must equal entries(). The checks cover the last range's final address, the address just past it,
// and one address inside a gap.
TEST_F(IpFilterFile, ARealWorldSizedFileLoadsCompletely) {
  // 300,000 disjoint ranges of eight addresses, 16 apart, in eMule format.
  std::string text;
  text.reserve(300000 * 64);
  for (uint32_t i = 0; i < 300000; ++i) {
    uint32_t first = 0x10000000u + i * 16;
    text += ip_text(first) + " - " + ip_text(first + 7) + " , 000 , Range " + std::to_string(i) + "\n";
  }
  write(text);
  IpFilter f;
  ASSERT_EQ(f.load(path()), IpFilter::LoadResult::loaded);
  EXPECT_EQ(f.entries(), 300000u);
  EXPECT_EQ(f.ranges().size(), 300000u);
  EXPECT_TRUE(f.blocks(0x10000000u + 299999 * 16 + 7));
  EXPECT_FALSE(f.blocks(0x10000000u + 299999 * 16 + 8));
  EXPECT_FALSE(f.blocks(0x10000000u + 12345 * 16 + 9));
}

}  // namespace
}  // namespace vx
