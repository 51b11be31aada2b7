/*
 * Tests how a command line is split into entries and parsed into startup options.
 * split_command_line handles whitespace, quotes and an entry limit, and parse_command_line reads
 * the classic slash options in a fixed order, their long forms and the program's own options. Each
 * table case lists only the fields it expects; every other field must keep its default. Other
 * tests cover error texts for unknown options, the directory form flag, telling URLs from files,
 * and the cap that entries_from_argv puts on argv.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/utf.h"

// Cases list only the fields that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vx {
namespace {

// Converts to UTF-8 so that failures print readable text.
std::string narrow(const std::u16string& s) { return os::utf16_to_utf8(s); }

std::vector<std::string> narrow_all(const std::vector<std::u16string>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(narrow(e));
  return out;
}

TEST(SplitCommandLine, Table) {
  struct Case {
    std::u16string text;
    std::vector<std::string> entries;
  } cases[] = {
      {u"", {}},
      {u"   \t ", {}},
      {u"vellox", {"vellox"}},
      {u"  vellox  a.torrent  ", {"vellox", "a.torrent"}},
      {u"vellox\ta\t \tb", {"vellox", "a", "b"}},
      // Quotes keep spaces and tabs and are not part of the entry.
      {u"\"/opt/my apps/vellox\" \"/tmp/a b\tc.torrent\"",
       {"/opt/my apps/vellox", "/tmp/a b\tc.torrent"}},
      {u"vellox \"\" x", {"vellox", "", "x"}},
      // The closing quote ends the entry; what follows starts a new one.
      {u"\"a b\"c", {"a b", "c"}},
      // A quote inside an unquoted entry is an ordinary character.
      {u"a\"b c", {"a\"b", "c"}},
      // An unterminated quote runs to the end.
      {u"vellox \"/tmp/open end", {"vellox", "/tmp/open end"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(narrow_all(split_command_line(c.text)), c.entries) << narrow(c.text);
  }
  // Characters beyond ASCII, including one outside the Basic Multilingual Plane, come back as
  // whole entries.
  EXPECT_EQ(split_command_line(u"v \u00e9t\u00e9 \U0001F600"),
            (std::vector<std::u16string>{u"v", u"\u00e9t\u00e9", u"\U0001F600"}));
}

TEST(SplitCommandLine, StopsAtTheEntryLimit) {
  // Twelve entries are given and the default limit keeps ten, so "p" through "9" remain and "10"
  // and "11" are dropped.
  std::u16string text = u"p 1 2 3 4 5 6 7 8 9 10 11";
  std::vector<std::u16string> entries = split_command_line(text);
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries.back(), u"9");
  // An explicit limit of 2 stops after the quoted entry, and a limit of 0 gives nothing.
  EXPECT_EQ(split_command_line(u"a \"b c\" d", 2), (std::vector<std::u16string>{u"a", u"b c"}));
  EXPECT_TRUE(split_command_line(u"a b", 0).empty());
}

// Mirrors the StartupOptions fields in UTF-8. The defaults mean that nothing was given.
struct Expected {
  bool ansi = false;
  std::optional<std::string> autoupdate;
  bool big_dump = false;
  std::optional<std::string> directory;
  bool recover = false;
  std::optional<std::string> dump;
  std::optional<std::string> torrent;
  std::optional<std::string> settings;
  bool help = false;
  bool version = false;
};

// An absent value stays absent, so a field that was never set does not compare equal to "".
std::optional<std::string> narrow(const std::optional<std::u16string>& s) {
  if (!s) return std::nullopt;
  return narrow(*s);
}

// The classic options are recognised only in the order ANSI, BIGDUMP, DIRECTORY; an option out of
// that order becomes the torrent. RECOVER and AUTOUPDATE end parsing.
TEST(ParseCommandLine, Table) {
  struct Case {
    std::u16string line;
    Expected want;
  } cases[] = {
      {u"vellox", {}},
      {u"vellox a.torrent", {.torrent = "a.torrent"}},
      {u"vellox /ANSI a.torrent", {.ansi = true, .torrent = "a.torrent"}},
      {u"vellox /ansi", {.ansi = true}},
      // "/ANSI" after another option is not an option: it is the torrent.
      {u"vellox /BIGDUMP /ANSI", {.big_dump = true, .torrent = "/ANSI"}},
      {u"vellox x.torrent /ANSI", {.torrent = "x.torrent"}},
      // All classic options in their order, compared without case.
      {u"vellox /aNsI /bigdump /Directory \"/dl/my files\" http://h/t.torrent",
       {.ansi = true,
        .big_dump = true,
        .directory = "/dl/my files",
        .torrent = "http://h/t.torrent"}},
      {u"vellox /DIRECTORY /dl t.torrent", {.directory = "/dl", .torrent = "t.torrent"}},
      // A folder alone adds nothing.
      {u"vellox /DIRECTORY /dl", {.directory = "/dl"}},
      // Without its folder /DIRECTORY is not recognised.
      {u"vellox /DIRECTORY", {.torrent = "/DIRECTORY"}},
      // Out of order: /BIGDUMP after /DIRECTORY is the torrent.
      {u"vellox /DIRECTORY /dl /BIGDUMP x", {.directory = "/dl", .torrent = "/BIGDUMP"}},
      {u"vellox /DIRECTORY /dl /DIRECTORY /e x", {.directory = "/dl", .torrent = "/DIRECTORY"}},
      // /RECOVER forgets everything after it; the dump counts only alone.
      {u"vellox /RECOVER", {.recover = true}},
      {u"vellox /recover /tmp/crash.dmp", {.recover = true, .dump = "/tmp/crash.dmp"}},
      {u"vellox /RECOVER /tmp/crash.dmp t.torrent", {.recover = true}},
      {u"vellox /BIGDUMP /RECOVER", {.big_dump = true, .recover = true}},
      {u"vellox /AUTOUPDATE /tmp/new extra", {.autoupdate = "/tmp/new"}},
      {u"vellox /AUTOUPDATE", {.torrent = "/AUTOUPDATE"}},
      {u"vellox /BIGDUMP /AUTOUPDATE /tmp/new", {.big_dump = true, .torrent = "/AUTOUPDATE"}},
      // Long forms sit in the same places.
      {u"vellox --ansi --bigdump --directory /dl t",
       {.ansi = true, .big_dump = true, .directory = "/dl", .torrent = "t"}},
      {u"vellox --RECOVER /c.dmp t.torrent", {.recover = true}},
      {u"vellox --bigdump --ansi", {.big_dump = true, .torrent = "--ansi"}},
      // The program's own options stand anywhere before the torrent and do
      // not disturb the classic order.
      {u"vellox --settings /s /ANSI t", {.ansi = true, .torrent = "t", .settings = "/s"}},
      {u"vellox /BIGDUMP --settings /s /DIRECTORY /dl t",
       {.big_dump = true, .directory = "/dl", .torrent = "t", .settings = "/s"}},
      {u"vellox t --settings /s", {.torrent = "t"}},
      {u"vellox /RECOVER --settings /s", {.recover = true}},
      {u"vellox --HELP", {.help = true}},
      {u"vellox --version --settings /s", {.settings = "/s", .version = true}},
  };
  // Every case must parse without error, and every field is compared, including the ones the case
  // leaves at their defaults.
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.line));
    ParseResult r = parse_command_line(split_command_line(c.line));
    ASSERT_EQ(r.error, "");
    const StartupOptions& o = r.options;
    EXPECT_EQ(o.ansi_mode, c.want.ansi);
    EXPECT_EQ(narrow(o.autoupdate_target), c.want.autoupdate);
    EXPECT_EQ(o.big_dump, c.want.big_dump);
    EXPECT_EQ(narrow(o.directory), c.want.directory);
    EXPECT_EQ(o.recover, c.want.recover);
    EXPECT_EQ(narrow(o.recover_dump), c.want.dump);
    EXPECT_EQ(narrow(o.torrent), c.want.torrent);
    EXPECT_EQ(narrow(o.settings_folder), c.want.settings);
    EXPECT_EQ(o.show_help, c.want.help);
    EXPECT_EQ(o.show_version, c.want.version);
  }
}

// Each error names the first unknown option as written, even when known options come before it.
TEST(ParseCommandLine, UnknownOptionsAreErrors) {
  struct Case {
    std::u16string line;
    std::string error;
  } cases[] = {
      {u"vellox --bogus", "unknown option --bogus"},
      {u"vellox --settings /s --bogus t.torrent", "unknown option --bogus"},
      {u"vellox /BIGDUMP -x", "unknown option -x"},
      {u"vellox --directory /dl --frobnicate t", "unknown option --frobnicate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.line));
    EXPECT_EQ(parse_command_line(split_command_line(c.line)).error, c.error);
  }
  // Known options out of their place stay what they always were: the torrent.
  EXPECT_EQ(narrow(parse_command_line(split_command_line(u"vellox --bigdump --ansi")).options.torrent), "--ansi");
  // Whatever follows the torrent is not looked at.
  EXPECT_EQ(parse_command_line(split_command_line(u"vellox t.torrent --bogus")).error, "");
  // The usage text must document the long directory option with its argument.
  EXPECT_NE(command_line_usage().find("--directory DIR"), std::string::npos);
}

// The classic /DIRECTORY leaves directory_is_chosen_folder false, and --directory sets it. Both
// store the same folder.
TEST(ParseCommandLine, DirectoryLongFormIsAFolderOfDownloads) {
  ParseResult classic = parse_command_line(split_command_line(u"vellox /DIRECTORY /dl t"));
  EXPECT_FALSE(classic.options.directory_is_chosen_folder);
  ParseResult long_form = parse_command_line(split_command_line(u"vellox --directory /dl t"));
  EXPECT_TRUE(long_form.options.directory_is_chosen_folder);
  EXPECT_EQ(narrow(long_form.options.directory), "/dl");
}

// Going by these cases, a scheme followed by "://" at the start, or magnet:, makes a URL. "://"
// later in the text, with no scheme, or a drive-letter path does not.
TEST(CommandLineTorrent, UrlsAreToldFromFiles) {
  for (std::u16string url : {u"http://h/t.torrent", u"https://h:8080/x", u"magnet:?xt=urn:btih:00"})
    EXPECT_TRUE(is_url(url)) << narrow(url);
  for (std::u16string file : {u"t.torrent", u"/tmp/a://b", u"://x", u"dir/1http://x", u"C:/x"})
    EXPECT_FALSE(is_url(file)) << narrow(file);
}

// Both a missing folder and an empty quoted one give an error.
TEST(ParseCommandLine, SettingsWithoutFolderIsAnError) {
  for (std::u16string line : {u"vellox --settings", u"vellox /BIGDUMP --settings \"\" t"}) {
    ParseResult r = parse_command_line(split_command_line(line));
    EXPECT_NE(r.error, "") << narrow(line);
  }
}

// An empty vector parses without a torrent.
TEST(ParseCommandLine, EmptyVectorAndArgvLimit) {
  EXPECT_FALSE(parse_command_line({}).options.torrent);
  std::vector<std::string> args = {"vellox", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::u16string> entries = entries_from_argv(int(args.size()), argv.data());
  // Eleven arguments are capped at max_command_line_entries, and the last one kept is "9", so the
  // cap counts the program name.
  ASSERT_EQ(entries.size(), max_command_line_entries);
  EXPECT_EQ(entries.back(), u"9");
}

}  // namespace
}  // namespace vx
