#pragma once
// The texts of the main window's status bar parts 1 to 5 and of the tray
// tooltip, from plain inputs. Any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vx::ui {

struct DhtStatus {
  bool enabled = false;
  int32_t login_countdown = 0;  // above 0: waiting; -1 or 0: logging in
  uint32_t nodes = 0;
  bool refreshing = false;
};

struct NetworkStatus {
  bool listening = true;
  bool upnp_on = false;
  uint16_t upnp_port = 0;  // 0: nothing mapped
  uint32_t incoming_accepted = 0;
  uint32_t outgoing_made = 0;
};

struct StatusInputs {
  bool disk_overloaded = false;
  int scheduler_state = 0;  // 0 normal, 1 limited, 2 stopped
  NetworkStatus network;
  bool dht_setting = false;
  std::optional<DhtStatus> dht;  // none while the program has no DHT node
  uint64_t download_rate = 0;
  uint64_t upload_rate = 0;
  uint64_t downloaded_total = 0;
  uint64_t uploaded_total = 0;
};

std::array<std::u16string, 5> status_texts(const StatusInputs& in);

// "%s\r\n%d(%d) downloading, %d(%d) seeding\r\n%s down, %s up", cut to 127.
std::u16string tray_tooltip(std::u16string_view window_name, uint32_t downloading, uint32_t downloading_active,
                            uint32_t seeding, uint32_t seeding_active, uint64_t download_rate,
                            uint64_t upload_rate);

// The rate menu's entries from "0,5,10,,20": -1 stands for a separator; at
// most 32 entries.
std::vector<int32_t> rate_menu_entries(std::u16string_view setting);

}  // namespace vx::ui
