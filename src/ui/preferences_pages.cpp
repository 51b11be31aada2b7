/*
 * Lays out the Preferences dialog's pages as constant PrefItem tables, one array per page, plus
 * their names. preference_page_name and preference_items share the page numbers 0 to 7, so the
 * order of kNames and the order of the switch cases must match. Each record is filled by position
 * (kind, text, setting key, enables, empty_when_zero, extra, special), and trailing fields left
 * out keep their defaults. Page 7 has a name but no table.
 */
#include "ui/preferences_pages.h"

namespace vx::ui {

namespace {

using K = PrefKind;
using S = PrefSpecial;

// Indexed by page number; entry 7 is the kAdvancedPage page, which has no item table here.
constexpr std::u16string_view kNames[kPreferencePages] = {
    u"General Options",   u"Folder Options", u"Network Options", u"Torrent Options",
    u"Seeding Priority", u"Scheduler",      u"Other Options",   u"Advanced Options",
};

// Browse title shared by folder rows that need no wording of their own; the active-download folder
// row carries its own title instead.
constexpr std::u16string_view kPickFolder = u"Select a folder";

// The Language and Associate rows are special and bind no setting key, so the generic pass must
// leave them to their PrefSpecial code. The choice text ends with a bar and splits into six
// entries; the stored number is the index, so 1000 ms is stored as 1.
const PrefItem kGeneral[] = {
    {K::group, u" Appearance "},
    {K::check, u"C&lose to system tray", "close_to_tray"},
    {K::check, u"&Minimize to system tray", "minimize_to_tray"},
    {K::check, u"&Check for updates automatically", "check_update"},
    {K::check, u"&Activate window when adding file", "activate_on_file"},
    {K::check, u"&New torrents start in stopped mode", "torrents_start_stopped"},
    {K::check, u"Notify when downloads complete", "notify_complete"},
    {K::special, u"User Interface Language:", nullptr, 0, false, {}, S::language},
    {K::choice, u"Update &GUI every:", "update_gui_every", 0, false,
     u"500 ms|1000 ms|1500 ms|2000 ms|5000 ms|10000 ms|"},
    {K::group, u" Confirmation Messages "},
    {K::check, u"C&onfirm when deleting torrents", "confirm_when_deleting"},
    {K::check, u"&Show confirmation dialog on exit", "confirm_exit"},
    {K::group, u" Desktop Integration "},
    {K::special, u"&Associate with .torrent files", nullptr, 0, false, {}, S::associate},
    {K::check, u"C&heck association on startup", "check_assoc_on_start"},
    {K::check, u"Start Vellox on system startup", "autostart"},
};

// The enables counts tie rows to check boxes. Put new downloads in covers only its folder. Move
// completed downloads to covers its folder and both check boxes below it. Each torrent-file check
// box covers its own folder. Reordering rows means recounting these.
const PrefItem kFolders[] = {
    {K::group, u" Location of Downloaded Files "},
    {K::check, u"Put new downloads in: [default is to ask each time]", "dir_active_download_flag", 1},
    {K::folder, {}, "dir_active_download", 0, false, u"Select a folder where you want to store the active downloads:"},
    {K::check, u"Move completed downloads to:", "dir_completed_download_flag", 3},
    {K::folder, {}, "dir_completed_download", 0, false, kPickFolder},
    {K::check, u"Only move from the default download directory", "move_if_defdir"},
    {K::check, u"Append the torrent's label to the directory name", "dir_add_label"},
    {K::group, u" Storage For Torrent Files "},
    {K::check, u"Store .torrent files in:", "dir_torrent_files_flag", 1},
    {K::folder, {}, "dir_torrent_files", 0, false, kPickFolder},
    {K::check, u"Move .torrents for finished jobs to:", "dir_completed_torrents_flag", 1},
    {K::folder, {}, "dir_completed_torrents", 0, false, kPickFolder},
};

// The alternate-rate check box enables only the unlabelled integer row right after it. Random port
// binds nothing and sits directly after the port field.
const PrefItem kNetwork[] = {
    {K::group, u" Listening Port "},
    {K::integer, u"Port used for incoming connections:", "bind_port"},
    {K::special, u"Random port", nullptr, 0, false, {}, S::random_port},
    {K::check, u"&Randomize port each time Vellox starts", "rand_port_on_start"},
    {K::check, u"Enable UPnP port mapping", "upnp"},
    {K::group, u" Bandwidth Limiting "},
    {K::integer, u"Global maximum upload rate (kB/s): [0: unlimited]", "max_ul_rate"},
    {K::check, u"Alternate upload rate when not downloading (kB/s):", "max_ul_rate_seed_flag", 1},
    {K::integer, {}, "max_ul_rate_seed"},
    {K::integer, u"Global maximum download rate (kB/s): [0: unlimited]", "max_dl_rate"},
    {K::group, u" Advanced Options "},
    {K::text, u"IP to report to tracker:", "tracker_ip"},
};

const PrefItem kTorrents[] = {
    {K::group, u" Number of Connections"},
    {K::integer, u"Global maximum number of connections:", "conns_globally"},
    {K::integer, u"Maximum number of connected peers per torrent:", "conns_per_torrent"},
    {K::integer, u"Number of upload slots per torrent:", "ul_slots_per_torrent"},
    {K::check, u"Use additional upload slots if upload speed < 90%", "extra_ulslots"},
    {K::group, u" Queue Settings "},
    {K::integer, u"Maximum number of active torrents (upload or download):", "max_active_torrent"},
    {K::integer, u"Maximum number of active downloads:", "max_active_downloads"},
    {K::group, u" Other Settings "},
    {K::check, u"&Enable scraping", "enable_scrape"},
    {K::check, u"&Enable DHT", "dht"},
    {K::check, u"Pre-allocate disk space", "prealloc_space"},
    {K::check, u"&Enable DHT for new torrents", "dht_per_torrent"},
};

// The seed goal row's text is the label before the ratio field, and its extra text is the label
// between that field and the seeding-time list. The kB/s extra is the unit shown after the limit
// field.
const PrefItem kSeeding[] = {
    {K::group, u" Seed While [Default values] "},
    {K::special, u"Ratio is:  <= ", nullptr, 0, false, u"%   or seeding time is:", S::seed_goal},
    {K::check, u"&Seeding tasks have higher priority than downloading tasks", "seeds_prioritized"},
    {K::group, u" When Torrent has reached the seeding goal "},
    {K::check, u"Limit the upload rate to [use 0 to stop torrent]:", "seed_prio_limitul_flag", 1},
    {K::integer, {}, "seed_prio_limitul", 0, false, u"kB/s"},
};

// Enable Scheduler counts 4 with groups skipped: the table, both rate fields and the help note, so
// it governs the whole page below it. Both rate fields show 0 as an empty field.
const PrefItem kScheduler[] = {
    {K::check, u"&Enable Scheduler", "sched_enable", 4},
    {K::group, u" Scheduler Table "},
    {K::special, {}, nullptr, 0, false, {}, S::scheduler},
    {K::group, u" Scheduler Settings "},
    {K::integer, u"Limited upload rate (kB/s):", "sched_ul_rate", 0, true},
    {K::integer, u"Limited download rate (kB/s):", "sched_dl_rate", 0, true},
    {K::group, u" Help "},
    {K::note,
     u"Use the scheduler to adjust the bandwidth depending on the time of day.\nLimited - Uses specified "
     u"bandwidth\nTurn off - Turns off non-forced torrents"},
};

// The auto-load check box enables 2 rows: the folder and the delete check box. Proxy type is
// stored as 0 (Socks4) up to 3 (HTTP).
const PrefItem kOther[] = {
    {K::group, u" Auto-Load Torrents "},
    {K::check, u"&Automatically load torrents in directory:", "dir_autoload_flag", 2},
    {K::folder, {}, "dir_autoload", 0, false, kPickFolder},
    {K::check, u"&Delete torrent instead of renaming, when loading", "dir_autoload_delete"},
    {K::group, u" Proxy Server for HTTP Requests "},
    {K::text, u"&Proxy server [IP:Port]:", "proxy"},
    {K::choice, u"T&ype:", "proxy_type", 0, false, u"Socks4|Socks5|Http Connect|HTTP|"},
    {K::group, u" Search Engines "},
    {K::multiline, {}, "search_list"},
};

}  // namespace

// Numbers outside 0 to 7 give an empty view instead of indexing past kNames.
std::u16string_view preference_page_name(int page) {
  return page >= 0 && page < kPreferencePages ? kNames[page] : std::u16string_view();
}

// Page 7 and any number outside 0 to 7 give an empty span, so a caller iterating the result builds
// nothing.
std::span<const PrefItem> preference_items(int page) {
  switch (page) {
    case 0: return kGeneral;
    case 1: return kFolders;
    case 2: return kNetwork;
    case 3: return kTorrents;
    case 4: return kSeeding;
    case 5: return kScheduler;
    case 6: return kOther;
    default: return {};
  }
}

}  // namespace vx::ui
