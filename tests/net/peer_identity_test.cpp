// Client names from peer ids, flags from country codes and host names, and
// the dotted address text.
#include "net/peer_identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/utf.h"

namespace vx {
namespace {

// Fills every byte of the digest with `fill`, then copies at most the digest's size from `head`. A
// long head is cut, and a short one keeps the fill after it: "-VX123B-" gives eight header bytes
// followed by twelve 'x'.
Sha1Digest id_of(std::string_view head, char fill = 'x') {
  Sha1Digest id;
  id.bytes.fill(static_cast<uint8_t>(fill));
  std::memcpy(id.bytes.data(), head.data(), std::min(head.size(), id.bytes.size()));
  return id;
}

// Keeps each UTF-16 unit below 0x80 as its char and turns anything else into '?', so ASCII
// expectations can be compared as std::string.
std::string narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Every id is padded with 'x' by id_of, so these cases show that only the leading bytes choose the
// name. The exbc id is built with an explicit length of 6 because it holds a NUL that would end a
// C string.
TEST(ClientName, WellKnownConventionsNameTheClient) {
  struct Case {
    const char* label;
    std::string id;
    const char* expected;
  } cases[] = {
      {"own dash style", "-VX123B-", "Vellox/123B"},
      {"dash style", "-AZ2304-", "Azureus/2304"},
      {"unknown dash code", "-XY1234-", "Unknown XY/1234"},
      {"libtorrent", "-LT2080-", "libtorrent/2080"},
      {"modern dash code", "-qB4500-", "qBittorrent/4500"},
      {"transmission", "-TR3000-", "Transmission/3000"},
      {"mainline", "M4-0-2--", "Mainline 4.0.2"},
      {"single letter", "T03C--", "BitTornado/03C"},
      {"single letter unknown", "Q12A--", "Unknown Q/12A"},
      {"shadow", "S58B--", "Shadow/58B"},
      {"bitcomet exbc", std::string("exbc\x00\x2d", 6), "BitComet/0045"},
      {"burst", "Mbrst1-2-3", "Burst! 1.2.3"},
      {"g3", "-G3abcdefg", "G3 Torrent"},
      {"mldonkey", "-ML2.7.2-", "MLdonkey 2.7.2"},
      {"aria2", "A2-1-36-0-", "aria2 1.36.0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(narrow(client_name(id_of(c.id))), c.expected) << c.label;
}

// Writes "UDP0" into bytes 16 to 19 of an otherwise Azureus-style id, so the result depends only
// on that tail.
TEST(ClientName, FakeBitCometWinsOverEveryOtherRule) {
  Sha1Digest id = id_of("-AZ2304-");
  std::memcpy(id.bytes.data() + 16, "UDP0", 4);
  EXPECT_EQ(client_name(id), u"Fake BitComet");
}

// The first id fills all 20 bytes and is shown whole. The second stops at its NUL. In the third,
// byte 0x01 comes back as '?' and the 'z' fill is still shown after it.
TEST(ClientName, UnknownIdsShowTheirOwnBytesUpToANul) {
  EXPECT_EQ(client_name(id_of("OurOwnClientId123456")), u"OurOwnClientId123456");
  EXPECT_EQ(client_name(id_of(std::string("abc\0def", 7))), u"abc");
  EXPECT_EQ(client_name(id_of("ab\x01", 'z')), u"ab?zzzzzzzzzzzzzzzzz");
}

// The value is int64_t so that 0xFFFFFFFF stays apart from the -1 that every invalid case expects.
// A trailing space, an empty part, a fifth number and a part above 255 all fail.
TEST(IpText, ParsesOnlyFourNumbersUpTo255) {
  struct Case {
    const char* text;
    bool valid;
    int64_t value;
  } cases[] = {
      {"1.2.3.4", true, 0x01020304},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"0.0.0.0", true, 0},
      {"010.1.1.1", true, 0x0A010101},  // decimal, as strtol reads it
      {"256.1.1.1", false, -1},
      {"1.2.3", false, -1},
      {"1.2.3.4.5", false, -1},
      {"1.2.3.4 ", false, -1},
      {"1..3.4", false, -1},
      {"", false, -1},
      {"a.b.c.d", false, -1},
  };
  for (const Case& c : cases) {
    // Reset to true before each call, so a false flag can only come from ip_parse.
    bool valid = true;
    EXPECT_EQ(ip_parse(c.text, valid), c.value) << c.text;
    EXPECT_EQ(valid, c.valid) << c.text;
  }
  // ip_text writes the most significant byte first.
  EXPECT_EQ(ip_text(0x7F000001), "127.0.0.1");
  EXPECT_EQ(ip_text(0xFFFFFFFF), "255.255.255.255");
}

// flag_for_code takes either a two-letter key from flag_key or a numeric country code. Both forms
// reach the same index, for example 32 and "AR", 826 and "UK", 0 and "00". An unknown key gives
// -1.
TEST(FlagTable, BuiltInTableKnowsLettersAndNumbers) {
  FlagTable flags;
  EXPECT_EQ(flags.flag_for_code(flag_key('A', 'R')), 0);
  EXPECT_EQ(flags.flag_for_code(32), 0);  // Argentina by number
  EXPECT_EQ(flags.flag_for_code(flag_key('Z', 'A')), 60);
  EXPECT_EQ(flags.flag_for_code(826), flags.flag_for_code(flag_key('U', 'K')));
  EXPECT_EQ(flags.flag_for_code(0), flags.flag_for_code(flag_key('0', '0')));
  EXPECT_EQ(flags.flag_for_code(flag_key('Q', 'Q')), -1);
  EXPECT_EQ(flags.code_count(), 122u);
}

TEST(FlagTable, HostNamesGiveFlagsByTheirTopLevelDomain) {
  FlagTable flags;
  // The codes line "AR DE US" gives indices 0, 1 and 2. After the blank line, each "domain|code"
  // line maps a domain to one of those codes.
  flags.parse_conf("AR DE US\n\nprovider.com|DE\nisp.net|AR\n");
  struct Case {
    const char* host;
    int flag;
  } cases[] = {
      {"host.example.de", 1},
      {"HOST.EXAMPLE.DE", 1},
      {"dsl.provider.com", 1},   // a provider's domain tells the country
      {"x.isp.net", 0},
      {"x.other.com", -1},       // "00", not in this table
      {"campus.mit.edu", 2},
      {"agency.gov", 2},
      {"nodots", -1},
      {"trailing.", -1},
      {"numeric.123", -1},
      {"long.museum", -1},
  };
  // The expectations show the top-level match ignores case. A matching provider domain gives its
  // own code, and .edu and .gov map to US. No dot, a trailing dot, a numeric or a long last label
  // gives -1.
  for (const Case& c : cases) EXPECT_EQ(flags.flag_for_host(c.host), c.flag) << c.host;
}

TEST(FlagTable, ConfCodesReplaceTheBuiltInTableInOrder) {
  FlagTable flags;
  // CRLF endings are accepted and the '#' line is skipped. "SE-Sweden" contributes SE, and NO on
  // the next line is still a code. After the blank line, "no bar here" has no '|' and is not
  // counted as a domain.
  flags.parse_conf("# comment\r\nSE-Sweden FI\r\nNO\r\n\r\nno bar here\r\nnett.com|NO\r\n");
  EXPECT_EQ(flags.code_count(), 3u);
  EXPECT_EQ(flags.flag_for_code(flag_key('S', 'E')), 0);
  EXPECT_EQ(flags.flag_for_code(flag_key('F', 'I')), 1);
  EXPECT_EQ(flags.flag_for_code(flag_key('N', 'O')), 2);
  EXPECT_EQ(flags.flag_for_code(flag_key('A', 'R')), -1);
  // The conf replaces the built-in codes entirely, so both the letter key and the numeric code of
  // AR are gone.
  EXPECT_EQ(flags.flag_for_code(32), -1);
  EXPECT_EQ(flags.domain_count(), 1u);
  EXPECT_EQ(flags.flag_for_host("a.nett.com"), 2);
}

TEST(FlagTable, MissingConfKeepsTheBuiltInTable) {
  FlagTable flags;
  // A missing file returns false and leaves the 122 built-in codes in place.
  EXPECT_FALSE(flags.load_conf(u"/nonexistent/flags.conf"));
  EXPECT_EQ(flags.code_count(), 122u);
}

TEST(FlagForPeer, CountryLookupOrHostNameDecides) {
  FlagTable flags;
  // DE's index is read from the table rather than written as a number.
  const int de = flags.flag_for_code(flag_key('D', 'E'));
  EXPECT_EQ(flag_for_peer(flags, false, true, 276, "x.de"), -1);  // resolving is off
  EXPECT_EQ(flag_for_peer(flags, true, true, 276, ""), de);       // numeric country
  EXPECT_EQ(flag_for_peer(flags, true, true, -3, "x.de"), -1);    // lookup failed
  // Country -4 falls back to the host name, while -3 gives no flag even though the host ends in
  // .de.
  EXPECT_EQ(flag_for_peer(flags, true, true, -4, "x.de"), de);    // the name tells it
  EXPECT_EQ(flag_for_peer(flags, true, false, -1, "x.de"), de);
  EXPECT_EQ(flag_for_peer(flags, true, false, -1, ""), -1);
}

}  // namespace
}  // namespace vx
