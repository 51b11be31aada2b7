/*
 * Tests the bencode value type: parsing, typed getters, builders and the writer. `parse` reads one
 * value from a byte range and returns the position just past it, or nullptr on failure.
 * `parse_whole` also requires that no bytes follow the value. Integers must be written in
 * canonical form, while string length prefixes may have leading zeros. Nesting is bounded by
 * `kBencMaxDepth`. Parsed dictionaries keep their input order and duplicate keys. Built
 * dictionaries, by contrast, are kept sorted with unique keys, and the writer emits the tree in
 * its stored order. Because of this, encoding a parsed canonical input gives back the same bytes.
 */
#include "base/bencode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace vx {
namespace {

using namespace std::string_view_literals;
using namespace std::string_literals;

// Short helper: gives nullopt on any parse failure, including trailing bytes.
std::optional<BencValue> whole(std::string_view s) { return BencValue::parse_whole(s); }

// --- Integers ------------------------------------------------------------------

struct IntCase {
  std::string_view input;
  std::optional<int64_t> expected;  // nullopt: must fail
};

// Integers are accepted only in canonical form: no "-0", no leading zeros, no sign other than one
// "-", and no spaces. Each value must fit in int64_t, and values that would wrap are rejected.
TEST(BencodeParse, Integers) {
  const IntCase cases[] = {
      {"i0e", 0},
      {"i7e", 7},
      {"i-7e", -7},
      {"i1234567890123e", 1234567890123},
      {"i-0e", std::nullopt},
      {"i03e", std::nullopt},
      {"i-03e", std::nullopt},
      {"ie", std::nullopt},
      {"i-e", std::nullopt},
      {"i12", std::nullopt},       // no closing e
      {"i", std::nullopt},
      {"i-", std::nullopt},
      {"i0", std::nullopt},
      {"i00e", std::nullopt},
      {"i1x2e", std::nullopt},
      {"i+1e", std::nullopt},
      {"i--1e", std::nullopt},
      {"i 1e", std::nullopt},
      {"i9223372036854775807e", std::numeric_limits<int64_t>::max()},
      {"i9223372036854775808e", std::nullopt},  // one past the top
      {"i18446744073709551616e", std::nullopt}, // would wrap to 0 in 64 bits
      {"i99999999999999999999999999e", std::nullopt},
      {"i-9223372036854775808e", std::numeric_limits<int64_t>::min()},
      {"i-9223372036854775809e", std::nullopt},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.input);
    const auto v = whole(c.input);
    ASSERT_EQ(v.has_value(), c.expected.has_value());
    if (v) {
      ASSERT_TRUE(v->is_int());
      EXPECT_EQ(*v->as_int(), *c.expected);
      // Only canonical integers are accepted, so re-encoding reproduces the input byte for byte.
      EXPECT_EQ(BencWriter::encode(*v), c.input);
    }
  }
}

// --- Strings -------------------------------------------------------------------

struct StrCase {
  std::string_view input;
  std::optional<std::string_view> expected;
};

// Unlike integers, a string's length prefix may carry leading zeros. Re-encoding is not checked
// here, because "03:abc" would come back as "3:abc".
TEST(BencodeParse, Strings) {
  const StrCase cases[] = {
      {"0:", ""sv},
      {"3:abc", "abc"sv},
      {"03:abc", "abc"sv},  // leading zeros are accepted
      {"0003:abc", "abc"sv},
      {"4:abc", std::nullopt},  // length beyond the input
      {"3abc", std::nullopt},
      {"3", std::nullopt},
      {"3:", std::nullopt},
      {"-1:a", std::nullopt},
      {"1x:a", std::nullopt},
      {"99999999999999999999:", std::nullopt},  // overflows 64 bits
      {"18446744073709551619:abc", std::nullopt},  // 2^64 + 3 would wrap to 3
      {"9223372036854775808:", std::nullopt},
      {"3:a\0c"sv, "a\0c"sv},  // bytes, not text
  };
  for (const StrCase& c : cases) {
    SCOPED_TRACE(c.input);
    const auto v = whole(c.input);
    ASSERT_EQ(v.has_value(), c.expected.has_value());
    if (v) {
      ASSERT_TRUE(v->is_string());
      EXPECT_EQ(*v->as_string(), *c.expected);
      // The stored bytes are always followed by a zero byte.
      EXPECT_EQ(v->as_string()->c_str()[c.expected->size()], '\0');
    }
  }
}

