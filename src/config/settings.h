#pragma once
// Every preference of the program: three blocks of typed fields and one
// table of rows that names each field, gives its type, its listing marks and
// its default. The table drives everything generic: settings.dat, defaults,
// the advanced list, text display and editing, and lookups by name.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// Stored types. The numbers are those of the row's type nibble.
enum class SettingType : uint8_t {
  text = 0,     // wide text; UTF-8 string in the file; always saved
  int32 = 1,    // signed 32-bit; saved when not the default
  number = 2,   // unsigned 8-bit; saved when not the default
  boolean = 3,  // 0 or 1; saved when not the default
  blob = 4,     // fixed number of bytes; string of exactly that length; always saved
  bytes = 5,    // owned byte string; always saved
  int64 = 6,    // signed 64-bit; always saved
  ascii = 7,    // owned 8-bit text; always saved
  none = 8,     // 8 to 15: not stored
};

// Listing marks in the high bits of a row's type byte.
inline constexpr uint8_t kSettingAdvanced = 0x80;       // shown in the advanced list
inline constexpr uint8_t kSettingAdvancedShift = 0x40;  // shown there only with Shift held

inline constexpr size_t kMainWindowPlacementSize = 10;
inline constexpr size_t kSchedulerTableSize = 168;  // one cell per hour of the week

// The general block: interface, folders, limits, queue sizes, statistics.
struct GeneralSettings {
  uint8_t torrents_start_stopped = 0;
  uint8_t confirm_when_deleting = 0;
  uint8_t confirm_exit = 0;
  uint8_t close_to_tray = 0;
  uint8_t minimize_to_tray = 0;
  bool tray_show = false;
  bool tray_single_click = false;
  uint8_t activate_on_file = 0;
  uint8_t update_gui_every = 0;
  uint8_t check_assoc_on_start = 0;
  uint8_t reload_freq = 0;
  int32_t bind_port = 0;
  std::u16string tracker_ip;
  uint8_t dir_active_download_flag = 0;
  uint8_t dir_torrent_files_flag = 0;
  uint8_t dir_completed_download_flag = 0;
  uint8_t dir_completed_torrents_flag = 0;
  std::u16string dir_active_download;
  std::u16string dir_torrent_files;
  std::u16string dir_completed_download;
  std::u16string dir_completed_torrents;
  uint8_t dir_add_label = 0;
  std::u16string dir_last;
  std::u16string tracker_last;
  int32_t max_dl_rate = 0;
  int32_t max_ul_rate = 0;
  int32_t max_ul_rate_seed = 0;
  bool max_ul_rate_seed_flag = false;
  int32_t ul_rate_download_thres = 0;
  std::u16string gui_ulrate_menu;
  std::u16string gui_dlrate_menu;
  std::u16string gui_persistent_labels;
  bool gui_compat_diropen = false;
  bool gui_alternate_color = false;
  int32_t ul_slots_per_torrent = 0;
  int32_t conns_per_torrent = 0;
  int32_t conns_globally = 0;
  int32_t max_active_torrent = 0;
  int32_t max_active_downloads = 0;
  int32_t seed_prio_limitul = 0;
  uint8_t seed_prio_limitul_flag = 0;
  uint8_t seeds_prioritized = 0;
  int32_t seed_ratio = 0;
  int32_t seed_time = 0;
  uint8_t tipofday_mode = 0;
  int32_t cur_tip = 0;
  uint8_t move_if_defdir = 0;
  std::array<uint8_t, kMainWindowPlacementSize> mainwnd{};
  int32_t mainwnd_split = 0;
  uint8_t resolve_peerips = 0;
  uint8_t check_update = 0;
  uint8_t upnp = 0;
  std::string lv_overview;
  std::string lv_tracker;
  std::string lv_piece;
  std::string lv_peers;
  std::string lv_files;
  int32_t dw = 0;
  int64_t tu = 0;
  int64_t td = 0;
  int32_t fd = 0;
  int64_t rt = 0;
  int32_t st = 0;
  std::string k;
  uint8_t sched_enable = 0;
  int32_t sched_ul_rate = 0;
  int32_t sched_dl_rate = 0;
  std::array<uint8_t, kSchedulerTableSize> sched_table{};
  uint8_t enable_scrape = 0;
  uint8_t show_toolbar = 0;
  uint8_t show_details = 0;
  uint8_t show_status = 0;
  uint8_t rand_port_on_start = 0;
  uint8_t prealloc_space = 0;
  int32_t language = 0;
  uint8_t autostart = 0;
  uint8_t dht = 0;
  uint8_t dht_per_torrent = 0;
  std::u16string net_bind_ip;
  bool net_low_cpu = false;
  int32_t net_max_halfopen = 0;
  uint8_t dir_autoload_flag = 0;
  uint8_t dir_autoload_delete = 0;
  std::u16string dir_autoload;
  bool notify_complete = false;
  bool extra_ulslots = false;
  uint8_t proxy_type = 0;
  std::u16string proxy;
  bool ipfilter_enable = false;
  std::u16string search_list;
  int32_t search_list_sel = 0;
  int32_t dht_rate = 0;
  // DHT bootstrap contacts, "host:port" separated by commas or spaces.
  std::u16string dht_bootstrap;

  bool operator==(const GeneralSettings&) const = default;
};

