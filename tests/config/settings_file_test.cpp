/*
 * Tests reading and writing the settings dictionary and the file handling around it. read_settings
 * fills a Settings row by row from a bencoded dictionary, takes only values of the right type and
 * size, and otherwise resets or keeps the row depending on its kind. settings_to_bencode and
 * encode_settings go the other way and leave out numbers still at their defaults. Saving writes
 * through a ".new" copy and keeps the previous file as ".old". Loading falls back from the main
 * file to ".new" and then ".old", sets damaged files aside as ".bad", reports through the asker in
 * FileRecovery, and retries files it cannot open, with sleeps, before asking.
 */
#include "config/settings_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/asker.h"
#include "base/bencode.h"
#include "config/settings_text.h"
#include "platform/utf.h"
#include "support/saved_file_test.h"

namespace vx {
namespace {

namespace fs = std::filesystem;

// A dictionary parsed from bencoding written out in a test.
BencValue dict(std::string_view bytes) {
  // parse_whole must consume every byte. A failed parse is marked as a test failure, and an empty
  // dictionary is returned so the test can go on.
  std::optional<BencValue> v = BencValue::parse_whole(bytes);
  EXPECT_TRUE(v) << bytes;
  return v ? *v : BencValue::make_dict();
}

Settings read_from(std::string_view bytes) {
  Settings s;
  const BencValue d = dict(bytes);
  // A pointer is passed because a null pointer stands for having no dictionary at all.
  read_settings(s, &d);
  return s;
}

TEST(SettingsRead, StoredValuesOfTheRightTypeAreTaken) {
  // Keys use bencoding form, a length, a colon and then the bytes, so "9:bind_port" is the key and
  // "i6881e" its integer value.
  const Settings s = read_from(
      "d9:bind_porti6881e14:conns_globallyi0e3:dhti0e2:fdi7e1:k3:abc"
      "11:lv_overview4:\x01\x02\x03\x04"
      "7:mainwnd10:0123456789"
      "5:proxy14:proxy.lan:3128"
      "16:queue.switchtimei90e"
      "19:diskio.sparse_filesi1e"
      "9:tray.showi0e2:tui1099511627776ee");
  EXPECT_EQ(s.general.bind_port, 6881);
  EXPECT_EQ(s.general.conns_globally, 200);  // zero means default
  EXPECT_EQ(s.general.dht, 0);
  EXPECT_EQ(s.general.fd, 7);
  EXPECT_EQ(s.general.k, "abc");
  EXPECT_EQ(s.general.lv_overview, "\x01\x02\x03\x04");
  // mainwnd is a fixed array of ten bytes, and a ten-byte string fills it exactly.
  EXPECT_EQ(std::string(s.general.mainwnd.begin(), s.general.mainwnd.end()), "0123456789");
  EXPECT_EQ(s.general.proxy, u"proxy.lan:3128");
  EXPECT_EQ(s.engine.queue_switchtime, 90);
  EXPECT_TRUE(s.disk.diskio_sparse_files);
  EXPECT_FALSE(s.general.tray_show);
  // tu is a 64-bit row, so 2^40 comes back unchanged.
  EXPECT_EQ(s.general.tu, int64_t{1} << 40);
  // Untouched rows keep their defaults.
  EXPECT_EQ(s.general.seed_ratio, 1500);
  EXPECT_EQ(s.general.gui_ulrate_menu, u"0,5,10,15,20,30,40,50,100,150,200,300,400,500");
}

TEST(SettingsRead, ZeroMeansDefaultOnlyWhereMarked) {
  const Settings s = read_from(
      "d9:bind_porti0e17:conns_per_torrenti0e14:conns_globallyi0e"
      "18:max_active_torrenti0e20:max_active_downloadsi0e20:ul_slots_per_torrenti0ee");
  // bind_port is not marked, so it keeps a stored 0. The marked rows conns_per_torrent,
  // conns_globally, max_active_torrent and max_active_downloads fall back to 50, 200, 8 and 5.
  EXPECT_EQ(s.general.bind_port, 0);
  EXPECT_EQ(s.general.conns_per_torrent, 50);
  EXPECT_EQ(s.general.conns_globally, 200);
  EXPECT_EQ(s.general.max_active_torrent, 8);
  EXPECT_EQ(s.general.max_active_downloads, 5);
  EXPECT_EQ(s.general.ul_slots_per_torrent, 0);
  // A value whose low 32 bits are 0 is a stored 0 as well.
  EXPECT_EQ(read_from("d14:conns_globallyi4294967296ee").general.conns_globally, 200);
}

TEST(SettingsRead, WrongTypesAndSizesAreIgnored) {
  Settings s;
  s.general.mainwnd.fill(7);
  s.general.lv_files = "keep";
  s.general.k = "old";
  const BencValue d = dict(
      "d9:bind_port4:6881"       // string for an int
      "3:dhtle"                  // list for a number
      "1:ki5e"                   // integer for ascii: default (empty)
      "8:lv_files0:"             // empty byte string: kept
      "7:mainwnd9:012345678"     // one byte short: kept
      "11:sched_table169:" +
      std::string(169, '\x01') +  // one byte long: kept
      "5:proxyi1e"               // integer for a text: default
      "9:tray.showd1:ai1eee");
  read_settings(s, &d);
  // Numbers and texts of the wrong type take the row's default: bind_port 32459, dht 1, and empty
  // k and proxy. Byte strings and blobs of the wrong size keep what the Settings already held.
  EXPECT_EQ(s.general.bind_port, 32459);
  EXPECT_EQ(s.general.dht, 1);
  EXPECT_EQ(s.general.k, "");
  EXPECT_EQ(s.general.lv_files, "keep");
  EXPECT_EQ(s.general.mainwnd[0], 7);
  EXPECT_EQ(s.general.sched_table[0], 0);
  EXPECT_EQ(s.general.proxy, u"");
  EXPECT_TRUE(s.general.tray_show);
}

TEST(SettingsRead, NumbersAreTruncatedToTheirWidth) {
  const Settings s = read_from(
      "d4:upnpi257e9:bind_porti4294967297e9:tray.showi2e"
      "15:bt.extra_ul_maxi-1e2:tdi-5ee");
  // Numbers are cut to the row's width, not clamped. 257 and 2^32+1 both come out as 1, -1 in
  // bt.extra_ul_max comes out as 255, td keeps its sign, and tray.show reads 2 as true.
  EXPECT_EQ(s.general.upnp, 1);
  EXPECT_EQ(s.general.bind_port, 1);
  EXPECT_TRUE(s.general.tray_show);
  EXPECT_EQ(s.engine.bt_extra_ul_max, 255);
  EXPECT_EQ(s.general.td, -5);
}

TEST(SettingsRead, TextIsUtf8OrElseTheAnsiCodePage) {
  // "Ä" in UTF-8, then the same letter as the single Windows-1252 byte.
  EXPECT_EQ(read_from("d8:dir_last2:\xC3\x84" "e").general.dir_last, u"\u00C4");
  // A lone 0xC4 byte is not valid UTF-8, so the whole text is decoded with the ANSI code page
  // instead.
  EXPECT_EQ(read_from("d8:dir_last1:\xC4" "e").general.dir_last, u"\u00C4");
  // 0x80 is the euro sign in Windows-1252.
  EXPECT_EQ(read_from("d8:dir_last2:a\x80" "e").general.dir_last, u"a\u20AC");
}

TEST(SettingsRead, NoDictionaryGivesDefaultsButKeepsBlobsAndBytes) {
  Settings s;
  s.general.bind_port = 1;
  s.general.search_list = u"x";
  s.general.mainwnd[3] = 9;
  s.general.lv_peers = "cols";
  s.general.k = "key";
  // No dictionary resets numbers and texts to their defaults and empties k. The mainwnd blob and
  // the lv_peers bytes stay as they were.
  read_settings(s, nullptr);
  EXPECT_EQ(s.general.bind_port, 32459);
  EXPECT_EQ(s.general.search_list, Settings().general.search_list);
  EXPECT_EQ(s.general.mainwnd[3], 9);
  EXPECT_EQ(s.general.lv_peers, "cols");
  EXPECT_EQ(s.general.k, "");
  // A value that parsed as a list and not a dictionary is treated the same as no dictionary.
  const BencValue list = BencValue::make_list();
  s.general.bind_port = 1;
  read_settings(s, &list);
  EXPECT_EQ(s.general.bind_port, 32459);
}

TEST(SettingsSave, OnlyChangedNumbersAndEveryOtherType) {
  Settings s;
  const BencValue fresh = settings_to_bencode(s);
  // always counts the rows that are written even at their defaults, which is every row whose type
  // is not int32, number or boolean.
  size_t always = 0;
  for (int block = 0; block < kSettingBlocks; ++block) {
    for (const SettingRow& r : setting_rows(block)) {
      const bool number = r.type() == SettingType::int32 || r.type() == SettingType::number ||
                          r.type() == SettingType::boolean;
      EXPECT_EQ(fresh.find(r.name) != nullptr, !number) << r.name;
      if (!number) ++always;
    }
  }
  EXPECT_EQ(fresh.size(), always);
  // Blobs are written at their full fixed size even when all zero: ten bytes for mainwnd and 168
  // for sched_table.
  EXPECT_EQ(*fresh.get_string("mainwnd"), std::string(10, '\0'));
  EXPECT_EQ(fresh.get_string("sched_table")->size(), 168u);
  EXPECT_EQ(*fresh.get_string("lv_files"), "");
  // tu is written even at 0, so its type is none of the three that are left out.
  EXPECT_EQ(fresh.get_int64("tu", -1), 0);

  s.general.upnp = 0;
  s.general.tray_show = false;
  s.general.language = 3;
  // A value equal to its default adds nothing, so only upnp, tray.show and language add entries.
  s.general.bind_port = 32459;  // still the default
  const BencValue changed = settings_to_bencode(s);
  EXPECT_EQ(changed.size(), always + 3);
  EXPECT_EQ(changed.get_int("upnp", -1), 0);
  EXPECT_EQ(changed.get_int("tray.show", -1), 0);
  EXPECT_EQ(changed.get_int("language", -9), 3);
  EXPECT_EQ(changed.find("bind_port"), nullptr);
}

TEST(SettingsSave, KeysAreSortedAndTextIsUtf8) {
  Settings s;
  s.general.dir_last = u"\u00C4\U0001F600";
  const std::string bytes = encode_settings(s);
  const std::optional<BencValue> v = BencValue::parse_whole(bytes);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v->get_string("dir_last"), "\xC3\x84\xF0\x9F\x98\x80");
  // Entries must come out in strictly ascending key order, as bencoded dictionaries require.
  const BencValue::Dictionary& entries = *v->as_dict();
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_LT(entries[i - 1].first, entries[i].first);
  }
}

