/*
 * Parses bencoded bytes into a BencValue tree, builds and queries such trees, and writes them back
 * out. BencParser descends recursively: value() looks at the first byte and hands off to string,
 * integer, list or dict. Each of these returns the position after what it read, or nullptr on any
 * error, and the depth count caps how far the recursion can go. parse() fills scratch values and
 * copies them to the caller only on success. dict_set keeps built dictionaries sorted, while the
 * writer emits entries in their stored order after sizing the output exactly.
 */
#include "base/bencode.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/text_codec.h"

namespace vx {

// --- Parser ------------------------------------------------------------------

class BencParser {
 public:
  // end_ is one past the last byte that may be read; span_ is null when no info span was asked
  // for.
  BencParser(const char* end, InfoSpan* span) : end_(end), span_(span) {}

  // Parses one value at `p` into `out`; returns the position after it or
  // nullptr. `depth` counts the containers already open around it.
  const char* value(const char* p, BencValue& out, int depth) {
    if (p == end_) return nullptr;
    const char c = *p;
    if (c >= '0' && c <= '9') {
      std::string s;
      p = string(p, s);
      if (p) out.data_.emplace<std::string>(std::move(s));
      return p;
    }
    if (c == 'i') {
      int64_t v = 0;
      p = integer(p + 1, v);
      if (p) out.data_.emplace<int64_t>(v);
      return p;
    }
    // Containers add one to depth, so the outermost dictionary is at depth 1, which is the level
    // dict() checks for "info".
    if (c == 'l') return list(p + 1, out, depth + 1);
    if (c == 'd') return dict(p + 1, out, depth + 1);
    // Any other leading byte fails, including an 'e' where a value should start.
    return nullptr;
  }

 private:
  // "<length>:<bytes>". Leading zeros are fine; the length may not reach
  // past the input, which also keeps the accumulation from overflowing.
  const char* string(const char* p, std::string& out) {
    // avail is taken before the length digits are consumed, so it is a slightly loose upper bound
    // for the early stop.
    const uint64_t avail = static_cast<uint64_t>(end_ - p);
    uint64_t len = 0;
    for (;;) {
      if (p == end_) return nullptr;
      const char c = *p++;
      if (c == ':') break;
      if (c < '0' || c > '9') return nullptr;
      // Stop as soon as the length cannot fit; this also rules out overflow.
      if (len > avail || len > (std::numeric_limits<uint64_t>::max() - 9) / 10) return nullptr;
      len = len * 10 + static_cast<uint64_t>(c - '0');
    }
    // This is the exact bound, measured from just after the colon.
    if (len > static_cast<uint64_t>(end_ - p)) return nullptr;
    out.assign(p, static_cast<size_t>(len));
    return p + len;
  }

  // After the "i": "-"? ("0" | [1-9][0-9]*) "e", within int64.
  const char* integer(const char* p, int64_t& out) {
    // The grammar rejects "ie", "i-e", "i-0e" and leading zeros such as "i03e".
    bool negative = false;
    if (p != end_ && *p == '-') {
      negative = true;
      ++p;
    }
    if (p == end_) return nullptr;
    // Only "i0e" passes: a zero must stand alone, with no sign and an 'e' right after it.
    if (*p == '0') {
      ++p;
      if (negative || p == end_ || *p != 'e') return nullptr;
      out = 0;
      return p + 1;
    }
    if (*p < '1' || *p > '9') return nullptr;
    // Magnitude limit: 2^63 - 1, or 2^63 for a negative value.
    const uint64_t limit =
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1u : 0u);
    uint64_t mag = 0;
    for (;;) {
      if (p == end_) return nullptr;
      const char c = *p++;
      if (c == 'e') break;
      if (c < '0' || c > '9') return nullptr;
      const uint64_t d = static_cast<uint64_t>(c - '0');
      // This test is the same as mag*10+d <= limit. Positive example: with mag 922337203685477580,
      // d=7 passes (it gives 2^63-1), while d=8 fails because (limit-8)/10 floors to …579.
      if (mag > (limit - d) / 10) return nullptr;
      mag = mag * 10 + d;
    }
    // Unsigned negation then a modular conversion: no signed overflow even
    // for the most negative value.
    out = static_cast<int64_t>(negative ? 0 - mag : mag);
    // p already points past the 'e'.
    return p;
  }

