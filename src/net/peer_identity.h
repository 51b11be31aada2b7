#pragma once
// What the program works out about a remote peer from its peer id and
// address: the client's name and version, the country flag shown in the
// peers list (from a country code or from the host name's top-level
// domain), and the dotted IPv4 text conversions.
//
// Threading: client_name, ip_parse and ip_text are pure. A FlagTable is a
// value; whoever owns it (the peers list) guards it.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/sha1.h"

namespace vx {

// The client program and version a peer id names ("Vellox/123B",
// "Azureus/2304", "Mainline 4.0.2", ...). Ids that follow no known
// convention are shown as their own bytes.
std::u16string client_name(const Sha1Digest& peer_id);

// Dotted IPv4 text ("a.b.c.d", each 0 to 255, nothing after the fourth
// number) to a host-order address; -1 with valid false otherwise.
int64_t ip_parse(std::string_view text, bool& valid);
// The host-order address as "%d.%d.%d.%d".
std::string ip_text(uint32_t address);

// A flag key: a two-letter code packed as first * 256 + second, or an
// ISO 3166-1 numeric code (all below 1000, so the kinds never collide).
constexpr uint16_t flag_key(char a, char b) {
  return static_cast<uint16_t>((static_cast<uint8_t>(a) << 8) | static_cast<uint8_t>(b));
}

// The flag images the peers list can show, by country code, and the
// domains of providers whose ".com"/".net" host names tell a country.
class FlagTable {
 public:
  // The built-in table: 61 countries, each under its two-letter and its
  // numeric code, flag index = position; no domains.
  FlagTable();

  // Reads flags.conf (8-bit text): code lines up to the first empty line
  // replace the built-in codes; "domain|CC" lines after it fill the domain
  // table. A missing file keeps the built-in table.
  bool load_conf(std::u16string_view path);
  // The same from the file's contents.
  void parse_conf(std::string_view text);

  // Flag index of a key, or -1.
  int flag_for_code(uint16_t key) const;
  // Flag index from a host name's top-level domain, or -1.
  int flag_for_host(std::string_view host) const;

  size_t code_count() const { return codes_.size(); }
  size_t domain_count() const { return domains_.size(); }

 private:
  std::vector<std::pair<uint16_t, int>> codes_;             // sorted by key
  std::vector<std::pair<std::string, uint16_t>> domains_;  // sorted by domain
};

// Which flag the peers list shows for an entry (-1: none). Countries:
// -1 unknown, -2 pending, -3 failed, -4 "the host name tells it".
int flag_for_peer(const FlagTable& flags, bool resolve_peerips, bool resolve_country,
                  int country, std::string_view host);

}  // namespace vx
