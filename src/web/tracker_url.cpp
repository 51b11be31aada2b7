#include "web/tracker_url.h"

#include "base/format.h"
#include "base/text_codec.h"

namespace vx {

namespace {

// Indexed by the event masked to its low two bits, so kEventNone adds nothing.
const char* const kEventPart[4] = {"", "&event=started", "&event=completed", "&event=stopped"};

// Only text is folded, and only ASCII A to Z, so prefix must already be in lower case.
bool starts_without_case(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char16_t c = text[i];
    if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

TrackerScheme tracker_scheme(std::u16string_view url) {
  if (starts_without_case(url, u"http://")) return TrackerScheme::http;
  if (starts_without_case(url, u"https://")) return TrackerScheme::https;
  if (starts_without_case(url, u"udp://")) return TrackerScheme::udp;
  return TrackerScheme::unsupported;
}

std::string url_text(std::u16string_view url) {
  std::string out;
  out.reserve(url.size());
  bool plain = true;
  // A URL made only of printable ASCII without spaces is copied as is, keeping any percent escapes
  // it already has.
  for (char16_t c : url) plain = plain && c > 0x20 && c < 0x7F;
  if (plain) {
    for (char16_t c : url) out.push_back(char(c));
    return out;
  }
  static const char hex[] = "0123456789ABCDEF";
  // Otherwise the UTF-8 bytes are written, and spaces, control bytes and every non-ASCII byte are
  // percent-escaped. For example, a space becomes %20.
  for (unsigned char b : wide_to_utf8(url)) {
    if (b > 0x20 && b < 0x7F) {
      out.push_back(char(b));
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
  return out;
}

std::string announce_url(std::u16string_view url, const AnnounceParams& p) {
  const std::string base = url_text(url);
  // Parameters go after '?' unless the URL already has a query, in which case they go after '&'.
  const char joiner = base.find('?') != std::string::npos ? '&' : '?';
  std::string ip_part;
  // An ip of 0 means no ip parameter. Otherwise it is written dotted, so 0xC0A80001 gives
  // &ip=192.168.0.1.
  if (p.ip != 0)
    ip_part = format("&ip=%u.%u.%u.%u", p.ip >> 24, (p.ip >> 16) & 255, (p.ip >> 8) & 255, p.ip & 255);
  return format(
      "%s%cinfo_hash=%.20U&peer_id=%.20U&port=%d&uploaded=%Ld&downloaded=%Ld&left=%Ld&key=%.8X%s&numwant=%d"
      "&compact=1&no_peer_id=1%s",
      base, joiner, p.info_hash.bytes, p.peer_id.bytes, int(p.port), p.uploaded, p.downloaded, p.left, p.key,
      kEventPart[p.event & 3], p.numwant, ip_part);
}

std::optional<std::string> scrape_url(std::u16string_view url, const Sha1Digest& info_hash) {
  // Only a URL whose last path segment starts with "/announce" (any case) can be scraped. For
  // example, a path ending in /announce.php becomes /scrape.php, any query is kept, and info_hash
  // is joined with '&' or '?'.
  const size_t slash = url.rfind(u'/');
  if (slash == std::u16string_view::npos || !starts_without_case(url.substr(slash), u"/announce")) return std::nullopt;
  // The slash must belong to the path, not to "scheme://".
  const size_t scheme_end = url.find(u"://");
  if (scheme_end != std::u16string_view::npos && slash < scheme_end + 3) return std::nullopt;
  const std::string head = url_text(url.substr(0, slash));
  // slash + 9 skips "/announce" and keeps whatever followed it.
  const std::string rest = url_text(url.substr(slash + 9));
  const char joiner = rest.find('?') != std::string::npos ? '&' : '?';
  return format("%s/scrape%s%cinfo_hash=%.20U", head, rest, joiner, info_hash.bytes);
}

std::optional<UdpEndpoint> parse_udp_url(std::u16string_view url) {
  if (tracker_scheme(url) != TrackerScheme::udp) return std::nullopt;
  std::u16string_view rest = url.substr(6);
  rest = rest.substr(0, rest.find_first_of(u"/?#"));
  // The last colon separates the port, so the host may itself hold colons, and an empty host is
  // refused.
  const size_t colon = rest.rfind(u':');
  if (colon == std::u16string_view::npos || colon == 0) return std::nullopt;
  const std::u16string_view digits = rest.substr(colon + 1);
  // Allowing at most five digits keeps port from overflowing before the range check, which also
  // refuses port 0.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char16_t c : digits) {
    if (c < u'0' || c > u'9') return std::nullopt;
    port = port * 10 + uint32_t(c - u'0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  UdpEndpoint e;
  // The host is kept only if it is printable ASCII without spaces.
  for (char16_t c : rest.substr(0, colon)) {
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
    e.host.push_back(char(c));
  }
  e.port = uint16_t(port);
  return e;
}

}  // namespace vx