// --- Lists, dictionaries and nesting ------------------------------------------

TEST(BencodeParse, ContainersAcceptAndReject) {
  struct Case {
    std::string_view input;
    bool ok;
  };
  // Dictionary keys must be strings, and every list or dictionary needs its closing "e".
  const Case cases[] = {
      {"le", true},
      {"de", true},
      {"li1e3:abcle4:spamdee", true},
      {"d1:ai1e1:bli2eee", true},
      {"d1:ai1e1:ai2ee", true},  // equal keys survive parsing
      {"d1:bi1e1:ai2ee", true},  // unsorted keys too
      {"di1ei2ee", false},       // integer key
      {"dlei2ee", false},        // list key
      {"d1:ae", false},          // key without value
      {"l", false},
      {"d", false},
      {"li1e", false},
      {"d1:ai1e", false},
      {"lxe", false},
      {"e", false},
      {"", false},
      {"x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(whole(c.input).has_value(), c.ok);
  }
}

TEST(BencodeParse, EmptyContainers) {
  const auto l = whole("le");
  ASSERT_TRUE(l && l->is_list());
  EXPECT_EQ(l->size(), 0u);
  const auto d = whole("de");
  ASSERT_TRUE(d && d->is_dict());
  EXPECT_EQ(d->size(), 0u);
}

// Builds `levels` nested containers around "i1e". For example, nested('d', 2) gives
// "d1:kd1:ki1eee" and nested('l', 2) gives "lli1eee".
std::string nested(char open, int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) {
    s += open;
    if (open == 'd') s += "1:k";
  }
  s += "i1e";
  s.append(static_cast<size_t>(levels), 'e');
  return s;
}

TEST(BencodeParse, NestingBoundedAt64Levels) {
  for (char open : {'l', 'd'}) {
    SCOPED_TRACE(open);
    // Exactly kBencMaxDepth levels parse, and one more level fails.
    EXPECT_TRUE(whole(nested(open, kBencMaxDepth)).has_value());
    EXPECT_FALSE(whole(nested(open, kBencMaxDepth + 1)).has_value());
  }
  // Mixed kinds count alike.
  std::string mixed;
  // Even steps open a list and odd steps open a dictionary with key "k". The innermost value is
  // the empty string "0:".
  for (int i = 0; i < kBencMaxDepth + 1; ++i) mixed += (i % 2) ? "d1:k" : "l";
  mixed += "0:";
  for (int i = 0; i < kBencMaxDepth + 1; ++i) mixed += 'e';
  EXPECT_FALSE(whole(mixed).has_value());
  // Dropping the leading "l" and one trailing "e" leaves kBencMaxDepth levels that start with a
  // dictionary.
  EXPECT_TRUE(whole(mixed.substr(1, mixed.size() - 2)).has_value());  // one level fewer
  // Hostile depth fails quickly instead of exhausting the stack.
  EXPECT_FALSE(whole(std::string(1 << 20, 'l')).has_value());
}

TEST(BencodeParse, DictionaryKeepsInputOrderAndLookupFindsFirstKey) {
  // Key "b" appears twice. Both entries are kept in input order, and lookup returns the first
  // one's value, 1.
  const auto d = whole("d1:bi1e1:ai2e1:bi3ee");
  ASSERT_TRUE(d);
  const BencValue::Dictionary& entries = *d->as_dict();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "b");
  EXPECT_EQ(entries[1].first, "a");
  EXPECT_EQ(entries[2].first, "b");
  EXPECT_EQ(d->get_int("b"), 1);
  EXPECT_EQ(BencWriter::encode(*d), "d1:bi1e1:ai2e1:bi3ee");
}

TEST(BencodeParse, KeysCompareByEveryByte) {
  // The key "a\0b" is three bytes and differs from "a", so each lookup finds its own value.
  const auto d = whole("d3:a\0bi1e1:ai2ee"sv);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->get_int("a\0b"sv), 1);
  EXPECT_EQ(d->get_int("a"), 2);
  EXPECT_EQ(BencWriter::encode(*d), "d3:a\0bi1e1:ai2ee"sv);
}

// --- Single-value parse versus whole-buffer parse -------------------------------

