/*
 * Looks up a peer entry's host name by reverse lookup and then its country, through resolver
 * callbacks that write the answers back into the entry. The entry's host_lookup and country fields
 * track progress, so a lookup starts only from not_asked or unknown. Callbacks hold only a weak
 * token and do nothing once it expires.
 */
#include "engine/peer_lookups.h"

#include <memory>

#include "base/format.h"
#include "engine/peer_entry.h"
#include "net/resolver.h"

namespace vx {

namespace {

// Only the text is lower-cased, so the suffix must be lower case; a text shorter than the suffix
// never matches.
bool ends_with_any_case(const std::string& text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = text[text.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

uint64_t owner_of(const PeerEntry& e) { return reinterpret_cast<uintptr_t>(&e); }

std::weak_ptr<bool> alive_token(PeerEntry& e) {
  // Created on first use; the entry keeps the only strong reference and callbacks keep weak
  // copies.
  if (!e.lookups_alive) e.lookups_alive = std::make_shared<bool>(true);
  return e.lookups_alive;
}

void country_step(PeerEntry& e, ResolverThread& resolver, const PeerLookupSettings& s) {
  // Waits while the name lookup is pending, since its answer may settle the country, and stops
  // once the country is anything but unknown.
  if (!s.resolve_country || e.host_lookup == host_lookup::pending || e.country != peer_country::unknown)
    return;
  // A name outside .com and .net is taken to tell the country, so no query is sent.
  if (e.host_name && !ends_with_any_case(*e.host_name, ".com") && !ends_with_any_case(*e.host_name, ".net")) {
    e.country = peer_country::from_host_name;
    return;
  }
  e.country = peer_country::pending;
  std::weak_ptr<bool> alive = alive_token(e);
  PeerEntry* entry = &e;
  resolver.submit(country_query_name(e.address, s.country_zone),
                  resolve_flag::tail | resolve_flag::no_cache | resolve_flag::ipv4_only, owner_of(e), 0,
                  [alive, entry](uint32_t, const ResolveResult& r) {
                    if (alive.expired()) return;
                    // Keeps the low 12 bits of the answer's address as the country.
                    entry->country = r.error != 0 ? peer_country::failed
                                                  : static_cast<int16_t>(r.address.v4 & 0xFFF);
                  });
}

}  // namespace

bool address_has_public_name(uint32_t a) {
  const uint32_t top = a >> 24;
  return a != 0 && top != 127 && top < 224;
}

std::string country_query_name(uint32_t a, const std::string& zone) {
  // Bytes lowest first: with a = 0x01020304 and zone z, the name is 4.3.2.1.z.
  return format("%d.%d.%d.%d.%s", a & 255, (a >> 8) & 255, (a >> 16) & 255, a >> 24, zone);
}

void peer_lookups(PeerEntry& e, ResolverThread& resolver, const PeerLookupSettings& s) {
  if (!s.resolve_peerips || e.address == 0) return;
  if (e.host_lookup == host_lookup::not_asked) {
    if (e.host_name) {
      // Reported under this name: nothing to ask.
      e.host_lookup = host_lookup::found;
    } else if (!address_has_public_name(e.address)) {
      e.host_lookup = host_lookup::failed;
    } else {
      e.host_lookup = host_lookup::pending;
      std::weak_ptr<bool> alive = alive_token(e);
      PeerEntry* entry = &e;
      resolver.submit_reverse(IpAddress::ipv4(e.address), resolve_flag::tail, owner_of(e), 0,
                              [alive, entry, &resolver, s](uint32_t, const ResolveResult& r) {
                                if (alive.expired()) return;
                                if (r.error == 0 && !r.name.empty()) {
                                  entry->host_name = r.name;
                                  entry->host_lookup = host_lookup::found;
                                } else {
                                  entry->host_lookup = host_lookup::failed;
                                }
                                // While the name lookup is pending, only this callback moves on to
                                // the country, because country_step returns at once in that state.
                                country_step(*entry, resolver, s);
                              });
      return;
    }
  }
  country_step(e, resolver, s);
}

}  // namespace vx