// The settings the torrent engine reads directly.
struct EngineSettings {
  bool queue_dont_count_slow_dl = false;
  bool queue_dont_count_slow_ul = false;
  bool queue_prio_no_seeds = false;
  int32_t queue_switchtime = 0;
  int32_t queue_switchtime_prio = 0;
  int32_t queue_started_bonus = 0;
  uint8_t bt_extra_ul_rand = 0;
  uint8_t bt_extra_ul_max = 0;
  uint8_t bt_few_pieces_thres = 0;
  uint8_t bt_dl_queue_factor = 0;
  uint8_t bt_ul_queue_factor = 0;
  bool bt_scrape_stopped = false;
  bool bt_compact_allocation = false;
  bool bt_enable_tracker = false;
  bool peer_lazy_bitfield = false;
  uint8_t peer_lazy_bitfield_mode = 0;
  uint8_t peer_lazy_bitfield_factor = 0;
  uint8_t peer_lazy_bitfield_nohave = 0;
  bool peer_resolve_country = false;
  bool peer_disconnect_inactive = false;
  int32_t peer_disconnect_inactive_interval = 0;
  uint8_t choker_interval = 0;
  uint8_t choker_interval_optim = 0;
  bool diskio_flush_files = false;

  bool operator==(const EngineSettings&) const = default;
};

// The disk thread's settings.
struct DiskSettings {
  bool diskio_sparse_files = false;
  int32_t diskio_sleep = 0;
  int32_t diskio_write_queue_size = 0;
  bool diskio_use_partfile = false;
  bool diskio_coalesce_writes = false;

  bool operator==(const DiskSettings&) const = default;
};

// All three blocks. A new object holds every default (blobs zero, byte
// strings empty).
struct Settings {
  Settings();

  GeneralSettings general;
  EngineSettings engine;
  DiskSettings disk;

  bool operator==(const Settings&) const = default;
};

// Block numbers; a setting's identifier is block × 65536 + row index.
inline constexpr int kGeneralBlock = 0;
inline constexpr int kEngineBlock = 1;
inline constexpr int kDiskBlock = 2;
inline constexpr int kSettingBlocks = 3;

// One row of the table.
struct SettingRow {
  const char* name = "";         // key in settings.dat and in the advanced list
  uint8_t type_flags = 0;        // type in the low nibble, listing marks above
  bool zero_means_default = false;  // int32 rows: a stored 0 reads back as the default
  uint16_t blob_size = 0;        // blob rows: the exact length
  int64_t default_number = 0;    // number types
  const char16_t* default_text = nullptr;  // text rows; nullptr means empty
  void* (*locate)(Settings&) = nullptr;    // the field in its block

  SettingType type() const {
    const uint8_t t = type_flags & 0x0F;
    return t <= 7 ? static_cast<SettingType>(t) : SettingType::none;
  }
  bool advanced() const { return (type_flags & kSettingAdvanced) != 0; }
  bool advanced_with_shift() const { return (type_flags & kSettingAdvancedShift) != 0; }
  bool is_number_type() const {
    const SettingType t = type();
    return t == SettingType::int32 || t == SettingType::number || t == SettingType::boolean ||
           t == SettingType::int64;
  }
  std::u16string_view default_text_view() const {
    return default_text ? std::u16string_view(default_text) : std::u16string_view();
  }
};

// The rows of one block in table order (empty for an unknown block).
std::span<const SettingRow> setting_rows(int block);

// The row of an identifier, or nullptr when it names none.
const SettingRow* setting_row(int id);

// Identifier of the row named `name` (compared byte for byte, blocks in
// order), or -1.
int find_setting(std::string_view name);

// Identifiers of every advanced row, plus those shown only with Shift when
// `with_shift`, in table order.
std::vector<int> list_advanced(bool with_shift);

// --- Typed access to a row's field -------------------------------------------
// Each returns nullptr (or nothing) when the row is of another type.

std::u16string* text_field(const SettingRow& row, Settings& s);
const std::u16string* text_field(const SettingRow& row, const Settings& s);
// Bytes and ascii rows.
std::string* string_field(const SettingRow& row, Settings& s);
const std::string* string_field(const SettingRow& row, const Settings& s);
std::span<uint8_t> blob_field(const SettingRow& row, Settings& s);
std::span<const uint8_t> blob_field(const SettingRow& row, const Settings& s);

// The value of a number-type row widened to 64 bits.
std::optional<int64_t> number_value(const SettingRow& row, const Settings& s);
// Stores `value` at the row's width: int32 and number rows keep the low 32
// and 8 bits, a bool row becomes 1 for any value but 0. False when the row
// is not of a number type.
bool store_number(const SettingRow& row, Settings& s, int64_t value);
// The row's default at its width (what store_number would make of it).
int64_t default_at_width(const SettingRow& row);
// Whether a number row differs from its default, compared at its width.
bool differs_from_default(const SettingRow& row, const Settings& s);

// Gives a text, ascii or number-type row its default; blob and bytes rows
// keep their value. False when nothing was done.
bool reset_to_default(const SettingRow& row, Settings& s);

// The process's settings. Read and changed under the engine lock once the
// network thread runs.
Settings& settings();

// A table index from a setting: `value` limited to 0 .. count - 1 (0 for an
// empty table).
inline size_t clamp_index(int64_t value, size_t count) {
  if (count == 0 || value < 0) return 0;
  return static_cast<uint64_t>(value) >= count ? count - 1 : static_cast<size_t>(value);
}

}  // namespace vx
