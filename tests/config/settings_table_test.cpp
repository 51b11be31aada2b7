/*
 * Checks the settings table against a hand-written reference. Each block's rows must match the
 * Expected lists in order, by name, type, marks and the default that a fresh Settings holds. Other
 * tests check several rules. Every row must point at its own field inside its own block. Lookups
 * by name and by id must follow block order. The advanced lists must follow the A and H marks.
 * Stored numbers must be cut to their row's width. The Expected vectors are picked by block number
 * through expected_block, so their order and length must track the table exactly; a new row needs
 * a reference entry at the same position.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "config/settings.h"

namespace vx {
namespace {

// Short aliases keep each reference row on one line; the row's type decides which field of
// Expected the first test compares.
constexpr SettingType T = SettingType::text;
constexpr SettingType I = SettingType::int32;
constexpr SettingType N = SettingType::number;
constexpr SettingType B = SettingType::boolean;
constexpr SettingType BLOB = SettingType::blob;
constexpr SettingType BYTES = SettingType::bytes;
constexpr SettingType I64 = SettingType::int64;
constexpr SettingType ASCII = SettingType::ascii;

// One row as the settings reference lists it: marks are "A" (advanced),
// "H" (advanced with Shift) and "Z" (zero means default); `text` is the
// default of text rows, `size` the length of blob rows.
struct Expected {
  const char* name;
  SettingType type;
  const char* marks;
  // Compared only for types that fall to the default branch (number, int32, boolean, int64),
  // against both the row's default_number and the value read from a fresh Settings.
  int64_t number = 0;
  // Default text of text rows; nullptr skips the comparison.
  const char16_t* text = u"";
  // Blob length; a fresh blob must also read as that many zero bytes.
  int size = 0;
};

// Shared default of both rate menu rows.
constexpr const char16_t* kMenu = u"0,5,10,15,20,30,40,50,100,150,200,300,400,500";

// A row's position here is its index within block 0, and its id is block * 65536 plus that index,
// as the lookup cases show: bind_port is index 11 and dht.rate is index 91.
const std::vector<Expected> kGeneral = {
    {"torrents_start_stopped", N, "", 0},
    {"confirm_when_deleting", N, "", 1},
    {"confirm_exit", N, "", 1},
    {"close_to_tray", N, "", 0},
    {"minimize_to_tray", N, "", 1},
    {"tray.show", B, "A", 1},
    {"tray.single_click", B, "A", 0},
    {"activate_on_file", N, "", 1},
    {"update_gui_every", N, "", 1},
    {"check_assoc_on_start", N, "", 1},
    {"reload_freq", N, "", 0},
    {"bind_port", I, "", 32459},
    {"tracker_ip", T, ""},
    {"dir_active_download_flag", N, "", 0},
    {"dir_torrent_files_flag", N, "", 0},
    {"dir_completed_download_flag", N, "", 0},
    {"dir_completed_torrents_flag", N, "", 0},
    {"dir_active_download", T, ""},
    {"dir_torrent_files", T, ""},
    {"dir_completed_download", T, ""},
    {"dir_completed_torrents", T, ""},
    {"dir_add_label", N, "", 0},
    {"dir_last", T, ""},
    {"tracker_last", T, ""},
    {"max_dl_rate", I, "", 0},
    {"max_ul_rate", I, "", 0},
    {"max_ul_rate_seed", I, "", 0},
    {"max_ul_rate_seed_flag", B, "", 0},
    {"ul_rate_download_thres", I, "H", 0},
    {"gui.ulrate_menu", T, "A", 0, kMenu},
    {"gui.dlrate_menu", T, "A", 0, kMenu},
    {"gui.persistent_labels", T, "A"},
    {"gui.compat_diropen", B, "A", 0},
    {"gui.alternate_color", B, "A", 0},
    {"ul_slots_per_torrent", I, "", 4},
    {"conns_per_torrent", I, "Z", 50},
    {"conns_globally", I, "Z", 200},
    {"max_active_torrent", I, "Z", 8},
    {"max_active_downloads", I, "Z", 5},
    {"seed_prio_limitul", I, "", 4},
    {"seed_prio_limitul_flag", N, "", 0},
    {"seeds_prioritized", N, "", 0},
    {"seed_ratio", I, "", 1500},
    {"seed_time", I, "", 0},
    {"tipofday_mode", N, "", 0},
    {"cur_tip", I, "", 0},
    {"move_if_defdir", N, "", 1},
    {"mainwnd", BLOB, "", 0, u"", 10},
    {"mainwnd_split", I, "", 100},
    {"resolve_peerips", N, "", 1},
    {"check_update", N, "", 1},
    {"upnp", N, "", 1},
    {"lv_overview", BYTES, ""},
    {"lv_tracker", BYTES, ""},
    {"lv_piece", BYTES, ""},
    {"lv_peers", BYTES, ""},
    {"lv_files", BYTES, ""},
    {"dw", I, "", 0},
    {"tu", I64, "", 0},
    {"td", I64, "", 0},
    {"fd", I, "", 0},
    {"rt", I64, "", 0},
    {"st", I, "", 0},
    {"k", ASCII, ""},
    {"sched_enable", N, "", 0},
    {"sched_ul_rate", I, "", 0},
    {"sched_dl_rate", I, "", 0},
    {"sched_table", BLOB, "", 0, u"", 168},
    {"enable_scrape", N, "", 1},
    {"show_toolbar", N, "", 1},
    {"show_details", N, "", 1},
    {"show_status", N, "", 1},
    {"rand_port_on_start", N, "", 0},
    {"prealloc_space", N, "", 0},
    {"language", I, "", -1},
    {"autostart", N, "", 0},
    {"dht", N, "", 1},
    {"dht_per_torrent", N, "", 1},
    {"net.bind_ip", T, "A"},
    {"net.low_cpu", B, "A", 1},
    {"net.max_halfopen", I, "A", 8},
    {"dir_autoload_flag", N, "", 0},
    {"dir_autoload_delete", N, "", 0},
    {"dir_autoload", T, ""},
    {"notify_complete", B, "", 1},
    {"extra_ulslots", B, "", 1},
    {"proxy_type", N, "", 0},
    {"proxy", T, ""},
    {"ipfilter.enable", B, "A", 1},
    {"search_list", T, "", 0, nullptr},  // checked on its own below
    {"search_list_sel", I, "", 0},
    {"dht.rate", I, "A", 4096},
    {"dht.bootstrap", T, "A", 0, u"router.bittorrent.com:6881,router.utorrent.com:6881,dht.transmissionbt.com:6881"},
};

// Block 1: its 24 rows take ids 65536 to 65536 + 23.
const std::vector<Expected> kEngine = {
    {"queue.dont_count_slow_dl", B, "A", 1},
    {"queue.dont_count_slow_ul", B, "A", 1},
    {"queue.prio_no_seeds", B, "A", 1},
    {"queue.switchtime", I, "H", 60},
    {"queue.switchtime_prio", I, "H", 300},
    {"queue.started_bonus", I, "H", 0},
    {"bt.extra_ul_rand", N, "H", 128},
    {"bt.extra_ul_max", N, "H", 7},
    {"bt.few_pieces_thres", N, "H", 4},
    {"bt.dl_queue_factor", N, "H", 8},
    {"bt.ul_queue_factor", N, "H", 2},
    {"bt.scrape_stopped", B, "A", 0},
    {"bt.compact_allocation", B, "A", 0},
    {"bt.enable_tracker", B, "A", 0},
    {"peer.lazy_bitfield", B, "A", 0},
    {"peer.lazy_bitfield_mode", N, "H", 1},
    {"peer.lazy_bitfield_factor", N, "H", 16},
    {"peer.lazy_bitfield_nohave", N, "H", 0},
    {"peer.resolve_country", B, "A", 0},
    {"peer.disconnect_inactive", B, "A", 1},
    {"peer.disconnect_inactive_interval", I, "A", 300},
    {"choker.interval", N, "H", 10},
    {"choker.interval_optim", N, "H", 30},
    {"diskio.flush_files", B, "A", 1},
};

// Block 2: its 5 rows take ids 2 * 65536 to 2 * 65536 + 4.
const std::vector<Expected> kDisk = {
    {"diskio.sparse_files", B, "A", 0},
    {"diskio.sleep", I, "H", 500},
    {"diskio.write_queue_size", I, "A", -1},
    {"diskio.use_partfile", B, "A", 1},
    {"diskio.coalesce_writes", B, "A", 0},
};

// Maps a block number to its reference vector. The array is indexed without a check, so block must
// be 0, 1 or 2, in the same order the table numbers its blocks.
const std::vector<Expected>& expected_block(int block) {
  static const std::vector<Expected>* blocks[] = {&kGeneral, &kEngine, &kDisk};
  return *blocks[block];
}

// True when the mark letter occurs anywhere in the marks string; an empty string has no marks.
bool has_mark(const Expected& e, char mark) { return std::string_view(e.marks).find(mark) != std::string_view::npos; }

TEST(SettingsTable, EveryRowMatchesTheReference) {
  // Default-constructed, so every field read below holds its initial value.
  const Settings fresh;
  for (int block = 0; block < kSettingBlocks; ++block) {
    const std::span<const SettingRow> rows = setting_rows(block);
    const std::vector<Expected>& want = expected_block(block);
    // A size mismatch stops the test here, since the row loop would otherwise index past the
    // shorter list.
    ASSERT_EQ(rows.size(), want.size()) << "block " << block;
    for (size_t i = 0; i < rows.size(); ++i) {
      const SettingRow& row = rows[i];
      const Expected& e = want[i];
      SCOPED_TRACE(e.name);
      EXPECT_STREQ(row.name, e.name);
      EXPECT_EQ(row.type(), e.type);
      EXPECT_EQ(row.advanced(), has_mark(e, 'A'));
      EXPECT_EQ(row.advanced_with_shift(), has_mark(e, 'H'));
      EXPECT_EQ(row.zero_means_default, has_mark(e, 'Z'));
      switch (e.type) {
        case SettingType::text:
          // A text row whose reference text is nullptr is not compared.
          if (e.text) {
            EXPECT_EQ(*text_field(row, fresh), std::u16string(e.text));
          }
          break;
        case SettingType::blob: {
          EXPECT_EQ(row.blob_size, e.size);
          const std::span<const uint8_t> blob = blob_field(row, fresh);
          EXPECT_EQ(blob.size(), static_cast<size_t>(e.size));
          // Every byte of a fresh blob must be zero.
          for (uint8_t byte : blob) EXPECT_EQ(byte, 0);
          break;
        }
        case SettingType::bytes:
        // Bytes and ascii rows carry no default in the reference and must start empty.
        case SettingType::ascii: EXPECT_EQ(*string_field(row, fresh), ""); break;
        default:
          // The remaining types are numeric: the table's default and the fresh field must both
          // equal the reference number.
          EXPECT_EQ(row.default_number, e.number);
          EXPECT_EQ(number_value(row, fresh), e.number);
          break;
      }
    }
  }
}

TEST(SettingsTable, EveryRowHasItsOwnField) {
  Settings s;
  std::set<void*> fields;
  std::set<std::string_view> names;
  size_t count = 0;
  for (int block = 0; block < kSettingBlocks; ++block) {
    for (const SettingRow& row : setting_rows(block)) {
      // locate gives the address of the row's field in s; because these go into a set, two rows
      // sharing a field would leave the set smaller than the row count.
      fields.insert(row.locate(s));
      names.insert(row.name);
      ++count;
    }
  }
  EXPECT_EQ(fields.size(), count);
  // Names must be unique across all blocks, not only within one.
  EXPECT_EQ(names.size(), count);
  // Each row's field lies in the block its identifier names.
  for (int block = 0; block < kSettingBlocks; ++block) {
    // Any block number other than the general and engine constants is taken as the disk block.
    const auto* begin = block == kGeneralBlock  ? reinterpret_cast<const char*>(&s.general)
                        : block == kEngineBlock ? reinterpret_cast<const char*>(&s.engine)
                                                : reinterpret_cast<const char*>(&s.disk);
    const size_t size = block == kGeneralBlock  ? sizeof(s.general)
                        : block == kEngineBlock ? sizeof(s.engine)
                                                : sizeof(s.disk);
    for (const SettingRow& row : setting_rows(block)) {
      const auto* at = static_cast<const char*>(row.locate(s));
      // Half-open range: an address equal to begin + size already lies past the block.
      EXPECT_TRUE(at >= begin && at < begin + size) << row.name;
    }
  }
}

TEST(SettingsTable, SearchListHasSevenEnginesAndOneGap) {
  const Settings s;
  std::vector<std::u16string_view> lines;
  // Walks the default search list line by line; wnext_token yields the next piece up to a newline
  // and ends the loop by returning no value.
  std::optional<std::u16string_view> cursor = std::u16string_view(s.general.search_list);
  while (auto line = wnext_token(cursor, u'\n')) lines.push_back(*line);
  ASSERT_EQ(lines.size(), 8u);
  for (size_t i = 0; i < lines.size(); ++i) {
    // The seventh line (index 6) must be empty; the other seven each name an engine.
    if (i == 6) {
      EXPECT_TRUE(lines[i].empty());
      continue;
    }
    const Split<char16_t> parts = wsplit_at(lines[i], u'|');
    ASSERT_TRUE(parts.rest) << i;
    EXPECT_FALSE(parts.head.empty());
    EXPECT_EQ(parts.rest->substr(0, 8), u"https://");
  }
}

TEST(SettingsLookup, FindsByExactNameInBlockOrder) {
  struct Case {
    const char* name;
    int id;
  };
  // Matching is exact and case-sensitive: changed case, a trailing space, a prefix and the empty
  // name all give -1.
  const Case cases[] = {
      {"torrents_start_stopped", 0},
      {"bind_port", 11},
      {"dht.rate", 91},
      {"queue.dont_count_slow_dl", 65536},
      {"diskio.flush_files", 65536 + 23},
      {"diskio.sparse_files", 2 * 65536},
      {"diskio.coalesce_writes", 2 * 65536 + 4},
      {"BIND_PORT", -1},
      {"Bind_port", -1},
      {"bind_port ", -1},
      {"bind", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_setting(c.name), c.id) << c.name;
    // For each found name, the id must lead back to the same row, so find_setting and setting_row
    // agree.
    if (c.id >= 0) {
      EXPECT_STREQ(setting_row(c.id)->name, c.name);
    }
  }
  // A name with an embedded NUL is compared as the bytes it is.
  EXPECT_EQ(find_setting(std::string_view("bind_port\0x", 11)), -1);
}

TEST(SettingsLookup, UnknownIdentifiersNameNoRow) {
  // Each id lies just outside a block or names no block. 93 is one past the last general row.
  // 65536 + 24 and 2 * 65536 + 5 are one past the engine and disk rows. The rest are negative ids,
  // a block number with no rows, and the largest int.
  for (int id : {-1, -65536, 93, 65536 + 24, 2 * 65536 + 5, 3 * 65536, 0x7FFFFFFF}) {
    EXPECT_EQ(setting_row(id), nullptr) << id;
  }
}

TEST(SettingsLookup, AdvancedListFollowsTheMarks) {
  // With false the list holds the rows marked A; with true it also holds the rows marked H. Both
  // are ids in table order.
  const std::vector<int> plain = list_advanced(false);
  const std::vector<int> shift = list_advanced(true);
  std::vector<std::string> want_plain, want_shift, got_plain, got_shift;
  for (int block = 0; block < kSettingBlocks; ++block) {
    for (const Expected& e : expected_block(block)) {
      if (has_mark(e, 'A')) want_plain.push_back(e.name);
      // An H row joins the Shift list even without an A mark.
      if (has_mark(e, 'A') || has_mark(e, 'H')) want_shift.push_back(e.name);
    }
  }
  for (int id : plain) got_plain.push_back(setting_row(id)->name);
  for (int id : shift) got_shift.push_back(setting_row(id)->name);
  EXPECT_EQ(got_plain, want_plain);
  EXPECT_EQ(got_shift, want_shift);
  // Spot checks: tray.show is the first A row in the table, and diskio.coalesce_writes is its last
  // row.
  EXPECT_EQ(got_plain.front(), "tray.show");
  EXPECT_EQ(got_shift.back(), "diskio.coalesce_writes");
}

TEST(SettingsFields, NumbersAreStoredAtTheirWidth) {
  Settings s;
  struct Case {
    const char* name;
    int64_t stored;
    int64_t read;
  };
  // Worked truncations. 300 is 256 + 44, so a number row keeps 44. -1 keeps its low byte, 255.
  // 0x100000005 keeps its low 32 bits, 5. 0xFFFFFFFF read back as signed 32 bits is -1. An int64
  // row keeps the whole value.
  const Case cases[] = {
      {"upnp", 300, 44},              // number: low 8 bits
      {"upnp", -1, 255},
      {"bind_port", 0x100000005, 5},  // int32: low 32 bits
      {"bind_port", 0xFFFFFFFF, -1},
      {"tray.show", 2, 1},            // bool: anything but 0 is on
      {"tray.show", 256, 1},
      {"tray.show", 0, 0},
      {"tu", 0x123456789AB, 0x123456789AB},
  };
  for (const Case& c : cases) {
    const SettingRow& row = *setting_row(find_setting(c.name));
    // Every numeric row must accept the store, whatever the value.
    ASSERT_TRUE(store_number(row, s, c.stored));
    EXPECT_EQ(number_value(row, s), c.read) << c.name << " " << c.stored;
  }
  // A text row refuses a numeric store, and a blob row reads back as zero.
  EXPECT_FALSE(store_number(*setting_row(find_setting("proxy")), s, 1));
  EXPECT_FALSE(number_value(*setting_row(find_setting("mainwnd")), s));
}

TEST(SettingsFields, ClampIndexKeepsInsideTheTable) {
  // clamp_index maps any int64 into 0 .. size - 1. Negatives go to 0, and values at or past size
  // go to the last index. A size of 0 gives 0.
  EXPECT_EQ(clamp_index(-5, 6), 0u);
  EXPECT_EQ(clamp_index(3, 6), 3u);
  EXPECT_EQ(clamp_index(6, 6), 5u);
  EXPECT_EQ(clamp_index(INT64_MAX, 6), 5u);
  EXPECT_EQ(clamp_index(4, 0), 0u);
}

}  // namespace
}  // namespace vx
