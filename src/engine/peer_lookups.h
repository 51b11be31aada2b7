#pragma once
// What a connected peer's address tells once looked up: its host name (a
// reverse lookup) and its country (a lookup in a country DNS zone, unless
// the host name's top-level domain already tells it). Once a second per
// connected peer while the settings ask for it; each lookup runs once per
// entry.
//
// Threading: under the engine lock on the network thread; the resolver
// calls back there too.
#include <cstdint>
#include <string>

namespace vx {

class ResolverThread;
struct PeerEntry;

namespace host_lookup {
inline constexpr uint8_t not_asked = 0;
inline constexpr uint8_t pending = 1;
inline constexpr uint8_t failed = 2;
inline constexpr uint8_t found = 3;
}  // namespace host_lookup

namespace peer_country {
inline constexpr int16_t unknown = -1;
inline constexpr int16_t pending = -2;
inline constexpr int16_t failed = -3;
inline constexpr int16_t from_host_name = -4;
}  // namespace peer_country

// A public zone that answers "d.c.b.a.<zone>" with an address whose low
// bits hold the ISO 3166-1 numeric code of a.b.c.d's country.
inline constexpr const char* kCountryZone = "zz.countries.nerd.dk";

struct PeerLookupSettings {
  bool resolve_peerips = false;  // host names (and with them countries)
  bool resolve_country = false;  // countries through the zone
  std::string country_zone = kCountryZone;
};

// Whether an address's name is worth asking the DNS for: loopback,
// unspecified and multicast addresses have no public name, and asking
// would only send the address away.
bool address_has_public_name(uint32_t address);

// The per-second step for one connected peer.
void peer_lookups(PeerEntry& entry, ResolverThread& resolver, const PeerLookupSettings& settings);

// The country zone name for an address: its bytes lowest first, then the zone.
std::string country_query_name(uint32_t address, const std::string& zone);

}  // namespace vx