TEST(BencodeParse, TrailingBytesFailWholeButNotSingle) {
  struct Case {
    std::string_view input;
    size_t value_length;
  };
  // value_length is the size of the first value. For example, "3:abcd" holds "3:abc", which is 5
  // bytes, and "lee" holds "le", which is 2.
  const Case cases[] = {
      {"i5eXYZ", 3}, {"3:abcd", 5}, {"lee", 2}, {"dei1e", 2}, {"i1ei2e", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_FALSE(whole(c.input).has_value());
    BencValue v;
    // Single-value parse stops after the first value and returns a pointer just past it.
    const char* end = BencValue::parse(c.input.data(), c.input.data() + c.input.size(), v);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(end, c.input.data() + c.value_length);
  }
}

TEST(BencodeParse, SingleParseNeverReadsPastEnd) {
  // Bytes after `end` would complete the value if the parser looked at them.
  const std::string buf = "d3:keyl4:spami42eee";
  // Every proper prefix must fail, and `v` must keep its earlier value 99.
  for (size_t cut = 0; cut < buf.size(); ++cut) {
    BencValue v = BencValue::make_int(99);
    EXPECT_EQ(BencValue::parse(buf.data(), buf.data() + cut, v), nullptr) << cut;
    EXPECT_EQ(v, BencValue::make_int(99)) << "failed parse must leave the target alone";
  }
  BencValue v;
  EXPECT_EQ(BencValue::parse(buf.data(), buf.data() + buf.size(), v), buf.data() + buf.size());
}

// --- Info span -------------------------------------------------------------------

TEST(BencodeParse, InfoSpanCoversOuterInfoValueExactly) {
  // The info value contains its own "info" key. Only the key of the outermost dictionary sets the
  // span.
  const std::string_view info_bytes = "d4:infod4:infoi1ee4:name1:x6:lengthi5ee";
  const std::string input = std::string("d8:announce3:url4:info") + std::string(info_bytes) + "3:zzzi0ee";
  InfoSpan span;
  const auto v = BencValue::parse_whole(input, &span);
  ASSERT_TRUE(v);
  ASSERT_TRUE(span.found());
  EXPECT_EQ(span.bytes(), info_bytes);  // the nested "info" keys did not move it
  // 22 is the length of "d8:announce3:url4:info": 1 + 10 + 5 + 6.
  EXPECT_EQ(span.begin, input.data() + 22);
}

TEST(BencodeParse, InfoSpanRules) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> span;
  };
  // Only a string key exactly equal to "info" in the top-level dictionary counts. When it repeats,
  // the last occurrence wins.
  const Case cases[] = {
      {"d4:infoi1ee", "i1e"sv},
      {"d4:info3:abc4:infoli2eee", "li2ee"sv},       // a later "info" overwrites
      {"d1:ad4:infoi1eee", std::nullopt},           // only the outermost dictionary
      {"ld4:infoi1eee", std::nullopt},              // the outermost value is a list
      {"d5:infox0:e", std::nullopt},
      {"d3:inf0:e", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    InfoSpan span;
    ASSERT_TRUE(BencValue::parse_whole(c.input, &span));
    ASSERT_EQ(span.found(), c.span.has_value());
    if (c.span) {
      EXPECT_EQ(span.bytes(), *c.span);
    }
  }
  // A failing parse reports no span, even if "info" was seen first.
  InfoSpan span;
  // The input ends before its closing "e", so the parse fails.
  EXPECT_FALSE(BencValue::parse_whole("d4:infoi1e1:x", &span));
  EXPECT_FALSE(span.found());
}

// --- Getters ---------------------------------------------------------------------

