/*
 * Tests the text and small-number interface over the settings table. It covers reading a row as
 * display text, writing a row from text or from a number, resetting a row to its default, and
 * reading bool rows. Every call takes a row id from find_setting, so the id helper turns a missing
 * name into a test failure. Each case checks what the value looks like afterwards through
 * setting_text or the Settings fields directly.
 */
#include "config/settings_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

namespace vx {
namespace {

// Records a failure for an unknown name but still returns the -1, so the test goes on.
int id(const char* name) {
  const int i = find_setting(name);
  EXPECT_GE(i, 0) << name;
  return i;
}

TEST(SettingText, DisplayFormsOfEachType) {
  Settings s;
  // Moves four numeric rows off their defaults so the marked form can be told from the plain one.
  s.general.upnp = 0;
  s.general.tray_show = false;
  s.general.bind_port = -7;
  s.general.proxy = u"host:1";
  s.general.tu = 5;
  struct Case {
    const char* name;
    // With false as the last argument, a numeric value that differs from its default gets a
    // leading '*'; with true it never does. Types without a text form give nullopt either way.
    std::optional<std::u16string> marked;
    std::optional<std::u16string> plain;
  };
  const Case cases[] = {
      {"upnp", u"*0", u"0"},                  // number, changed
      {"check_update", u"1", u"1"},           // number, default
      {"tray.show", u"*false", u"false"},     // bool, changed
      {"net.low_cpu", u"true", u"true"},      // bool, default
      {"bind_port", u"*-7", u"-7"},           // int, changed
      {"seed_ratio", u"1500", u"1500"},       // int, default
      {"language", u"-1", u"-1"},
      {"proxy", u"host:1", u"host:1"},        // text has no mark
      {"tracker_ip", u"", u""},
      {"mainwnd", std::nullopt, std::nullopt},  // blob
      {"lv_files", std::nullopt, std::nullopt},  // bytes
      {"tu", std::nullopt, std::nullopt},     // int64
      {"k", std::nullopt, std::nullopt},      // ascii
  };
  for (const Case& c : cases) {
    EXPECT_EQ(setting_text(s, id(c.name), false), c.marked) << c.name;
    EXPECT_EQ(setting_text(s, id(c.name), true), c.plain) << c.name;
  }
  // -1 and 99 name no row; 99 lies past the last general row, 92.
  EXPECT_EQ(setting_text(s, -1, true), std::nullopt);
  EXPECT_EQ(setting_text(s, 99, true), std::nullopt);
}

TEST(SettingText, NumbersFromTextAtTheRowsWidth) {
  struct Case {
    const char* name;
    std::u16string text;
    std::u16string shown;  // plain display text afterwards
  };
  // Parsing skips leading whitespace, takes an optional sign and stops at the first non-digit.
  // With no leading digit the result is 0. Values out of range saturate to the int32 limits, and
  // the row's width is applied after that.
  const Case cases[] = {
      {"bind_port", u"6881", u"6881"},
      {"bind_port", u"  \t-42xyz", u"-42"},
      {"bind_port", u"+17", u"17"},
      {"bind_port", u"abc", u"0"},
      {"bind_port", u"", u"0"},
      {"bind_port", u"99999999999", u"2147483647"},  // saturates like the C library
      {"bind_port", u"-99999999999", u"-2147483648"},
      {"upnp", u"300", u"44"},  // low 8 bits
      {"upnp", u"-1", u"255"},
      {"tray.show", u"0", u"false"},
      {"tray.show", u"5", u"true"},
      {"tray.show", u"yes", u"false"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh Settings, so earlier stores can't leak into the shown text.
    Settings s;
    EXPECT_TRUE(set_setting_text(s, id(c.name), c.text)) << c.name;
    EXPECT_EQ(setting_text(s, id(c.name), true), c.shown) << c.name << " <- " << c.text.size();
  }
}

TEST(SettingText, TextRowsTakeTheTextAsItIs) {
  Settings s;
  EXPECT_TRUE(set_setting_text(s, id("gui.persistent_labels"), u" a|b\u00E9 "));
  EXPECT_EQ(s.general.gui_persistent_labels, u" a|b\u00E9 ");
  // An int64 row takes text input even though it has no display text.
  EXPECT_TRUE(set_setting_text(s, id("tu"), u"1099511627776"));  // int64 parses 64 bits
  EXPECT_EQ(s.general.tu, int64_t{1} << 40);
  for (const char* name : {"mainwnd", "lv_overview", "k"}) {
    EXPECT_FALSE(set_setting_text(s, id(name), u"1")) << name;
  }
  EXPECT_FALSE(set_setting_text(s, -1, u"1"));
  // The refused writes left k at its default.
  EXPECT_EQ(s.general.k, "");
}

TEST(SettingText, SmallNumbersAndReset) {
  Settings s;
  EXPECT_TRUE(set_setting_number(s, id("tray.show"), 0));
  EXPECT_EQ(bool_setting(s, id("tray.show")), 0);
  EXPECT_TRUE(set_setting_number(s, id("language"), -1));
  EXPECT_EQ(s.general.language, -1);
  EXPECT_TRUE(set_setting_number(s, id("dht"), 0));
  EXPECT_FALSE(set_setting_number(s, id("proxy"), 1));
  EXPECT_FALSE(set_setting_number(s, id("sched_table"), 1));

  s.general.gui_ulrate_menu = u"1,2";
  s.general.seed_ratio = 10;
  s.general.k = "x";
  s.general.mainwnd[0] = 4;
  // Resetting restores the table default for text, int, bool and number rows. Ascii rows, blob
  // rows and unknown ids are refused and keep their values.
  EXPECT_TRUE(reset_setting(s, id("gui.ulrate_menu")));
  EXPECT_TRUE(reset_setting(s, id("seed_ratio")));
  EXPECT_TRUE(reset_setting(s, id("tray.show")));
  EXPECT_TRUE(reset_setting(s, id("dht")));
  EXPECT_FALSE(reset_setting(s, id("k")));
  EXPECT_FALSE(reset_setting(s, id("mainwnd")));
  EXPECT_FALSE(reset_setting(s, 12345678));
  EXPECT_EQ(s.general.gui_ulrate_menu, Settings().general.gui_ulrate_menu);
  EXPECT_EQ(s.general.seed_ratio, 1500);
  EXPECT_TRUE(s.general.tray_show);
  EXPECT_EQ(s.general.dht, 1);
  EXPECT_EQ(s.general.k, "x");
  EXPECT_EQ(s.general.mainwnd[0], 4);
}

TEST(SettingText, BoolSettingOnlyForBoolRows) {
  const Settings s;
  // Only bool rows give 0 or 1; any other type, and an unknown id, give -1.
  EXPECT_EQ(bool_setting(s, id("net.low_cpu")), 1);
  EXPECT_EQ(bool_setting(s, id("diskio.sparse_files")), 0);
  EXPECT_EQ(bool_setting(s, id("upnp")), -1);  // a number row
  EXPECT_EQ(bool_setting(s, id("proxy")), -1);
  EXPECT_EQ(bool_setting(s, -1), -1);
}

TEST(SettingText, LeadingIntegers) {
  // Whitespace includes \r \n \v \f. Reading stops at the first non-digit, so "12 34" gives 12 and
  // "--1" gives 0.
  EXPECT_EQ(leading_int(u"\r\n\v\f 12 34"), 12);
  EXPECT_EQ(leading_int(u"--1"), 0);
  EXPECT_EQ(leading_int(u"2147483647"), INT32_MAX);
  EXPECT_EQ(leading_int(u"2147483648"), INT32_MAX);
  EXPECT_EQ(leading_int(u"-2147483648"), INT32_MIN);
  EXPECT_EQ(leading_int(u"\u0661"), 0);  // only ASCII digits count
  // The 64-bit reader saturates the same way and skips any number of leading zeros.
  EXPECT_EQ(leading_int64(u"9223372036854775807"), INT64_MAX);
  EXPECT_EQ(leading_int64(u"9223372036854775808"), INT64_MAX);
  EXPECT_EQ(leading_int64(u"-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(leading_int64(u"-99999999999999999999999"), INT64_MIN);
  EXPECT_EQ(leading_int64(u"000000000000000000000000042"), 42);
}

}  // namespace
}  // namespace vx