  const char* list(const char* p, BencValue& out, int depth) {
    // A top-level scalar is at depth 0, so up to 64 nested containers are accepted and the 65th
    // fails.
    if (depth > kBencMaxDepth) return nullptr;
    BencValue::List items;
    for (;;) {
      if (p == end_) return nullptr;
      if (*p == 'e') break;
      // The slot is created first so the item parses in place. On failure the whole local list is
      // dropped, and out is left as it was.
      BencValue& item = items.emplace_back();
      p = value(p, item, depth);
      if (!p) return nullptr;
    }
    items.shrink_to_fit();
    out.data_.emplace<BencValue::List>(std::move(items));
    // Skips the closing 'e'.
    return p + 1;
  }

  const char* dict(const char* p, BencValue& out, int depth) {
    if (depth > kBencMaxDepth) return nullptr;
    BencValue::Dictionary entries;
    for (;;) {
      if (p == end_) return nullptr;
      if (*p == 'e') break;
      // The first byte of a key must be a digit, so a key of any other kind fails the whole
      // dictionary.
      if (*p < '0' || *p > '9') return nullptr;  // keys are strings
      // Duplicate keys are kept, in input order.
      BencValue::Entry& entry = entries.emplace_back();
      p = string(p, entry.first);
      if (!p) return nullptr;
      const char* value_begin = p;
      p = value(p, entry.second, depth);
      if (!p) return nullptr;
      // Only a top-level dictionary reaches depth 1. A dictionary nested inside a list records no
      // span, and a later "info" key at depth 1 replaces an earlier span.
      if (depth == 1 && span_ && entry.first == "info") {
        span_->begin = value_begin;
        span_->end = p;
      }
    }
    entries.shrink_to_fit();
    out.data_.emplace<BencValue::Dictionary>(std::move(entries));
    return p + 1;
  }

  const char* end_;
  InfoSpan* span_;
};

// Null pointers or a reversed range fail at once, and an empty range fails in value(). out and
// span are written only after a successful parse.
const char* BencValue::parse(const char* begin, const char* end, BencValue& out, InfoSpan* span) {
  if (!begin || !end || end < begin) return nullptr;
  InfoSpan found;
  BencValue value;
  BencParser parser(end, span ? &found : nullptr);
  const char* p = parser.value(begin, value, 0);
  if (!p) return nullptr;
  out = std::move(value);
  if (span) *span = found;
  return p;
}

std::optional<BencValue> BencValue::parse_whole(std::string_view bytes, InfoSpan* span) {
  const char* begin = bytes.data();
  const char* end = begin + bytes.size();
  BencValue value;
  InfoSpan found;
  // An empty view may have a null data(), which must not pass as "ends at end".
  if (bytes.empty() || parse(begin, end, value, span ? &found : nullptr) != end) return std::nullopt;
  if (span) *span = found;
  return value;
}

// --- Builders ----------------------------------------------------------------

BencValue BencValue::make_int(int64_t value) {
  BencValue v;
  v.data_.emplace<int64_t>(value);
  return v;
}

// A null pointer becomes the empty string.
BencValue BencValue::make_string(const char* text) {
  return make_string(std::string_view(text ? text : ""));
}

BencValue BencValue::make_string(std::string_view bytes) {
  BencValue v;
  v.data_.emplace<std::string>(bytes);
  return v;
}

BencValue BencValue::make_string(std::string&& owned) {
  BencValue v;
  v.data_.emplace<std::string>(std::move(owned));
  return v;
}

