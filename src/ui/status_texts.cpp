/*
 * Builds the five status bar texts, the tray tooltip and the rate menu entries from plain values,
 * without touching widgets or the engine. Each status part is decided on its own, and a part left
 * as an empty string shows blank.
 */
#include "ui/status_texts.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/units_text.h"

namespace vx::ui {

std::array<std::u16string, 5> status_texts(const StatusInputs& in) {
  std::array<std::u16string, 5> t;
  // A disk overload takes precedence over the scheduler, and a scheduler state other than 1 or 2
  // leaves part 1 empty.
  if (in.disk_overloaded)
    t[0] = u"Disk overloaded";
  else if (in.scheduler_state == 1)
    t[0] = u"Limited by scheduler";
  else if (in.scheduler_state == 2)
    t[0] = u"Stopped by scheduler";

  const NetworkStatus& n = in.network;
  // Checked in order: a listen failure, then an active UPnP mapping (marked OK once any incoming
  // connection was accepted), then connection counts. With no incoming connection, more than 50
  // outgoing ones show "NAT error"; otherwise "Network OK" appears only after more than 5
  // outgoing.
  if (!n.listening)
    t[1] = u"Listen error";
  else if (n.upnp_on && n.upnp_port != 0)
    t[1] = wformat(u"UPnP(%d)%s", n.upnp_port, n.incoming_accepted > 0 ? u" OK" : u"");
  else if (n.incoming_accepted == 0)
    t[1] = n.outgoing_made > 50 ? u"NAT error" : u"";
  else
    t[1] = n.outgoing_made > 5 ? u"Network OK" : u"";

  // With the setting on but no DHT node present, part 3 stays empty.
  if (!in.dht_setting) {
    t[2] = u"DHT: Disabled";
  } else if (in.dht) {
    const DhtStatus& d = *in.dht;
    if (d.login_countdown > 0)
      t[2] = u"DHT: Waiting to log in";
    else if (d.login_countdown == -1 || d.login_countdown == 0)
      t[2] = wformat(u"DHT: %d peers%s", d.nodes, u" (Login)");
    else
      t[2] = wformat(u"DHT: %d peers%s", d.nodes, d.refreshing ? u" (Updating)" : u"");
  }
  t[3] = wformat(u"D: %s  (total: %s)", format_speed(in.download_rate), format_size(false, in.downloaded_total));
  t[4] = wformat(u"U: %s  (total: %s)", format_speed(in.upload_rate), format_size(false, in.uploaded_total));
  return t;
}

std::u16string tray_tooltip(std::u16string_view window_name, uint32_t downloading, uint32_t downloading_active,
                            uint32_t seeding, uint32_t seeding_active, uint64_t download_rate,
                            uint64_t upload_rate) {
  std::u16string text = wformat(u"%s\r\n%d(%d) downloading, %d(%d) seeding\r\n%s down, %s up", window_name,
                                downloading, downloading_active, seeding, seeding_active,
                                format_speed(download_rate), format_speed(upload_rate));
  // The cut counts UTF-16 units, and the two \r\n pairs count toward the 127.
  if (text.size() > 127) text.resize(127);
  return text;
}

std::vector<int32_t> rate_menu_entries(std::u16string_view setting) {
  std::vector<int32_t> out;
  std::optional<std::u16string_view> cursor = setting;
  // Empty tokens become separators and count toward the limit of 32.
  while (out.size() < 32) {
    std::optional<std::u16string_view> part = wnext_token(cursor, u',');
    if (!part) break;
    const std::u16string_view p = wtrim(*part);
    if (p.empty()) {
      out.push_back(-1);
      continue;
    }
    int64_t v = 0;
    bool ok = true;
    for (char16_t c : p) {
      // Any non-digit, including a sign or a space inside the token, rejects the whole token.
      // Because the test runs before each digit is added, v never exceeds 10000000 * 10 + 9, which
      // fits in int32_t.
      if (c < u'0' || c > u'9' || v > 10000000) {
        ok = false;
        break;
      }
      v = v * 10 + (c - u'0');
    }
    // A rejected token adds nothing and does not count toward the 32.
    if (ok) out.push_back(int32_t(v));
  }
  return out;
}

}  // namespace vx::ui
