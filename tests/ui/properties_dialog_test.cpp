// Torrent Properties over a running engine: the tracker text and its tier
// matching (kept tiers keep their announce state), the torrent's own
// limits, slots, seeding goal, super-seeding and DHT, and refusals that
// change nothing.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "base/asker.h"
#include "engine/engine_services.h"
#include "engine/torrent.h"
#include "ui/properties_dialog.h"
#include "ui/tracker_text.h"
#include "dialog_pictures.h"
#include "ui_test_support.h"
#include "web/tracker_tier.h"

namespace vx::ui {
namespace {

// The expected text shows how tiers are written: URLs of one tier sit on consecutive lines, an
// empty line separates tiers, and every line, the last one included, ends in CRLF. The cases that
// follow use bare LF, so match_tiers accepts either line ending.
TEST(TrackerText, TiersBecomeLinesAndEditsKeepTheMatchingTiers) {
  const TierUrls tiers = {{u"http://a/1", u"http://a/2"}, {u"http://b/1"}, {u"udp://c/1"}};
  EXPECT_EQ(tracker_text(tiers), u"http://a/1\r\nhttp://a/2\r\n\r\nhttp://b/1\r\n\r\nudp://c/1\r\n");
  // Each case pairs an edited text with the plan match_tiers must return. A plan has one entry per
  // tier in the text's order. Its source is the index of the old tier it matches, or -1 when it
  // matches none, and its urls are the URLs in the order they were typed.
  struct Case {
    const char* what;
    std::u16string text;
    std::vector<TierPlan> plan;
  };
  // The cases show how tiers are matched. A tier that gained a URL still matches its old index.
  // Reordered tiers keep their sources, and a tier's own URLs may change order. Several empty
  // lines, or a line of only spaces, count as one separator. A whitespace-only text gives an empty
  // plan.
  const Case cases[] = {
      {"unchanged", tracker_text(tiers), {{0, tiers[0]}, {1, tiers[1]}, {2, tiers[2]}}},
      {"a URL added to the second tier",
       u"http://a/1\nhttp://a/2\n\nhttp://b/1\nhttp://b/2\n\nudp://c/1\n",
       {{0, tiers[0]}, {1, {u"http://b/1", u"http://b/2"}}, {2, tiers[2]}}},
      {"tiers reordered", u"udp://c/1\n\nhttp://b/1\n\nhttp://a/2\nhttp://a/1",
       {{2, tiers[2]}, {1, tiers[1]}, {0, {u"http://a/2", u"http://a/1"}}}},
      {"a tier removed and a new one", u"http://a/1\nhttp://a/2\n\n\n\nhttp://new/1\n  \nudp://c/1",
       {{0, tiers[0]}, {-1, {u"http://new/1"}}, {2, tiers[2]}}},
      {"everything cleared", u"\r\n \r\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<TierPlan> plan = match_tiers(tiers, c.text);
    // The sizes are checked first so that indexing c.plan below stays in range.
    ASSERT_EQ(plan.size(), c.plan.size());
    for (size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].source, c.plan[i].source) << i;
      EXPECT_EQ(plan[i].urls, c.plan[i].urls) << i;
    }
  }
}

// The fixture holds one torrent with two single-URL tiers. Each tier's last_announce is set to
// 1234, so a tier the dialog reuses can be told apart from a freshly built one.
class PropertiesTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // This stops before touching the engine if the base SetUp already failed.
    if (HasFatalFailure()) return;
    settings().general.dht = 1;
    add(make_torrent("props.bin", 100000, 5), root_ / "src");
    // The URL lists and the tier objects are rebuilt together under the engine lock, in the same
    // order. Each tier points back at its torrent.
    access_->locked([&] {
      Torrent& t = *client_.services().torrents[0];
      id = t.info_hash;
      t.tracker_urls = {{u"http://127.0.0.1:1/announce"}, {u"http://127.0.0.1:2/announce"}};
      t.tracker_tiers.clear();
      for (const auto& urls : t.tracker_urls) {
        auto tier = std::make_shared<TrackerTier>();
        tier->urls = urls;
        tier->torrent = &t;
        tier->last_announce = 1234;  // stands for the announce state a kept tier keeps
        t.tracker_tiers.push_back(tier);
      }
    });
  }
  // Callers use this only inside access_->locked.
  Torrent& torrent() { return *client_.services().torrents[0]; }
  Sha1Digest id{};
};