TEST(SettingsSave, RoundTripKeepsEveryValue) {
  Settings s;
  s.general.bind_port = 0;
  s.general.conns_globally = 7;
  s.general.proxy = u"h\u00E9te:81";
  s.general.mainwnd = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  s.general.sched_table[167] = 2;
  s.general.lv_tracker = std::string("\0\x81\xFF", 3);
  s.general.k = "token";
  s.general.tu = INT64_MAX;
  s.general.rt = -1;
  s.general.language = -1;
  s.general.tray_show = false;
  s.general.update_gui_every = 255;
  s.engine.peer_disconnect_inactive_interval = 600;
  s.disk.diskio_write_queue_size = 4096;
  // The round trip covers a zero bind_port, non-ASCII text, the last blob byte, bytes with NUL and
  // high bits, and the extremes of the wide and narrow rows.
  const Settings back = read_from(encode_settings(s));
  EXPECT_EQ(back, s);
}

// Fixture around a temporary settings.dat path. write and read take a suffix appended to that
// path, empty for the main file, and base_ is the narrow form of the path.
class SettingsFileTest : public test::SavedFileTest {
 protected:
  SettingsFileTest() : SavedFileTest("settings.dat") {}

  // Recovery with the scripted asker and a sleep that counts and may act.
  FileRecovery recovery(std::function<void(int)> on_sleep = {}) {
    // The sleep hook checks that each wait is kInUseRetryMs, counts it in sleeps_, and marks the
    // test failed after 100 waits. on_sleep gets the running count, so a test can change the files
    // in the middle of the retries.
    FileRecovery r;
    r.asker = &asker_;
    r.sleep = [this, on_sleep](uint32_t ms) {
      EXPECT_EQ(ms, kInUseRetryMs);
      ++sleeps_;
      ASSERT_LT(sleeps_, 100) << "retry loop does not end";
      if (on_sleep) on_sleep(sleeps_);
    };
    return r;
  }

