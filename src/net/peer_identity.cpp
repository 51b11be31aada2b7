/*
 * Turns raw peer data into display text: client_name reads a 20-byte peer id as a client name and
 * version, ip_parse and ip_text convert dotted IPv4 text to and from a host-order number, and
 * FlagTable maps country codes and host names to flag indices. FlagTable starts from the built-in
 * country list, and parse_conf can replace its codes and add domain entries; both vectors are kept
 * sorted by key so the look-ups can binary-search them. flag_for_peer chooses between a resolved
 * country code and the host name.
 */
#include "net/peer_identity.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "platform/file.h"

namespace vx {

namespace {

struct ClientCode {
  char code[3];
  const char16_t* name;
};

// Dash-style ids ("-XX1234-"): the two letters after the dash.
constexpr ClientCode kDashClients[] = {
    {"A2", u"aria2"},          {"AZ", u"Azureus"},        {"BB", u"BitBuddy"},
    {"BC", u"BitComet"},       {"BI", u"BiglyBT"},        {"BT", u"BitTorrent"},
    {"BX", u"Bittorrent X"},   {"CT", u"CTorrent"},       {"DE", u"Deluge"},
    {"FD", u"Free Download Manager"}, {"KT", u"KTorrent"}, {"LT", u"libtorrent"},
    {"MT", u"MoonlightTorrent"}, {"SS", u"SwarmScope"},   {"SZ", u"Shareaza"},
    {"TN", u"Torrent .NET"},   {"TR", u"Transmission"},   {"TS", u"TorrentStorm"},
    {"UM", u"\u00B5Torrent Mac"}, {"UT", u"\u00B5Torrent"}, {"VX", u"Vellox"},
    {"WW", u"WebTorrent"},     {"XT", u"XanTorrent"},     {"lt", u"rTorrent"},
    {"qB", u"qBittorrent"},
};

// Each byte becomes the UTF-16 unit of the same value, so bytes above 0x7F show as Latin-1
// characters.
char16_t widen(uint8_t c) { return static_cast<char16_t>(c); }

std::u16string widen(const uint8_t* p, size_t n) {
  std::u16string out;
  for (size_t i = 0; i < n; ++i) out.push_back(widen(p[i]));
  return out;
}

bool all_dashes(const uint8_t* b, std::initializer_list<int> at) {
  for (int i : at)
    if (b[i] != '-') return false;
  return true;
}

// Writes the three bytes as characters, not numbers: '4', '2', '0' after the name give "4.2.0".
std::u16string dotted3(std::u16string_view name, uint8_t x, uint8_t y, uint8_t z) {
  std::u16string out(name);
  out.push_back(widen(x));
  out.push_back(u'.');
  out.push_back(widen(y));
  out.push_back(u'.');
  out.push_back(widen(z));
  return out;
}

// The 61 built-in countries: two-letter code and ISO 3166-1 numeric code.
struct BuiltinCountry {
  char code[3];
  uint16_t numeric;
};
constexpr BuiltinCountry kBuiltinFlags[] = {
    {"AR", 32},  {"AT", 40},  {"AU", 36},  {"AW", 533}, {"BE", 56},  {"BG", 100}, {"BR", 76},
    {"CA", 124}, {"CH", 756}, {"CL", 152}, {"CN", 156}, {"CO", 170}, {"CZ", 203}, {"DE", 276},
    {"DK", 208}, {"EE", 233}, {"ES", 724}, {"FI", 246}, {"FR", 250}, {"GR", 300}, {"HK", 344},
    {"HR", 191}, {"HU", 348}, {"ID", 360}, {"IE", 372}, {"IL", 376}, {"IN", 356}, {"IS", 352},
    {"IT", 380}, {"JP", 392}, {"KR", 410}, {"LT", 440}, {"LU", 442}, {"LV", 428}, {"MA", 504},
    {"MG", 450}, {"MX", 484}, {"MY", 458}, {"NL", 528}, {"NO", 578}, {"NZ", 554}, {"PE", 604},
    {"PL", 616}, {"PT", 620}, {"RO", 642}, {"RU", 643}, {"SA", 682}, {"SE", 752}, {"SG", 702},
    {"SI", 705}, {"SK", 703}, {"TH", 764}, {"TN", 788}, {"TR", 792}, {"TW", 158}, {"UA", 804},
    {"UK", 826}, {"US", 840}, {"00", 0},   {"YU", 891}, {"ZA", 710},
};

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool ends_with_label(std::string_view host, std::string_view label) {
  return host.size() >= label.size() &&
         std::equal(label.begin(), label.end(), host.end() - label.size(),
                    [](char a, char b) { return upper(a) == upper(b); });
}

}  // namespace

std::u16string client_name(const Sha1Digest& peer_id) {
  const uint8_t* b = peer_id.data();
  // The checks run in order and the first match wins, so an id ending in "UDP0" gets this label
  // whatever its prefix.
  if (std::memcmp(b + 16, "UDP0", 4) == 0) return u"Fake BitComet";
  if (b[0] == '-' && b[7] == '-') {
    std::u16string name;
    for (const ClientCode& c : kDashClients)
      if (b[1] == static_cast<uint8_t>(c.code[0]) && b[2] == static_cast<uint8_t>(c.code[1]))
        name = c.name;
    // Letters not in the table are shown as they are, and the four bytes after them are shown
    // unchanged as the version, so "-AB1234-" gives "Unknown AB/1234".
    if (name.empty()) name = u"Unknown " + widen(b + 1, 2);
    return name + u"/" + widen(b + 3, 4);
  }
  // Checked only after the dash form: here the first byte names the client and bytes 1 to 3 are
  // the version.
  if (b[4] == '-' && b[5] == '-') {
    std::u16string name;
    switch (b[0]) {
      case 'A': name = u"ABC"; break;
      case 'S': name = u"Shadow"; break;
      case 'T': name = u"BitTornado"; break;
      case 'U': name = u"UPnP"; break;
      default: name = u"Unknown " + widen(b, 1);
    }
    return name + u"/" + widen(b + 1, 3);
  }
  if (std::memcmp(b, "exbc", 4) == 0)
    return wformat(u"BitComet/%d%d%d%d", b[4] / 10, b[4] % 10, b[5] / 10, b[5] % 10);
  if (b[0] == 'M') {
    // Bytes 1, 3 and 5 are version characters with dashes at 2, 4, 6 and 7, so "M4-2-0--" gives
    // "4.2.0".
    if (all_dashes(b, {2, 4, 6, 7})) return dotted3(u"Mainline ", b[1], b[3], b[5]);
    if (std::memcmp(b + 1, "brst", 4) == 0) return dotted3(u"Burst! ", b[5], b[7], b[9]);
  }
  if (b[0] == '-') {
    if (b[1] == 'G' && b[2] == '3') return u"G3 Torrent";
    if (b[1] == 'M' && b[2] == 'L') return dotted3(u"MLdonkey ", b[3], b[5], b[7]);
  }
  // aria2 writes "A2-1-36-0-": the version's numbers between dashes.
  if (std::memcmp(b, "A2-", 3) == 0) {
    std::u16string version;
    // Digits are copied, and a dash becomes a dot only between digits while fewer than two dots
    // exist: "A2-1-36-0-" gives "1.36.0", stopping at the trailing dash.
    for (size_t i = 3; i < 20 && ((b[i] >= '0' && b[i] <= '9') || b[i] == '-'); ++i) {
      if (b[i] != '-') {
        version.push_back(widen(b[i]));
      } else if (i + 1 < 20 && b[i + 1] >= '0' && b[i + 1] <= '9' && i > 3 &&
                 std::count(version.begin(), version.end(), u'.') < 2) {
        version.push_back(u'.');
      } else {
        break;
      }
    }
    return u"aria2 " + version;
  }
  // Its own bytes, up to the first NUL; control characters would garble
  // the list, so they show as '?'.
  std::u16string out;
  for (size_t i = 0; i < 20 && b[i] != 0; ++i) out.push_back(b[i] < 0x20 ? u'?' : widen(b[i]));
  return out;
}

int64_t ip_parse(std::string_view text, bool& valid) {
  valid = false;
  uint32_t result = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return -1;
      ++pos;
    }
    // As strtol reads it: optional blanks and sign, then digits.
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
      negative = text[pos] == '-';
      ++pos;
    }
    size_t start = pos;
    uint32_t value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
      if (value > 255) return -1;
      ++pos;
    }
    // A sign with no digits fails, and a minus is accepted only before a zero value; blanks are
    // skipped only before a part, so "1 .2.3.4" fails.
    if (pos == start || (negative && value != 0)) return -1;
    result = (result << 8) | value;
  }
  if (pos != text.size()) return -1;
  valid = true;
  return result;
}

