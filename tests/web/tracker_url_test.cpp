// Announce and scrape URLs of HTTP trackers and the endpoints of UDP ones.
#include <gtest/gtest.h>

#include "web/tracker_url.h"
#include "web/tracker_tier.h"

namespace vx {
namespace {

// The first info-hash byte, 0xAB, is not printable and must come out as %ab. The rest are the
// letters 'b' to 't', which stay literal. The first peer-id byte is a space and becomes %20.
// `downloaded` is above 2^32, to show the full 64-bit value is written.
AnnounceParams sample() {
  AnnounceParams p;
  for (size_t i = 0; i < 20; ++i) {
    p.info_hash.bytes[i] = uint8_t(i == 0 ? 0xAB : 'a' + i);
    p.peer_id.bytes[i] = uint8_t(i == 0 ? ' ' : 'P');
  }
  p.port = 6881;
  p.uploaded = 5;
  p.downloaded = 10000000000ULL;
  p.left = 16384;
  // The key goes into the URL as eight upper-case hex digits, so 0x1a2b becomes 00001A2B.
  p.key = 0x1a2b;
  p.event = kEventStarted;
  return p;
}

TEST(TrackerUrl, AnnounceCarriesEveryParameterInOrder) {
  // `numwant` was not set, so 200 appears. `compact=1` and `no_peer_id=1` always close the query
  // when no IP is given.
  EXPECT_EQ(announce_url(u"http://t.example/announce", sample()),
            "http://t.example/announce?info_hash=%abbcdefghijklmnopqrst&peer_id=%20PPPPPPPPPPPPPPPPPPP&port=6881"
            "&uploaded=5&downloaded=10000000000&left=16384&key=00001A2B&event=started&numwant=200&compact=1"
            "&no_peer_id=1");
}

TEST(TrackerUrl, AnnounceJoinsAnExistingQueryAndAddsTheIpWhenSet) {
  AnnounceParams p = sample();
  p.event = kEventStopped;
  p.numwant = 0;
  p.ip = 0x0A000102;
  const std::string url = announce_url(u"https://t.example/a.php?passkey=x", p);
  EXPECT_EQ(url.rfind("https://t.example/a.php?passkey=x&info_hash=", 0), 0u) << url;
  EXPECT_NE(url.find("&event=stopped&numwant=0&"), std::string::npos) << url;
  EXPECT_EQ(url.substr(url.size() - 12), "&ip=10.0.1.2") << url;
}

TEST(TrackerUrl, ScrapeReplacesAnnounceInTheLastPathElementOnly) {
  Sha1Digest h;
  h.bytes.fill('z');
  const std::string hash = std::string(20, 'z');
  struct Case {
    std::u16string url;
    std::optional<std::string> want;
  };
  // Only a last path element that starts with "announce" is rewritten, in any case, and whatever
  // follows it (".php", the query) is kept. "ANNOUNCE" still becomes lower-case "scrape". Any
  // other last element, or no path at all, gives no scrape URL.
  const Case cases[] = {
      {u"http://t.example/announce", "http://t.example/scrape?info_hash=" + hash},
      {u"http://t.example/a/announce", "http://t.example/a/scrape?info_hash=" + hash},
      {u"http://t.example/x/announce.php?passkey=x", "http://t.example/x/scrape.php?passkey=x&info_hash=" + hash},
      {u"http://t.example/ANNOUNCE", "http://t.example/scrape?info_hash=" + hash},
      {u"http://t.example/tracker", std::nullopt},
      {u"http://t.example/announce/x", std::nullopt},
      {u"http://t.example", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(scrape_url(c.url, h), c.want);
}

TEST(TrackerUrl, NonAsciiUrlTextIsPercentEncodedUtf8) {
  EXPECT_EQ(url_text(u"http://h\u00E9.example/a"), "http://h%C3%A9.example/a");
  EXPECT_EQ(url_text(u"http://a b/"), "http://a%20b/");
}

TEST(TrackerUrl, SchemesAndUdpEndpoints) {
  EXPECT_EQ(tracker_scheme(u"HTTP://x/announce"), TrackerScheme::http);
  EXPECT_EQ(tracker_scheme(u"https://x/announce"), TrackerScheme::https);
  EXPECT_EQ(tracker_scheme(u"udp://x:1"), TrackerScheme::udp);
  EXPECT_EQ(tracker_scheme(u"wss://x"), TrackerScheme::unsupported);

  auto e = parse_udp_url(u"udp://tracker.example:6969/announce");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->host, "tracker.example");
  EXPECT_EQ(e->port, 6969);
  e = parse_udp_url(u"udp://127.0.0.1:80");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->port, 80);
  // Each must fail: no port, port 0, port 65536, an empty host, a non-digit port, a non-udp
  // scheme, and a non-ASCII host.
  for (const char16_t* bad : {u"udp://host", u"udp://host:0", u"udp://host:65536", u"udp://:80", u"udp://h:8x",
                              u"http://h:80", u"udp://h\u00E9:80"})
    EXPECT_FALSE(parse_udp_url(bad)) << std::string(bad, bad + 5).size();
}

}  // namespace
}  // namespace vx
