/*
 * Checks parse_magnet and make_magnet_link against fixed links. Each accepted form must give the
 * same info hash as kHex, with the name, trackers and peers read as listed. Each refused link must
 * carry its exact reason string. Trackers and peers stop at kMaxMagnetTrackers and
 * kMaxMagnetPeers. A link from make_magnet_link must parse back to the same hash, name and usable
 * trackers. Hashes are compared as lower-case hex through hex_of, so no case depends on the letter
 * case sha1_hex emits.
 */
#include "engine/magnet_uri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx {
namespace {

// The info hash 0x01 0x23 ... as hex and as base32 (RFC 4648).
constexpr std::string_view kHex = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view kBase32 = "AERUKZ4JVPG66AJDIVTYTK6N54ASGRLH";

// Lower-cases the output of sha1_hex so it can be compared with kHex whatever case sha1_hex
// writes; the cast to unsigned char keeps std::tolower defined for every byte.
std::string hex_of(const Sha1Digest& d) {
  std::string s = sha1_hex(d);
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct AcceptedCase {
  const char* name;
  std::string text;
  std::u16string display_name;
  std::vector<std::u16string> trackers;
  std::vector<MagnetPeer> peers;
};

// Each case is checked against the same hash, so the base32 form, the upper-case hex form and the
// repeated xt all have to name the torrent behind kHex.
TEST(MagnetUri, ReadsTheHashNameTrackersAndPeersOfEachForm) {
  const std::string h = "magnet:?xt=urn:btih:" + std::string(kHex);
  // Duplicate tracker URLs appear once, and tr.1 counts as a tracker. Peers with port 0 or 65536,
  // an unbracketed IPv6 address, no port, an empty host or a non-numeric port are dropped.
  // Everything after '#' is ignored, so the tracker written after the fragment never shows up. A
  // base32 hash equal to the hex one does not count as a second hash, and a urn:btmh next to a
  // urn:btih is skipped.
  const std::vector<AcceptedCase> cases = {
      {"hex only", h, u"", {}, {}},
      {"base32, lower case", "magnet:?xt=urn:btih:aeruKZ4JVPG66AJDIVTYTK6N54ASGRLH", u"", {}, {}},
      {"upper-case scheme and hex", "MAGNET:?xt=urn:btih:0123456789ABCDEF0123456789ABCDEF01234567", u"", {}, {}},
      {"name with escapes and plus", h + "&dn=My+Album%20%C3%A9t%C3%A9", u"My Album \u00e9t\u00e9", {}, {}},
      {"every tr its own entry, duplicates once, order kept",
       h + "&tr=http%3A%2F%2Fa.example%2Fannounce&tr=udp://b.example:80&tr.1=https://c.example/a%2Bb"
           "&tr=udp://b.example:80",
       u"",
       {u"http://a.example/announce", u"udp://b.example:80", u"https://c.example/a+b"},
       {}},
      {"trackers of other schemes left out",
       h + "&tr=file:///etc/passwd&tr=wss://x.example&tr=http://&tr=http://ok.example/a", u"",
       {u"http://ok.example/a"}, {}},
      {"peers: IPv4, bracketed IPv6, host name; bad ports left out",
       h + "&x.pe=127.0.0.1:6881&x.pe=%5B::1%5D:51413&x.pe=seed.example:80&x.pe=127.0.0.1:0"
           "&x.pe=127.0.0.1:65536&x.pe=::1:80&x.pe=nohost&x.pe=:80&x.pe=1.2.3.4:8a",
       u"",
       {},
       {{"127.0.0.1", 6881}, {"::1", 51413}, {"seed.example", 80}}},
      {"unknown keys, pairs without = and a fragment ignored",
       h + "&xl=1234&ws=http://w.example&&junk&kt=a+b#&tr=http://after.fragment/", u"", {}, {}},
      {"the same hash twice, and another urn beside it",
       h + "&xt=urn:btmh:1220abcd&xt=urn:btih:" + std::string(kBase32), u"", {}, {}},
  };
  for (const AcceptedCase& c : cases) {
    SCOPED_TRACE(c.name);
    MagnetParse r = parse_magnet(c.text);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(hex_of(r.link.info_hash), kHex);
    EXPECT_EQ(r.link.display_name, c.display_name);
    EXPECT_EQ(r.link.trackers, c.trackers);
    EXPECT_EQ(r.link.peers, c.peers);
  }
}

// The reason text is compared exactly, so a change to a message in parse_magnet has to be made
// here too. The base32 case ends in '1', which is outside the RFC 4648 alphabet. The last case
// pads the name with kMaxMagnetLength letters, so with its prefix it is sure to pass the bound.
TEST(MagnetUri, RefusesWithAReason) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"http://example/a.torrent", "not a magnet link"},
      {"magnet:?dn=name&tr=http://t.example/", "no info hash (xt=urn:btih:)"},
      {"magnet:?xt=urn:btmh:1220abcdef", "no BitTorrent v1 info hash (urn:btih)"},
      {"magnet:?xt=urn:btih:0123", "info hash is neither 40 hex digits nor 32 base32 characters"},
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef0123456g",
       "info hash is neither 40 hex digits nor 32 base32 characters"},
      {"magnet:?xt=urn:btih:AERUKZ4JVPG66AJDIVTYTK6N54ASGRL1",
       "info hash is neither 40 hex digits nor 32 base32 characters"},
      {"magnet:?xt=urn:btih:" + std::string(kHex) + "&xt=urn:btih:" + std::string(40, 'f'),
       "two different info hashes"},
      {"magnet:?xt=urn:btih:" + std::string(kHex) + "&dn=" + std::string(kMaxMagnetLength, 'a'),
       "magnet link too long"},
  };
  for (const Case& c : cases) {
    // Only the first 80 characters go into the trace, because the too-long case would otherwise
    // flood the failure output.
    SCOPED_TRACE(c.text.substr(0, 80));
    MagnetParse r = parse_magnet(c.text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, c.reason);
  }
}