std::string ip_text(uint32_t a) {
  return format("%d.%d.%d.%d", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

FlagTable::FlagTable() {
  int index = 0;
  for (const BuiltinCountry& c : kBuiltinFlags) {
    // Each country is entered twice, under its two-letter key and its numeric code, both giving
    // the same index, so either kind of code finds its flag.
    codes_.emplace_back(flag_key(c.code[0], c.code[1]), index);
    codes_.emplace_back(c.numeric, index);
    ++index;
  }
  std::sort(codes_.begin(), codes_.end());
}

bool FlagTable::load_conf(std::u16string_view path) {
  auto text = os::read_whole_file(path);
  if (!text) return false;
  parse_conf(*text);
  return true;
}

void FlagTable::parse_conf(std::string_view text) {
  bool codes_replaced = false;
  bool in_domains = false;
  int index = 0;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '#') continue;
    // Lines before the first blank line list codes, one space-separated token each, with indices
    // counted across all such lines; the first of them drops every built-in code, numeric ones
    // included. A file that starts with a blank line keeps the built-in codes.
    if (!in_domains) {
      if (line.empty()) {
        in_domains = true;
        continue;
      }
      if (!codes_replaced) {
        codes_.clear();
        codes_replaced = true;
      }
      while (!line.empty()) {
        size_t space = line.find(' ');
        std::string_view token = line.substr(0, space);
        line = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
        // Only a token's first two characters count; shorter tokens are skipped without taking an
        // index.
        if (token.size() >= 2) codes_.emplace_back(flag_key(token[0], token[1]), index++);
      }
      continue;
    }
    size_t bar = line.find('|');
    // After the blank line each line is "domain|CC"; a line without a bar, or without two
    // characters after it, is ignored.
    if (bar == std::string_view::npos || bar + 2 >= line.size()) continue;
    domains_.emplace_back(std::string(line.substr(0, bar)), flag_key(line[bar + 1], line[bar + 2]));
  }
  // Stable sorts keep file order among equal keys, so the binary searches find the first listed
  // entry for a repeated key.
  std::stable_sort(codes_.begin(), codes_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::stable_sort(domains_.begin(), domains_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

int FlagTable::flag_for_code(uint16_t key) const {
  auto it = std::lower_bound(codes_.begin(), codes_.end(), key,
                             [](const auto& entry, uint16_t k) { return entry.first < k; });
  return it != codes_.end() && it->first == key ? it->second : -1;
}

int FlagTable::flag_for_host(std::string_view host) const {
  size_t dot = host.rfind('.');
  if (dot == std::string_view::npos) return -1;
  std::string_view tld = host.substr(dot + 1);
  if (tld.empty() || tld.size() > 4 || !std::all_of(tld.begin(), tld.end(), is_letter)) return -1;
  uint32_t packed = 0;
  // Letters are uppercased and packed one per byte, first letter highest; the packed value is used
  // directly as the code key.
  for (char c : tld) packed = (packed << 8) | static_cast<uint8_t>(upper(c));
  uint32_t key = packed;
  if (packed == ((uint32_t{'C'} << 16) | ('O' << 8) | 'M') ||
      packed == ((uint32_t{'N'} << 16) | ('E' << 8) | 'T')) {
    // A .com or .net host maps through the domain entries, keyed by its last two labels as
    // written, and otherwise falls back to the code 00.
    key = flag_key('0', '0');
    size_t previous = dot == 0 ? std::string_view::npos : host.rfind('.', dot - 1);
    if (previous != std::string_view::npos) {
      std::string_view domain = host.substr(previous + 1);
      auto it = std::lower_bound(domains_.begin(), domains_.end(), domain,
                                 [](const auto& entry, std::string_view d) { return entry.first < d; });
      if (it != domains_.end() && it->first == domain) key = it->second;
    }
  } else if (packed == ((uint32_t{'E'} << 16) | ('D' << 8) | 'U') ||
             packed == ((uint32_t{'G'} << 16) | ('O' << 8) | 'V')) {
    key = flag_key('U', 'S');
  }
  // Any other three- or four-letter label packs above 16 bits: "info" packs to 0x494E464F and
  // gives -1.
  if (key > 0xFFFF) return -1;
  return flag_for_code(static_cast<uint16_t>(key));
}

int flag_for_peer(const FlagTable& flags, bool resolve_peerips, bool resolve_country, int country,
                  std::string_view host) {
  if (!resolve_peerips) return -1;
  // Any country value other than -4 decides here, with negative values giving -1; -4, or country
  // look-up turned off, falls through to the host name.
  if (resolve_country && country != -4)
    return country >= 0 ? flags.flag_for_code(static_cast<uint16_t>(country)) : -1;
  if (!host.empty()) return flags.flag_for_host(host);
  return -1;
}

}  // namespace vx