BencValue BencValue::make_string(std::u16string_view wide) {
  return make_string(wide_to_utf8(wide));
}

BencValue BencValue::make_list() {
  BencValue v;
  v.data_.emplace<List>();
  return v;
}

BencValue BencValue::make_dict() {
  BencValue v;
  v.data_.emplace<Dictionary>();
  return v;
}

// A value of any other kind is replaced, and its old content is discarded.
BencValue& BencValue::list_append() {
  if (!is_list()) data_.emplace<List>();
  return std::get<List>(data_).emplace_back();
}

BencValue& BencValue::list_append(BencValue value) {
  BencValue& slot = list_append();
  slot = std::move(value);
  return slot;
}

BencValue& BencValue::dict_set(std::string_view key) {
  if (!is_dict()) data_.emplace<Dictionary>();
  Dictionary& d = std::get<Dictionary>(data_);
  // A parsed dictionary need not be sorted, so look for the key itself
  // before trusting the sorted position; inserting is linear anyway.
  for (Entry& e : d) {
    if (e.first == key) {
      e.second = BencValue();
      return e.second;
    }
  }
  // std::string compares through char_traits<char>, i.e. as unsigned bytes.
  auto pos = std::lower_bound(d.begin(), d.end(), key,
                              [](const Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
  return d.emplace(pos, std::string(key), BencValue())->second;
}

BencValue& BencValue::dict_set(std::string_view key, BencValue value) {
  BencValue& slot = dict_set(key);
  slot = std::move(value);
  return slot;
}

// --- Access ------------------------------------------------------------------

size_t BencValue::size() const {
  if (const List* l = as_list()) return l->size();
  if (const Dictionary* d = as_dict()) return d->size();
  return 0;
}

// The scan is linear, so with duplicate keys the first one wins.
const BencValue* BencValue::find(std::string_view key) const {
  const Dictionary* d = as_dict();
  if (!d) return nullptr;
  for (const Entry& e : *d) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

BencValue* BencValue::find(std::string_view key) {
  // Reuses the const search; the entry it returns belongs to this non-const object.
  return const_cast<BencValue*>(static_cast<const BencValue*>(this)->find(key));
}

const BencValue* BencValue::at(size_t index) const {
  const List* l = as_list();
  if (!l || index >= l->size()) return nullptr;
  return &(*l)[index];
}

namespace {

const BencValue* of_kind(const BencValue* v, BencValue::Kind kind) {
  return v && v->kind() == kind ? v : nullptr;
}

}  // namespace

const BencValue* BencValue::get_dict(std::string_view key) const {
  return of_kind(find(key), Kind::Dictionary);
}
const BencValue* BencValue::get_dict(size_t index) const {
  return of_kind(at(index), Kind::Dictionary);
}
const BencValue* BencValue::get_list(std::string_view key) const {
  return of_kind(find(key), Kind::List);
}
const BencValue* BencValue::get_list(size_t index) const {
  return of_kind(at(index), Kind::List);
}

const std::string* BencValue::get_string(std::string_view key) const {
  const BencValue* v = find(key);
  return v ? v->as_string() : nullptr;
}
const std::string* BencValue::get_string(size_t index) const {
  const BencValue* v = at(index);
  return v ? v->as_string() : nullptr;
}

const std::string* BencValue::get_string_exact(std::string_view key, size_t length) const {
  const std::string* s = get_string(key);
  return s && s->size() == length ? s : nullptr;
}

std::optional<std::u16string> BencValue::get_wide(std::string_view key, unsigned code_page) const {
  const std::string* s = get_string(key);
  if (!s) return std::nullopt;
  return decode_text(code_page, *s);
}
std::optional<std::u16string> BencValue::get_wide(size_t index, unsigned code_page) const {
  const std::string* s = get_string(index);
  if (!s) return std::nullopt;
  return decode_text(code_page, *s);
}

int32_t BencValue::get_int(std::string_view key, int32_t def) const {
  const BencValue* v = find(key);
  const int64_t* i = v ? v->as_int() : nullptr;
  // Only the low 32 bits are kept; for example, 4294967297 (2^32+1) gives 1.
  return i ? static_cast<int32_t>(*i) : def;
}
int32_t BencValue::get_int(size_t index, int32_t def) const {
  const BencValue* v = at(index);
  const int64_t* i = v ? v->as_int() : nullptr;
  return i ? static_cast<int32_t>(*i) : def;
}
int64_t BencValue::get_int64(std::string_view key, int64_t def) const {
  const BencValue* v = find(key);
  const int64_t* i = v ? v->as_int() : nullptr;
  return i ? *i : def;
}

// --- Writer ------------------------------------------------------------------

namespace {

// Zero counts as one digit.
size_t decimal_digits(uint64_t v) {
  size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

size_t int_size(int64_t v) {
  // The negation is done unsigned, so INT64_MIN gives 19 digits plus the sign, 20 bytes in all.
  if (v < 0) return 1 + decimal_digits(0 - static_cast<uint64_t>(v));
  return decimal_digits(static_cast<uint64_t>(v));
}

void put_decimal(std::string& out, int64_t v) {
  // 24 bytes hold the longest int64 text, which is 20 characters.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_string(std::string& out, std::string_view s) {
  put_decimal(out, static_cast<int64_t>(s.size()));
  out.push_back(':');
  out.append(s);
}

}  // namespace

size_t BencWriter::encoded_size(const BencValue& value) {
  switch (value.kind()) {
    case BencValue::Kind::Integer:
      // The 2 counts 'i' and 'e'; for example, -42 becomes "i-42e", which is 2+3 bytes.
      return 2 + int_size(*value.as_int());
    case BencValue::Kind::String: {
      const size_t n = value.as_string()->size();
      // For example, "spam" becomes "4:spam": 1 digit, the colon and 4 bytes, 6 in all.
      return decimal_digits(n) + 1 + n;
    }
    case BencValue::Kind::List: {
      // The 2 counts the opening 'l' or 'd' and the closing 'e'.
      size_t n = 2;
      for (const BencValue& item : *value.as_list()) n += encoded_size(item);
      return n;
    }
    case BencValue::Kind::Dictionary: {
      size_t n = 2;
      for (const BencValue::Entry& e : *value.as_dict()) {
        n += decimal_digits(e.first.size()) + 1 + e.first.size() + encoded_size(e.second);
      }
      return n;
    }
  }
  // Every Kind returns inside the switch, so this line is reached only by a value outside the
  // enum.
  return 0;
}

void BencWriter::encode_to(std::string& out, const BencValue& value) {
  switch (value.kind()) {
    case BencValue::Kind::Integer:
      out.push_back('i');
      put_decimal(out, *value.as_int());
      out.push_back('e');
      return;
    case BencValue::Kind::String:
      put_string(out, *value.as_string());
      return;
    case BencValue::Kind::List:
      out.push_back('l');
      for (const BencValue& item : *value.as_list()) encode_to(out, item);
      out.push_back('e');
      return;
    case BencValue::Kind::Dictionary:
      out.push_back('d');
      // Entries are written in their stored order; a parsed dictionary therefore keeps its input
      // order and any duplicate keys.
      for (const BencValue::Entry& e : *value.as_dict()) {
        put_string(out, e.first);
        encode_to(out, e.second);
      }
      out.push_back('e');
      return;
  }
}

std::string BencWriter::encode(const BencValue& value) {
  // Sizing first costs one cheap walk and saves every regrowth copy, which
  // matters for metainfo with a megabyte-sized "pieces" string.
  std::string out;
  // The reserved size is exact, so encode_to never has to grow the buffer.
  out.reserve(encoded_size(value));
  encode_to(out, value);
  return out;
}

}  // namespace vx