  // The script starts empty, so every question gets the cautious answer unless a test pushes
  // answers first.
  ScriptedAsker asker_;
  int sleeps_ = 0;
};

TEST_F(SettingsFileTest, SaveThenLoadRestoresTheSettings) {
  Settings s;
  s.general.dir_active_download = u"/data/dl";
  s.general.max_ul_rate = 50;
  s.general.mainwnd[0] = 1;
  ASSERT_TRUE(save_settings_file(s, path()));
  Settings back;
  // loaded means the main file itself was read, with no question asked.
  EXPECT_EQ(load_settings_file(back, path(), recovery()), FileLoadOutcome::loaded);
  EXPECT_EQ(back, s);
  EXPECT_TRUE(asker_.questions().empty());

  // A second save keeps the first as ".old".
  s.general.max_ul_rate = 60;
  ASSERT_TRUE(save_settings_file(s, path()));
  // .old must hold exactly the bytes of the first save.
  EXPECT_EQ(read(".old"), encode_settings([] {
              Settings t;
              t.general.dir_active_download = u"/data/dl";
              t.general.max_ul_rate = 50;
              t.general.mainwnd[0] = 1;
              return t;
            }()));
}

TEST_F(SettingsFileTest, MissingFileGivesDefaultsSilently) {
  Settings s;
  s.general.bind_port = 5;
  // none means no file was read. The Settings still go back to their defaults, which undoes the
  // changed bind_port.
  EXPECT_EQ(load_settings_file(s, path(), recovery()), FileLoadOutcome::none);
  EXPECT_EQ(s, Settings());
  EXPECT_TRUE(asker_.questions().empty());
  EXPECT_EQ(sleeps_, 0);
}

