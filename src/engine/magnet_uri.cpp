/*
 * Parses and builds magnet links without touching engine state. parse_magnet checks the scheme and
 * length, splits the query on "&" and "=", and percent-decodes each known key. The hash goes
 * through parse_btih, trackers through usable_tracker and peers through parse_peer, with the caps
 * applied as entries are added. make_magnet_link writes the hash in lower-case hex and
 * percent-encodes the name and every tracker.
 */
#include "engine/magnet_uri.h"

#include <algorithm>
#include <optional>

#include "base/text_codec.h"

namespace vx {
namespace {

// Folds ASCII letters only; bytes of UTF-8 sequences pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (lower(text[i]) != lower(prefix[i])) return false;
  return true;
}

bool equals_nocase(std::string_view a, std::string_view b) { return a.size() == b.size() && starts_with_nocase(a, b); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; with `plus_is_space` a "+" is a space (names
// from web forms). A "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A "%" needs two hex digits after it. "%41" becomes "A", while "%zz" or a "%4" at the end
    // stays as typed.
    if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(char(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<Sha1Digest> hash_from_hex(std::string_view text) {
  Sha1Digest d;
  // Reads exactly 40 characters; parse_btih calls it only on text of that length.
  for (size_t i = 0; i < Sha1Digest::size_bytes; ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d.bytes[i] = uint8_t(hi * 16 + lo);
  }
  return d;
}

// RFC 4648 base32 without padding: 32 characters carry exactly 160 bits.
std::optional<Sha1Digest> hash_from_base32(std::string_view text) {
  Sha1Digest d;
  uint32_t buffer = 0;
  int bits = 0;
  size_t out = 0;
  for (char c : text) {
    int v;
    const char l = lower(c);
    if (l >= 'a' && l <= 'z') v = l - 'a';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return std::nullopt;
    // Each character adds 5 bits, and each full byte is taken from the top of the waiting bits.
    // After 8 characters, 40 bits have made 5 bytes; 32 characters make all 20.
    buffer = (buffer << 5) | uint32_t(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      d.bytes[out++] = uint8_t(buffer >> bits);
    }
  }
  return d;
}

std::optional<Sha1Digest> parse_btih(std::string_view value) {
  // The length alone picks the encoding; any other length is refused.
  if (value.size() == 40) return hash_from_hex(value);
  if (value.size() == 32) return hash_from_base32(value);
  return std::nullopt;
}

bool has_control(std::string_view text) {
  // Bytes at or above 0x80 pass, so UTF-8 text is kept.
  return std::any_of(text.begin(), text.end(), [](char c) { return uint8_t(c) < 0x20 || c == 0x7F; });
}

bool usable_tracker(std::string_view url) {
  if (has_control(url) || url.find(' ') != std::string_view::npos) return false;
  for (std::string_view scheme : {"http://", "https://", "udp://"})
    if (starts_with_nocase(url, scheme) && url.size() > scheme.size()) return true;
  return false;
}

std::optional<MagnetPeer> parse_peer(std::string_view text) {
  if (has_control(text)) return std::nullopt;
  MagnetPeer peer;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // The bracketed form needs "]:" and then a port, as in "[::1]:6881", which gives host "::1".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    peer.host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    peer.host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    // The split is at the last colon, so "a:b:6881" would give host "a:b", which is refused here.
    if (peer.host.find(':') != std::string::npos) return std::nullopt;  // IPv6 needs brackets
  }
  // At most five digits keeps the accumulated port below 100000, so it cannot overflow before the
  // range check.
  if (peer.host.empty() || port_text.empty() || port_text.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + uint32_t(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  peer.port = uint16_t(port);
  return peer;
}

bool is_tracker_key(std::string_view key) {
  if (key == "tr") return true;
  // Accepts "tr", or "tr." followed by one or more digits as in "tr.1". "tr." alone and "tr.x" are
  // not tracker keys.
  if (key.size() <= 3 || key.substr(0, 3) != "tr.") return false;
  return std::all_of(key.begin() + 3, key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

MagnetParse refuse(std::string reason) {
  MagnetParse r;
  r.reason = std::move(reason);
  return r;
}

void percent_encode(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    const uint8_t b = uint8_t(c);
    // Only RFC 3986 unreserved characters stay as they are. A space becomes "%20", and each UTF-8
    // byte gets its own escape.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
}

}  // namespace

bool looks_like_magnet(std::string_view text) { return starts_with_nocase(text, "magnet:"); }

bool looks_like_magnet(std::u16string_view text) {
  static constexpr std::u16string_view kScheme = u"magnet:";
  if (text.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

MagnetParse parse_magnet(std::string_view text) {
  if (!looks_like_magnet(text)) return refuse("not a magnet link");
  // The length is checked on the raw text, before any decoding.
  if (text.size() > kMaxMagnetLength) return refuse("magnet link too long");
  // Drops the seven characters of "magnet:"; the "?" after it is optional.
  std::string_view query = text.substr(7);
  if (!query.empty() && query.front() == '?') query.remove_prefix(1);
  // A fragment ends the query.
  if (size_t hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);

  std::optional<Sha1Digest> info_hash;
  bool other_urn = false;
  MagnetParse result;
  MagnetLink& link = result.link;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    // A pair without "=" is skipped. Keys match case-sensitively, and unknown keys fall through.
    if (eq == std::string_view::npos) continue;
    const std::string_view key = pair.substr(0, eq);
    const std::string_view raw = pair.substr(eq + 1);
    if (key == "xt") {
      const std::string value = percent_decode(raw, false);
      if (!starts_with_nocase(value, "urn:btih:")) {
        // Another kind of URN only sharpens the refusal reason when no btih appears.
        other_urn = true;
        continue;
      }
      std::optional<Sha1Digest> h = parse_btih(std::string_view(value).substr(9));
      if (!h) return refuse("info hash is neither 40 hex digits nor 32 base32 characters");
      // The same hash given twice, even in different encodings, is accepted.
      if (info_hash && *info_hash != *h) return refuse("two different info hashes");
      info_hash = h;
    } else if (key == "dn") {
      const std::string name = percent_decode(raw, true);
      // A name holding control characters after decoding is dropped, and the link keeps no name.
      if (!has_control(name)) link.display_name = decode_text(kCodePageAuto, name);
    } else if (is_tracker_key(key)) {
      const std::string url = percent_decode(raw, false);
      // Unusable URLs do not count toward the cap; only trackers already kept do.
      if (!usable_tracker(url) || link.trackers.size() >= kMaxMagnetTrackers) continue;
      std::u16string wide = decode_text(kCodePageAuto, url);
      if (std::find(link.trackers.begin(), link.trackers.end(), wide) == link.trackers.end())
        link.trackers.push_back(std::move(wide));
    } else if (key == "x.pe") {
      std::optional<MagnetPeer> peer = parse_peer(percent_decode(raw, false));
      if (!peer || link.peers.size() >= kMaxMagnetPeers) continue;
      // Duplicates compare host and port exactly, so "a:1" and "A:1" are both kept.
      if (std::find(link.peers.begin(), link.peers.end(), *peer) == link.peers.end())
        link.peers.push_back(std::move(*peer));
    }
  }
  if (!info_hash)
    return refuse(other_urn ? "no BitTorrent v1 info hash (urn:btih)" : "no info hash (xt=urn:btih:)");
  link.info_hash = *info_hash;
  result.ok = true;
  return result;
}

std::string make_magnet_link(const Sha1Digest& info_hash, std::u16string_view name,
                             const std::vector<std::vector<std::u16string>>& tiers) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "magnet:?xt=urn:btih:";
  for (uint8_t b : info_hash.bytes) {
    // High nibble first, so byte 0xAB gives "ab".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  if (!name.empty()) {
    out += "&dn=";
    percent_encode(out, wide_to_utf8(name));
  }
  for (const auto& tier : tiers) {
    for (const std::u16string& url : tier) {
      out += "&tr=";
      percent_encode(out, wide_to_utf8(url));
    }
  }
  return out;
}

}  // namespace vx