TEST(BencodeGetters, ByKeyAndByIndexWithKindChecks) {
  // The tree mixes every kind, so each getter can be checked against a matching kind, a wrong kind
  // and a missing key.
  BencValue root = BencValue::make_dict();
  root.dict_set("d", BencValue::make_dict());
  root.dict_set("i", BencValue::make_int(-5));
  root.dict_set("big", BencValue::make_int((int64_t{1} << 32) + 7));
  root.dict_set("s", BencValue::make_string("xyz"));
  BencValue& list = root.dict_set("l", BencValue::make_list());
  list.list_append(BencValue::make_int(1));
  list.list_append(BencValue::make_string("abc"));
  list.list_append(BencValue::make_dict());
  list.list_append(BencValue::make_list());
  list.list_append(BencValue::make_int(int64_t{-1} << 33));

  EXPECT_NE(root.get_dict("d"), nullptr);
  EXPECT_EQ(root.get_dict("s"), nullptr);
  EXPECT_EQ(root.get_dict("missing"), nullptr);
  EXPECT_NE(root.get_list("l"), nullptr);
  EXPECT_EQ(root.get_list("d"), nullptr);
  ASSERT_NE(root.get_string("s"), nullptr);
  EXPECT_EQ(*root.get_string("s"), "xyz");
  EXPECT_EQ(root.get_string("i"), nullptr);
  EXPECT_NE(root.get_string_exact("s", 3), nullptr);
  EXPECT_EQ(root.get_string_exact("s", 2), nullptr);
  EXPECT_EQ(root.get_string_exact("s", 4), nullptr);
  EXPECT_EQ(root.get_int("i", 9), -5);
  EXPECT_EQ(root.get_int("s", 9), 9);
  EXPECT_EQ(root.get_int("missing", 9), 9);
  // get_int returns the low 32 bits: 2^32 + 7 gives 7.
  EXPECT_EQ(root.get_int("big"), 7);  // low 32 bits
  EXPECT_EQ(root.get_int64("big"), (int64_t{1} << 32) + 7);
  EXPECT_EQ(root.get_int64("s", -3), -3);

  const BencValue& l = *root.get_list("l");
  EXPECT_EQ(l.get_int(size_t{0}, 9), 1);
  // Index 1 holds a string, so the integer getter returns its default, 9.
  EXPECT_EQ(l.get_int(1, 9), 9);
  ASSERT_NE(l.get_string(1), nullptr);
  EXPECT_EQ(*l.get_string(1), "abc");
  EXPECT_EQ(l.get_string(size_t{0}), nullptr);
  EXPECT_NE(l.get_dict(2), nullptr);
  EXPECT_EQ(l.get_dict(3), nullptr);
  EXPECT_NE(l.get_list(3), nullptr);
  EXPECT_EQ(l.get_list(2), nullptr);
  // -2^33 has zero in its low 32 bits.
  EXPECT_EQ(l.get_int(4), 0);  // low half of -2^33
  EXPECT_EQ(l.get_int(99, 5), 5);  // out of range is absent, not a crash

  // Getters on the wrong kind of container find nothing.
  EXPECT_EQ(l.get_string("s"), nullptr);
  EXPECT_EQ(root.get_string(size_t{0}), nullptr);
  EXPECT_EQ(BencValue::make_int(1).get_int("x", 3), 3);
}