// Stored values are scaled from what is typed. Limits are multiplied by 1024, so 40 becomes 40960.
// The ratio is stored times ten, so 200 becomes 2000. Seed-time choice 2 becomes 7200 seconds.
TEST_F(PropertiesTest, OkWritesEveryFieldIntoTheTorrent) {
  std::shared_ptr<TrackerTier> first, second;
  access_->locked([&] {
    first = torrent().tracker_tiers[0];
    second = torrent().tracker_tiers[1];
  });
  PropertiesDialog dialog(*access_, id);
  EXPECT_EQ(dialog.trackers()->toPlainText(),
            "http://127.0.0.1:1/announce\n\nhttp://127.0.0.1:2/announce\n");
  // The ratio field stays disabled until the override box is checked.
  EXPECT_FALSE(dialog.ratio()->isEnabled()) << "no goal of its own yet";
  dialog.trackers()->setPlainText(
      "http://127.0.0.1:1/announce\n\nhttp://127.0.0.1:2/announce\nhttp://127.0.0.1:3/announce\n\nudp://127.0.0.1:4\n");
  dialog.upload_limit()->setText("40");
  dialog.download_limit()->setText("250");
  dialog.upload_slots()->setText("7");
  dialog.override_goal()->setChecked(true);
  EXPECT_TRUE(dialog.ratio()->isEnabled());
  dialog.ratio()->setText("200");
  dialog.seed_time()->setCurrentIndex(2);
  dialog.super_seeding()->setChecked(true);
  dialog.dht()->setChecked(false);
  // A picture of the filled-in dialog is taken before the values are stored.
  test::picture(dialog, "torrent-properties");
  ASSERT_TRUE(dialog.store());
  access_->locked([&] {
    Torrent& t = torrent();
    EXPECT_EQ(t.rate_group.upload_limit, 40u * 1024);
    EXPECT_EQ(t.rate_group.download_limit, 250u * 1024);
    EXPECT_EQ(t.upload_slots, 7u);
    EXPECT_TRUE(t.flags2 & kFlag2OwnSeedGoals);
    EXPECT_EQ(t.wanted_ratio, 2000u);
    EXPECT_EQ(t.wanted_seeding_time, 7200u);
    EXPECT_TRUE(t.flags2 & kFlag2SuperSeeding);
    EXPECT_FALSE(t.dht_flags & kDhtAllowed);
    ASSERT_EQ(t.tracker_tiers.size(), 3u);
    // Pointer equality proves that the first two tier objects are reused, not rebuilt. The second
    // one also keeps its 1234 while gaining a URL.
    EXPECT_EQ(t.tracker_tiers[0], first);
    EXPECT_EQ(t.tracker_tiers[1], second);
    EXPECT_EQ(second->urls.size(), 2u);
    EXPECT_EQ(second->last_announce, 1234);
    EXPECT_EQ(t.tracker_tiers[2]->urls, std::vector<std::u16string>{u"udp://127.0.0.1:4"});
    // The new tier must be tied back to the torrent.
    EXPECT_EQ(t.tracker_tiers[2]->torrent, &t);
    EXPECT_EQ(t.tracker_urls.size(), 3u);
  });
  // Opening again shows what was stored; unchecking the override keeps the values.
  PropertiesDialog again(*access_, id);
  EXPECT_EQ(again.upload_slots()->text(), "7");
  EXPECT_EQ(again.ratio()->text(), "200");
  // Unchecking only disables the seed-time box; its chosen index stays at 2.
  again.override_goal()->setChecked(false);
  EXPECT_FALSE(again.seed_time()->isEnabled());
  EXPECT_EQ(again.seed_time()->currentIndex(), 2);
}

// In each case exactly one field holds text that cannot be taken. store must then return false,
// ask one question, and leave both the limits and the tracker list unchanged, even though the
// tracker text was also edited.
TEST_F(PropertiesTest, ARefusedNumberChangesNothingAndAPrivateTorrentGreysDht) {
  struct Case {
    const char* field;
    QString text;
  };
  const Case cases[] = {{"upload", "fast"}, {"download", "-1"}, {"slots", "x"}, {"ratio", "1/2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    PropertiesDialog dialog(*access_, id);
    dialog.trackers()->setPlainText("http://127.0.0.1:9/announce\n");
    dialog.upload_limit()->setText(std::string_view(c.field) == "upload" ? c.text : "5");
    dialog.download_limit()->setText(std::string_view(c.field) == "download" ? c.text : "5");
    dialog.upload_slots()->setText(std::string_view(c.field) == "slots" ? c.text : "");
    dialog.ratio()->setText(std::string_view(c.field) == "ratio" ? c.text : "100");
    // While the scope lives, the refusal question goes to the scripted asker and is recorded there
    // instead of being shown.
    ScriptedAsker asker;
    ScopedAsker scope(asker);
    EXPECT_FALSE(dialog.store());
    EXPECT_EQ(asker.questions().size(), 1u);
    access_->locked([&] {
      // An upload limit of 0 shows the typed "5" was not written either.
      EXPECT_EQ(torrent().rate_group.upload_limit, 0u);
      EXPECT_EQ(torrent().tracker_urls.size(), 2u);
    });
  }
  // The private flag is set directly on the torrent before the dialog opens, so the dialog reads
  // it when it is built.
  access_->locked([&] { torrent().dht_flags |= kDhtPrivate; });
  PropertiesDialog dialog(*access_, id);
  EXPECT_FALSE(dialog.dht()->isEnabled());
}

}  // namespace
}  // namespace vx::ui
