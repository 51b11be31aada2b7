/*
 * Table-driven tests for path helpers on UTF-16 strings with '/' separators. Joining, file-part
 * lookup and extension lookup return values, while stripping trailing slashes and cutting to the
 * folder change the string in place; both in-place helpers keep a lone root "/". Results that may
 * be absent are printed through show as quoted UTF-8 or "null", so one table can hold both kinds.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/path.h"
#include "platform/utf.h"

namespace vx {
namespace {

// Turns an optional result into a comparable string: absent gives null, present gives the text in
// quotes, so "" and null stay distinct.
std::string show(const std::optional<std::u16string>& text) {
  return text ? "\"" + os::utf16_to_utf8(*text) + "\"" : "null";
}

TEST(Path, Join) {
  struct Case {
    std::u16string folder, name, out;
  } cases[] = {
      {u"/", u"file.txt", u"/file.txt"},  // the root: one '/' between
      {u"/home/me", u"a.torrent", u"/home/me/a.torrent"},
      {u"/home/me/", u"a.torrent", u"/home/me/a.torrent"},
      {u"", u"file.txt", u"file.txt"},
      {u"/data", u"", u"/data"},
      {u"", u"", u""},
      {u"rel", u"sub/x", u"rel/sub/x"},
  };
  // Exactly one '/' goes between the parts, and an empty side adds none, so "/home/me/" and
  // "/home/me" join alike.
  for (const Case& c : cases) EXPECT_EQ(path_join(c.folder, c.name), c.out) << os::utf16_to_utf8(c.folder);
}

TEST(Path, FilePartAndExtension) {
  struct Case {
    std::u16string path;
    const char* file;
    const char* extension;
  } cases[] = {
      {u"/a/b/movie.mkv", "\"movie.mkv\"", "\"mkv\""},
      {u"movie.tar.gz", "null", "\"gz\""},
      {u"/my.folder/README", "\"README\"", "null"},  // a dot in a folder name does not count
      {u"/a/b/", "\"\"", "null"},
      {u"/a/name.", "\"name.\"", "\"\""},
      {u"/.hidden", "\".hidden\"", "\"hidden\""},
      {u"", "null", "null"},
      {u"/d\u00e9j\u00e0.txt", "\"d\xc3\xa9j\xc3\xa0.txt\"", "\"txt\""},
  };
  // The file part is null when the path has no '/', as in "movie.tar.gz", while the extension
  // follows the last dot after the last '/', so "/my.folder/README" has none.
  for (const Case& c : cases) {
    EXPECT_EQ(show(path_file_part(c.path)), c.file) << os::utf16_to_utf8(c.path);
    EXPECT_EQ(show(path_extension(c.path)), c.extension) << os::utf16_to_utf8(c.path);
  }
}

TEST(Path, StripTrailingSlashesKeepsTheRoot) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"/", u"/"}, {u"///", u"/"}, {u"/a/", u"/a"}, {u"/a///", u"/a"},
      {u"ab/", u"ab"}, {u"a", u"a"}, {u"", u""}, {u"/a/b", u"/a/b"},
  };
  // Each case is copied, so the in-place edit changes the copy and leaves the table as it is.
  for (Case c : cases) {
    path_strip_trailing_slashes(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

TEST(Path, CutToFolderKeepsTheRoot) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"/home/me/file", u"/home/me"}, {u"/file", u"/"}, {u"/", u"/"},
      {u"rel/file", u"rel"},           {u"file", u"file"}, {u"/a/b/", u"/a/b"},
      {u"", u""},
  };
  for (Case c : cases) {
    // Cutting drops everything from the last '/' but keeps "/" itself, and a path with no '/',
    // such as "file", is left unchanged.
    path_cut_to_folder(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

}  // namespace
}  // namespace vx