TEST(MagnetUri, KeepsAtMostItsBoundOfTrackersAndPeers) {
  std::string text = "magnet:?xt=urn:btih:" + std::string(kHex);
  for (int i = 0; i < 500; ++i) {
    text += "&tr=http://t" + std::to_string(i) + ".example/";
    text += "&x.pe=10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":6881";
  }
  MagnetParse r = parse_magnet(text);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.link.trackers.size(), kMaxMagnetTrackers);
  EXPECT_EQ(r.link.peers.size(), kMaxMagnetPeers);
}

TEST(MagnetUri, ALinkWeMakeReadsBackToTheSameTorrent) {
  const Sha1Digest hash = parse_magnet("magnet:?xt=urn:btih:" + std::string(kHex)).link.info_hash;
  const std::vector<std::vector<std::u16string>> tiers = {
      {u"http://a.example/announce?key=1&x=y", u"udp://b.example:6969"}, {u"https://c.example/a b"}};
  // The ampersand and plus in the name must be escaped by make_magnet_link, or they would split
  // the query or turn into a space when read back.
  const std::string link = make_magnet_link(hash, u"Caf\u00e9 & more+", tiers);
  // 60 characters are the 20 of "magnet:?xt=urn:btih:" plus 40 hex digits: the hash comes first,
  // in lower-case hex.
  EXPECT_EQ(link.substr(0, 60), "magnet:?xt=urn:btih:" + std::string(kHex));
  MagnetParse r = parse_magnet(link);
  ASSERT_TRUE(r.ok) << r.reason;
  EXPECT_EQ(r.link.info_hash, hash);
  EXPECT_EQ(r.link.display_name, u"Caf\u00e9 & more+");
  // A space is not a usable tracker URL; the other two come back in order.
  EXPECT_EQ(r.link.trackers, (std::vector<std::u16string>{tiers[0][0], tiers[0][1]}));
  // With an empty name and no tiers, only the xt parameter is written, with no trailing '&'.
  EXPECT_EQ(make_magnet_link(hash, u"", {}), "magnet:?xt=urn:btih:" + std::string(kHex));
}

}  // namespace
}  // namespace vx