TEST_F(SettingsFileTest, DamagedFilesAreKeptAsBadWithAWarningAndNeverSavedOver) {
  write("", "d9:bind_porti6881e");  // cut short
  write(".old", "garbage");
  Settings s;
  // Neither the main file nor .old parses, so defaults are used, and each damaged file gets one
  // warning naming its .bad copy.
  EXPECT_EQ(load_settings_file(s, path(), recovery()), FileLoadOutcome::none);
  EXPECT_EQ(s.general.bind_port, 32459);
  const auto questions = asker_.questions();
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0].text, u"The file '" + path() + u"' was damaged and could not be read. It has been kept as '" +
                                   path() + u".bad'.");
  EXPECT_EQ(questions[1].text, u"The file '" + path() + u".old' was damaged and could not be read. It has been kept as '" +
                                   path() + u".old.bad'.");
  EXPECT_EQ(questions[0].style, ask::ok | ask::icon_warning);
  // The next save leaves both damaged copies where the user can find them.
  ASSERT_TRUE(save_settings_file(s, path()));
  EXPECT_EQ(read(".bad"), "d9:bind_porti6881e");
  EXPECT_EQ(read(".old.bad"), "garbage");
  // The save makes no .old, because the damaged main file had already been moved to .bad.
  EXPECT_FALSE(fs::exists(base_ + ".old"));
}

TEST_F(SettingsFileTest, TruncatedFileFallsBackToOldWithOneWarning) {
  Settings older;
  older.general.bind_port = 1111;
  write(".old", encode_settings(older));
  Settings newer;
  newer.general.bind_port = 2222;
  // Cutting the encoding at 40 bytes leaves a dictionary that does not parse.
  write("", encode_settings(newer).substr(0, 40));

  Settings s;
  // restored means a backup was used. Its single warning names the main file, not the backup.
  EXPECT_EQ(load_settings_file(s, path(), recovery()), FileLoadOutcome::restored);
  EXPECT_EQ(s.general.bind_port, 1111);
  // The damaged file is set aside, so the next save keeps the readable
  // ".old" instead of moving the damaged file over it.
  EXPECT_EQ(read(".bad"), encode_settings(newer).substr(0, 40));
  ASSERT_TRUE(save_settings_file(s, path()));
  EXPECT_EQ(read(".old"), encode_settings(older));
  const auto questions = asker_.questions();
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].text,
            u"The file '" + path() + u"' was damaged/missing. It has been recovered.");
  EXPECT_EQ(questions[0].caption, u"Vellox");
  EXPECT_EQ(questions[0].style, ask::ok | ask::icon_warning);
}

TEST_F(SettingsFileTest, NewBackupComesBeforeOld) {
  Settings a, b;
  a.general.fd = 1;
  b.general.fd = 2;
  write(".new", encode_settings(a));
  write(".old", encode_settings(b));
  Settings s;
  // Both backups are readable, and .new wins, giving fd 1.
  EXPECT_EQ(load_settings_file(s, path(), recovery()), FileLoadOutcome::restored);
  EXPECT_EQ(s.general.fd, 1);
}

TEST_F(SettingsFileTest, ParsedNonDictionaryCountsAsDamaged) {
  Settings b;
  b.general.fd = 9;
  // i5e is a valid bencoded integer but not a dictionary, so the file counts as damaged and .old
  // is used.
  write("", "i5e");
  write(".old", encode_settings(b));
  Settings s;
  EXPECT_EQ(load_settings_file(s, path(), recovery()), FileLoadOutcome::restored);
  EXPECT_EQ(s.general.fd, 9);
}

