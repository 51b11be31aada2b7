// The table of every setting: key, type, listing marks and default, block by
// block in the order the file and the advanced list use.
#include <type_traits>

#include "config/settings.h"

namespace vx {
namespace {

// Splits a pointer-to-member type into the struct that owns the field and the field's type. Only
// the partial specialization is defined, so anything but a data member pointer fails to compile.
template <class M>
struct member_traits;
template <class C, class T>
struct member_traits<T C::*> {
  using block = C;
  using field = T;
};

// Maps a block struct to its member of Settings. The primary template is only declared, so a row
// whose member lies in any other struct has no definition to link against.
template <class B>
B& block_of(Settings& s);
// Each specialization returns the one Settings member of that type.
template <>
GeneralSettings& block_of<GeneralSettings>(Settings& s) {
  return s.general;
}
template <>
EngineSettings& block_of<EngineSettings>(Settings& s) {
  return s.engine;
}
template <>
DiskSettings& block_of<DiskSettings>(Settings& s) {
  return s.disk;
}

// One instantiation exists per row member. It finds the block through the member's owning struct
// and returns the field's address untyped. field_of calls it and the typed accessors cast the
// pointer back, so the row builders below must assert that the field type matches the row type.
template <auto Member>
void* locate(Settings& s) {
  using B = typename member_traits<decltype(Member)>::block;
  // block_of picks s.general, s.engine or s.disk from the owning struct, and .* applies the member
  // pointer to it.
  return &(block_of<B>(s).*Member);
}

template <auto Member>
using field_t = typename member_traits<decltype(Member)>::field;

// Marks as written in the table: A and H become the type byte's high bits,
// Z the zero-means-default flag of an int row.
constexpr int A = kSettingAdvanced;
// A and H already sit in bits 0x80 and 0x40, the only bits above the type nibble that make_row
// keeps for the type byte.
constexpr int H = kSettingAdvancedShift;
// Z lies above the byte, so the 0xC0 mask drops it from type_flags and it survives only as
// zero_means_default.
constexpr int Z = 0x100;

// Example: bool_row tray.show with A gives 3 | 0x80 = 0x83. Its low nibble reads back as boolean,
// and its top bit puts it in list_advanced. An int_row with H gives 1 | 0x40 = 0x41.
constexpr SettingRow make_row(const char* name, SettingType type, int marks, int64_t def,
                              const char16_t* text, uint16_t size, void* (*where)(Settings&)) {
  SettingRow row;
  row.name = name;
  // The type's value fills the low nibble, and SettingRow::type maps 8 to 15 back to none.
  row.type_flags = static_cast<uint8_t>(static_cast<uint8_t>(type) | (marks & 0xC0));
  row.zero_means_default = (marks & Z) != 0;
  // blob_size is 0 for every non-blob row, since only blob_row passes a size.
  row.blob_size = size;
  row.default_number = def;
  row.default_text = text;
  row.locate = where;
  return row;
}

// A null default reads back through default_text_view as empty text, so reset gives these rows an
// empty string.
template <auto Member>
constexpr SettingRow text_row(const char* name, int marks = 0, const char16_t* def = nullptr) {
  // Each builder's static_assert ties the row type to the field type, so a row naming a field of
  // another type does not compile.
  static_assert(std::is_same_v<field_t<Member>, std::u16string>);
  return make_row(name, SettingType::text, marks, 0, def, 0, &locate<Member>);
}

template <auto Member>
constexpr SettingRow int_row(const char* name, int marks, int32_t def) {
  // Only int rows keep Z. number_row and bool_row clear it before calling make_row.
  static_assert(std::is_same_v<field_t<Member>, int32_t>);
  return make_row(name, SettingType::int32, marks, def, nullptr, 0, &locate<Member>);
}

template <auto Member>
constexpr SettingRow number_row(const char* name, int marks, uint8_t def) {
  // A uint8_t default already fits the field's width, so default_at_width returns it unchanged.
  static_assert(std::is_same_v<field_t<Member>, uint8_t>);
  return make_row(name, SettingType::number, marks & ~Z, def, nullptr, 0, &locate<Member>);
}

template <auto Member>
constexpr SettingRow bool_row(const char* name, int marks, bool def) {
  static_assert(std::is_same_v<field_t<Member>, bool>);
  // Stored as 1 or 0 in default_number, matching what number_value reads from a bool field.
  return make_row(name, SettingType::boolean, marks & ~Z, def ? 1 : 0, nullptr, 0, &locate<Member>);
}

template <auto Member>
constexpr SettingRow blob_row(const char* name) {
  using F = field_t<Member>;
  // Accepts a byte array whose element count becomes blob_size. read_settings requires a stored
  // string to match that length exactly: 10 for mainwnd, 168 for sched_table.
  static_assert(std::is_same_v<typename F::value_type, uint8_t>);
  constexpr size_t size = std::tuple_size_v<F>;
  // blob_size is 16 bits, so larger arrays are refused at compile time, and so is an empty one.
  static_assert(size > 0 && size <= 0xFFFF);
  return make_row(name, SettingType::blob, 0, 0, nullptr, static_cast<uint16_t>(size), &locate<Member>);
}

template <auto Member>
constexpr SettingRow bytes_row(const char* name) {
  // No default: reset_to_default leaves bytes rows alone, and read_settings replaces them only
  // with a non-empty string.
  static_assert(std::is_same_v<field_t<Member>, std::string>);
  return make_row(name, SettingType::bytes, 0, 0, nullptr, 0, &locate<Member>);
}

template <auto Member>
constexpr SettingRow int64_row(const char* name) {
  static_assert(std::is_same_v<field_t<Member>, int64_t>);
  // The default is fixed at 0, and settings_to_bencode writes int64 rows whatever their value.
  return make_row(name, SettingType::int64, 0, 0, nullptr, 0, &locate<Member>);
}

template <auto Member>
constexpr SettingRow ascii_row(const char* name) {
  static_assert(std::is_same_v<field_t<Member>, std::string>);
  // No default text here either, so reset clears the string.
  return make_row(name, SettingType::ascii, 0, 0, nullptr, 0, &locate<Member>);
}

// The shared default of both rate menu rows, gui.ulrate_menu and gui.dlrate_menu.
constexpr const char16_t* kRateMenu = u"0,5,10,15,20,30,40,50,100,150,200,300,400,500";

// Eight lines: a display name, "|" and the prefix the query is appended to;
// the empty line sets the last engine apart in the menu.
// Well-known public DHT routers.
constexpr const char16_t* kDhtBootstrap =
    u"router.bittorrent.com:6881,router.utorrent.com:6881,dht.transmissionbt.com:6881";
// The default text of the search_list row.
constexpr const char16_t* kSearchList =
    u"Google|https://www.google.com/search?q=\n"
    u"Bing|https://www.bing.com/search?q=\n"
    u"DuckDuckGo|https://duckduckgo.com/?q=\n"
    u"Yahoo!|https://search.yahoo.com/search?p=\n"
    u"Startpage|https://www.startpage.com/do/search?query=\n"
    u"Ecosia|https://www.ecosia.org/search?q=\n"
    u"\n"
    u"Brave Search|https://search.brave.com/search?q=";

using G = GeneralSettings;
using E = EngineSettings;
using D = DiskSettings;

// A row's array position is the row part of its identifier (block × 65536 + index). It also sets
// the iteration order for the constructor, read_settings, settings_to_bencode and list_advanced.
// Inserting a row shifts the identifiers after it, while settings.dat keys go by name and do not
// move.
const SettingRow kGeneralRows[] = {
    number_row<&G::torrents_start_stopped>("torrents_start_stopped", 0, 0),
    number_row<&G::confirm_when_deleting>("confirm_when_deleting", 0, 1),
    number_row<&G::confirm_exit>("confirm_exit", 0, 1),
    number_row<&G::close_to_tray>("close_to_tray", 0, 0),
    number_row<&G::minimize_to_tray>("minimize_to_tray", 0, 1),
    // Where the desktop has no tray the window stays reachable through the
    // control request and a second start.
    bool_row<&G::tray_show>("tray.show", A, true),
    bool_row<&G::tray_single_click>("tray.single_click", A, false),
    number_row<&G::activate_on_file>("activate_on_file", 0, 1),
    number_row<&G::update_gui_every>("update_gui_every", 0, 1),
    number_row<&G::check_assoc_on_start>("check_assoc_on_start", 0, 1),
    number_row<&G::reload_freq>("reload_freq", 0, 0),
    int_row<&G::bind_port>("bind_port", 0, 32459),
    text_row<&G::tracker_ip>("tracker_ip"),
    number_row<&G::dir_active_download_flag>("dir_active_download_flag", 0, 0),
    number_row<&G::dir_torrent_files_flag>("dir_torrent_files_flag", 0, 0),
    number_row<&G::dir_completed_download_flag>("dir_completed_download_flag", 0, 0),
    number_row<&G::dir_completed_torrents_flag>("dir_completed_torrents_flag", 0, 0),
    text_row<&G::dir_active_download>("dir_active_download"),
    text_row<&G::dir_torrent_files>("dir_torrent_files"),
    text_row<&G::dir_completed_download>("dir_completed_download"),
    text_row<&G::dir_completed_torrents>("dir_completed_torrents"),
    number_row<&G::dir_add_label>("dir_add_label", 0, 0),
    text_row<&G::dir_last>("dir_last"),
    text_row<&G::tracker_last>("tracker_last"),
    int_row<&G::max_dl_rate>("max_dl_rate", 0, 0),
    int_row<&G::max_ul_rate>("max_ul_rate", 0, 0),
    int_row<&G::max_ul_rate_seed>("max_ul_rate_seed", 0, 0),
    bool_row<&G::max_ul_rate_seed_flag>("max_ul_rate_seed_flag", 0, false),
    int_row<&G::ul_rate_download_thres>("ul_rate_download_thres", H, 0),
    text_row<&G::gui_ulrate_menu>("gui.ulrate_menu", A, kRateMenu),
    text_row<&G::gui_dlrate_menu>("gui.dlrate_menu", A, kRateMenu),
    text_row<&G::gui_persistent_labels>("gui.persistent_labels", A),
    // Chooses the toolkit's own folder dialog instead of the desktop's.
    bool_row<&G::gui_compat_diropen>("gui.compat_diropen", A, false),
    bool_row<&G::gui_alternate_color>("gui.alternate_color", A, false),
    int_row<&G::ul_slots_per_torrent>("ul_slots_per_torrent", 0, 4),
    int_row<&G::conns_per_torrent>("conns_per_torrent", Z, 50),
    int_row<&G::conns_globally>("conns_globally", Z, 200),
    int_row<&G::max_active_torrent>("max_active_torrent", Z, 8),
    int_row<&G::max_active_downloads>("max_active_downloads", Z, 5),
    int_row<&G::seed_prio_limitul>("seed_prio_limitul", 0, 4),
    number_row<&G::seed_prio_limitul_flag>("seed_prio_limitul_flag", 0, 0),
    number_row<&G::seeds_prioritized>("seeds_prioritized", 0, 0),
    int_row<&G::seed_ratio>("seed_ratio", 0, 1500),
    int_row<&G::seed_time>("seed_time", 0, 0),
    number_row<&G::tipofday_mode>("tipofday_mode", 0, 0),
    int_row<&G::cur_tip>("cur_tip", 0, 0),
    number_row<&G::move_if_defdir>("move_if_defdir", 0, 1),
    blob_row<&G::mainwnd>("mainwnd"),
    int_row<&G::mainwnd_split>("mainwnd_split", 0, 100),
    number_row<&G::resolve_peerips>("resolve_peerips", 0, 1),
    number_row<&G::check_update>("check_update", 0, 1),
    number_row<&G::upnp>("upnp", 0, 1),
    bytes_row<&G::lv_overview>("lv_overview"),
    bytes_row<&G::lv_tracker>("lv_tracker"),
    bytes_row<&G::lv_piece>("lv_piece"),
    bytes_row<&G::lv_peers>("lv_peers"),
    bytes_row<&G::lv_files>("lv_files"),
    int_row<&G::dw>("dw", 0, 0),
    int64_row<&G::tu>("tu"),
    int64_row<&G::td>("td"),
    int_row<&G::fd>("fd", 0, 0),
    int64_row<&G::rt>("rt"),
    int_row<&G::st>("st", 0, 0),
    ascii_row<&G::k>("k"),
    number_row<&G::sched_enable>("sched_enable", 0, 0),
    int_row<&G::sched_ul_rate>("sched_ul_rate", 0, 0),
    int_row<&G::sched_dl_rate>("sched_dl_rate", 0, 0),
    blob_row<&G::sched_table>("sched_table"),
    number_row<&G::enable_scrape>("enable_scrape", 0, 1),
    number_row<&G::show_toolbar>("show_toolbar", 0, 1),
    number_row<&G::show_details>("show_details", 0, 1),
    number_row<&G::show_status>("show_status", 0, 1),
    number_row<&G::rand_port_on_start>("rand_port_on_start", 0, 0),
    number_row<&G::prealloc_space>("prealloc_space", 0, 0),
    int_row<&G::language>("language", 0, -1),
    // Start with the desktop session (an autostart entry here).
    number_row<&G::autostart>("autostart", 0, 0),
    number_row<&G::dht>("dht", 0, 1),
    number_row<&G::dht_per_torrent>("dht_per_torrent", 0, 1),
    text_row<&G::net_bind_ip>("net.bind_ip", A),
    bool_row<&G::net_low_cpu>("net.low_cpu", A, true),
    int_row<&G::net_max_halfopen>("net.max_halfopen", A, 8),
    number_row<&G::dir_autoload_flag>("dir_autoload_flag", 0, 0),
    number_row<&G::dir_autoload_delete>("dir_autoload_delete", 0, 0),
    text_row<&G::dir_autoload>("dir_autoload"),
    bool_row<&G::notify_complete>("notify_complete", 0, true),
    bool_row<&G::extra_ulslots>("extra_ulslots", 0, true),
    number_row<&G::proxy_type>("proxy_type", 0, 0),
    text_row<&G::proxy>("proxy"),
    bool_row<&G::ipfilter_enable>("ipfilter.enable", A, true),
    text_row<&G::search_list>("search_list", 0, kSearchList),
    int_row<&G::search_list_sel>("search_list_sel", 0, 0),
    int_row<&G::dht_rate>("dht.rate", A, 4096),
    text_row<&G::dht_bootstrap>("dht.bootstrap", A, kDhtBootstrap),
};

// Identifiers here start at 65536. Rows marked A always appear in list_advanced, and rows marked H
// appear only when with_shift is true.
const SettingRow kEngineRows[] = {
    bool_row<&E::queue_dont_count_slow_dl>("queue.dont_count_slow_dl", A, true),
    bool_row<&E::queue_dont_count_slow_ul>("queue.dont_count_slow_ul", A, true),
    bool_row<&E::queue_prio_no_seeds>("queue.prio_no_seeds", A, true),
    int_row<&E::queue_switchtime>("queue.switchtime", H, 60),
    int_row<&E::queue_switchtime_prio>("queue.switchtime_prio", H, 300),
    int_row<&E::queue_started_bonus>("queue.started_bonus", H, 0),
    number_row<&E::bt_extra_ul_rand>("bt.extra_ul_rand", H, 128),
    number_row<&E::bt_extra_ul_max>("bt.extra_ul_max", H, 7),
    number_row<&E::bt_few_pieces_thres>("bt.few_pieces_thres", H, 4),
    number_row<&E::bt_dl_queue_factor>("bt.dl_queue_factor", H, 8),
    number_row<&E::bt_ul_queue_factor>("bt.ul_queue_factor", H, 2),
    bool_row<&E::bt_scrape_stopped>("bt.scrape_stopped", A, false),
    bool_row<&E::bt_compact_allocation>("bt.compact_allocation", A, false),
    bool_row<&E::bt_enable_tracker>("bt.enable_tracker", A, false),
    bool_row<&E::peer_lazy_bitfield>("peer.lazy_bitfield", A, false),
    number_row<&E::peer_lazy_bitfield_mode>("peer.lazy_bitfield_mode", H, 1),
    number_row<&E::peer_lazy_bitfield_factor>("peer.lazy_bitfield_factor", H, 16),
    number_row<&E::peer_lazy_bitfield_nohave>("peer.lazy_bitfield_nohave", H, 0),
    bool_row<&E::peer_resolve_country>("peer.resolve_country", A, false),
    bool_row<&E::peer_disconnect_inactive>("peer.disconnect_inactive", A, true),
    int_row<&E::peer_disconnect_inactive_interval>("peer.disconnect_inactive_interval", A, 300),
    number_row<&E::choker_interval>("choker.interval", H, 10),
    number_row<&E::choker_interval_optim>("choker.interval_optim", H, 30),
    bool_row<&E::diskio_flush_files>("diskio.flush_files", A, true),
};

// Identifiers here start at 131072 for kDiskBlock.
const SettingRow kDiskRows[] = {
    // Files here are sparse unless preallocated: off means the space is
    // reserved when a file gets its size.
    bool_row<&D::diskio_sparse_files>("diskio.sparse_files", A, false),
    int_row<&D::diskio_sleep>("diskio.sleep", H, 500),
    int_row<&D::diskio_write_queue_size>("diskio.write_queue_size", A, -1),
    bool_row<&D::diskio_use_partfile>("diskio.use_partfile", A, true),
    bool_row<&D::diskio_coalesce_writes>("diskio.coalesce_writes", A, false),
};

}  // namespace

// The arrays convert to spans of their full length. An unknown block gives an empty span, which
// makes setting_row return nullptr and the block loops do nothing.
std::span<const SettingRow> setting_rows(int block) {
  switch (block) {
    case kGeneralBlock: return kGeneralRows;
    case kEngineBlock: return kEngineRows;
    case kDiskBlock: return kDiskRows;
    default: return {};
  }
}

}  // namespace vx