// get_wide decodes a stored string to UTF-16 and gives nullopt for non-strings and missing keys.
TEST(BencodeGetters, WideTextThroughCodePages) {
  BencValue d = BencValue::make_dict();
  d.dict_set("utf8", BencValue::make_string("caf\xc3\xa9"));
  d.dict_set("ansi", BencValue::make_string("caf\xe9 \x80"));  // not valid UTF-8
  d.dict_set("n", BencValue::make_int(1));
  EXPECT_EQ(d.get_wide("utf8"), u"caf\u00e9");
  EXPECT_EQ(d.get_wide("ansi"), u"caf\u00e9 \u20ac");  // falls back to the ANSI code page
  EXPECT_EQ(d.get_wide("n"), std::nullopt);
  EXPECT_EQ(d.get_wide("missing"), std::nullopt);

  BencValue l = BencValue::make_list();
  // A UTF-16 argument is stored as UTF-8: U+00E9 becomes C3 A9 and U+1F600 becomes four bytes.
  l.list_append(BencValue::make_string(u"\u00e9\U0001F600"));  // stored as UTF-8
  l.list_append(BencValue::make_int(2));
  EXPECT_EQ(*l.get_string(size_t{0}), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(l.get_wide(size_t{0}), u"\u00e9\U0001F600");
  EXPECT_EQ(l.get_wide(1), std::nullopt);
}

// --- Builders and writer -----------------------------------------------------------

TEST(BencodeBuild, DictSetKeepsSortedUniqueKeys) {
  // Setting "b" again replaces its value, and "a" is inserted ahead of it, so the output holds two
  // sorted entries.
  BencValue d = BencValue::make_dict();
  d.dict_set("b", BencValue::make_int(1));
  d.dict_set("a", BencValue::make_int(2));
  d.dict_set("b", BencValue::make_int(3));
  EXPECT_EQ(BencWriter::encode(d), "d1:ai2e1:bi3ee");
}

TEST(BencodeBuild, DictSetOrdersByUnsignedBytesWithPrefixFirst) {
  BencValue d = BencValue::make_dict();
  // Keys are ordered as unsigned bytes, and a prefix sorts before its extensions. So the empty key
  // comes first, "B" (0x42) precedes "a" (0x61), "a" precedes "ab" and "abc", and "\xff" comes
  // last.
  for (std::string_view k : {"\xff"sv, "ab"sv, "a"sv, "B"sv, "\x01"sv, "abc"sv, ""sv}) d.dict_set(k);
  std::string keys;
  for (const auto& [k, v] : *d.as_dict()) keys += std::string(k) + "|";
  EXPECT_EQ(keys, "|\x01|B|a|ab|abc|\xff|");
}

TEST(BencodeBuild, DictSetOnParsedDictionaryReplacesFirstEqualKey) {
  // On an unsorted parsed dictionary, dict_set replaces the value of the first equal key in place
  // and does not reorder. "b" stays first.
  auto d = whole("d1:bi1e1:ai2ee");  // unsorted, as read
  ASSERT_TRUE(d);
  d->dict_set("a", BencValue::make_int(5));
  EXPECT_EQ(BencWriter::encode(*d), "d1:bi1e1:ai5ee");
}

TEST(BencodeBuild, WriterOutput) {
  BencValue root = BencValue::make_dict();
  root.dict_set("n", BencValue::make_int(-42));
  root.dict_set("min", BencValue::make_int(std::numeric_limits<int64_t>::min()));
  root.dict_set("i32", BencValue::make_int(int32_t{-7}));  // sign-extended
  root.dict_set("text", BencValue::make_string("hi"));
  root.dict_set("bytes", BencValue::make_string("\0\xff"sv));
  root.dict_set("own", BencValue::make_string(std::string(12, 'x')));
  BencValue& l = root.dict_set("list", BencValue::make_list());
  l.list_append() = BencValue::make_int(0);
  l.list_append();  // an empty slot is the integer 0
  l.list_append(BencValue::make_list());
  // The writer emits keys in sorted order: bytes, i32, list, min, n, own, text.
  const std::string expected =
      "d5:bytes2:\0\xff"
      "3:i32i-7e4:listli0ei0elee3:mini-9223372036854775808e1:ni-42e3:own12:xxxxxxxxxxxx4:text2:hie"s;
  const std::string out = BencWriter::encode(root);
  EXPECT_EQ(out, expected);
  // encoded_size agrees with the length that encode actually produces.
  EXPECT_EQ(BencWriter::encoded_size(root), out.size());
  // And it reads back to the same tree.
  EXPECT_EQ(whole(out), root);
}

TEST(BencodeBuild, ListAppendAndDictSetConvertOtherKinds) {
  // list_append on an integer turns the value into a one-item list. dict_set on that list then
  // turns it into a dictionary, and the old item is gone.
  BencValue v = BencValue::make_int(3);
  v.list_append(BencValue::make_int(1));
  EXPECT_EQ(BencWriter::encode(v), "li1ee");
  v.dict_set("k");
  EXPECT_EQ(BencWriter::encode(v), "d1:ki0ee");
}

TEST(BencodeBuild, ParseEncodeRoundTripIsExact) {
  // Inputs include keys out of order ("z" before "a") and the int64 extremes, all of which survive
  // the round trip unchanged.
  const std::string_view inputs[] = {
      "d8:announce18:http://t.example/a4:infod6:lengthi1024e4:name5:a.bin12:piece lengthi16384e"
      "6:pieces20:01234567890123456789ee",
      "l0:0:ledei0ei-1ee",
      "ld1:zi1e1:ai2eeli-9223372036854775808ei9223372036854775807eee",
  };
  for (std::string_view in : inputs) {
    SCOPED_TRACE(in);
    const auto v = whole(in);
    ASSERT_TRUE(v);
    EXPECT_EQ(BencWriter::encode(*v), in);
  }
}

}  // namespace
}  // namespace vx