TEST_F(SettingsFileTest, InUseAsksAfterFiveAttemptsThenIgnoreGivesDefaults) {
  fs::create_directory(base_);  // exists but cannot be read
  asker_.push_answer(ask::answer_retry);
  asker_.push_answer(ask::answer_retry);
  asker_.push_answer(ask::answer_ignore);
  Settings s;
  s.general.fd = 3;
  // The first four failures each sleep and retry without asking. From attempt 5 on, every failure
  // asks: retry leads to another sleep, and ignore ends the load with defaults and none.
  EXPECT_EQ(load_settings_file(s, path(), recovery()), FileLoadOutcome::none);
  EXPECT_EQ(s, Settings());
  const auto questions = asker_.questions();
  ASSERT_EQ(questions.size(), 3u);  // after attempts 5, 6 and 7
  EXPECT_EQ(questions[0].text,
            u"The file '" + path() + u"' is in use by another process and can't be opened.");
  EXPECT_EQ(questions[0].style, ask::abort_retry_ignore | ask::icon_warning);
  EXPECT_EQ(sleeps_, 6);  // before attempts 2 to 7
}

TEST_F(SettingsFileTest, InUseAbortLeavesTheSettingsAlone) {
  fs::create_directory(base_);
  asker_.push_answer(ask::answer_abort);
  Settings s;
  s.general.fd = 3;
  // Abort returns aborted and leaves s untouched. The four sleeps are the ones before attempts 2
  // to 5.
  EXPECT_EQ(load_settings_file(s, path(), recovery()), FileLoadOutcome::aborted);
  EXPECT_EQ(s.general.fd, 3);
  EXPECT_EQ(asker_.questions().size(), 1u);
  EXPECT_EQ(sleeps_, 4);
}

TEST_F(SettingsFileTest, InUseFileReleasedDuringRetriesLoadsWithoutAsking) {
  fs::create_directory(base_);
  Settings stored;
  stored.general.fd = 42;
  const std::string bytes = encode_settings(stored);
  Settings s;
  // On the third wait the directory is replaced by a real file, so attempt 4 succeeds before the
  // asking starts.
  const FileLoadOutcome outcome = load_settings_file(s, path(), recovery([&](int n) {
    if (n == 3) {
      fs::remove(base_);
      write("", bytes);
    }
  }));
  EXPECT_EQ(outcome, FileLoadOutcome::loaded);
  EXPECT_EQ(s.general.fd, 42);
  EXPECT_TRUE(asker_.questions().empty());
  EXPECT_EQ(sleeps_, 3);
}

TEST_F(SettingsFileTest, TranslatedMessagesAreUsed) {
  Settings b;
  write(".old", encode_settings(b));
  FileRecovery r = recovery();
  // recovered_text replaces the built-in message, and its %s takes the file path.
  r.recovered_text = u"Datei '%s' repariert.";
  Settings s;
  EXPECT_EQ(load_settings_file(s, path(), r), FileLoadOutcome::restored);
  ASSERT_EQ(asker_.questions().size(), 1u);
  EXPECT_EQ(asker_.questions()[0].text, u"Datei '" + path() + u"' repariert.");
}

TEST_F(SettingsFileTest, DefaultAskerAbortsWhenNobodyAnswers) {
  fs::create_directory(base_);
  // No asker is set in r, so the current asker is used. Its cautious answer to abort/retry/ignore
  // is abort, which comes after the fifth attempt.
  FileRecovery r;
  r.sleep = [this](uint32_t) { ++sleeps_; };
  Settings s;
  EXPECT_EQ(load_settings_file(s, path(), r), FileLoadOutcome::aborted);
  EXPECT_EQ(sleeps_, 4);
}

TEST_F(SettingsFileTest, FailedSaveLeavesTheFileInPlace) {
  Settings s;
  s.general.fd = 1;
  ASSERT_TRUE(save_settings_file(s, path()));
  // A directory at the .new path makes the write fail. The main file must still hold fd 1
  // afterwards.
  fs::create_directory(base_ + ".new");  // the new copy cannot be written
  s.general.fd = 2;
  EXPECT_FALSE(save_settings_file(s, path()));
  Settings back;
  EXPECT_EQ(load_settings_file(back, path(), recovery()), FileLoadOutcome::loaded);
  EXPECT_EQ(back.general.fd, 1);
}

}  // namespace
}  // namespace vx
