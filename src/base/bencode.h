#pragma once
// Bencoded value tree: parser, typed getters, builders and the writer.
//
// Every structured byte format of the program is bencoding: .torrent files,
// tracker replies, extension messages, DHT messages and our own .dat files.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vx {

// Containers nested deeper than this are rejected by the parser. Every file
// the program writes stays far below it; it keeps the recursive parser's
// stack use bounded on hostile input.
inline constexpr int kBencMaxDepth = 64;

// Where the value of the outermost dictionary's "info" key lies in the
// parsed input, so the info hash covers the bytes exactly as they stand.
struct InfoSpan {
  const char* begin = nullptr;
  const char* end = nullptr;

  bool found() const { return begin != nullptr; }
  std::string_view bytes() const {
    return found() ? std::string_view(begin, static_cast<size_t>(end - begin)) : std::string_view();
  }
};

class BencValue {
 public:
  enum class Kind : uint8_t { Integer, String, List, Dictionary };
  using List = std::vector<BencValue>;
  using Entry = std::pair<std::string, BencValue>;
  // Kept in insertion order. Built dictionaries are sorted by key (unsigned
  // bytes) without duplicates; parsed ones keep the input order and may hold
  // equal keys.
  using Dictionary = std::vector<Entry>;

  BencValue() = default;  // the integer 0

  // --- Parsing -------------------------------------------------------------

  // Parses one value starting at `begin`, never reading at or past `end`.
  // Returns the position just after it, or nullptr on failure (then `out` is
  // left untouched). `span`, when given, receives the outermost dictionary's
  // "info" value (unset when there is none).
  static const char* parse(const char* begin, const char* end, BencValue& out,
                           InfoSpan* span = nullptr);

  // Succeeds only when exactly one value fills the whole buffer.
  static std::optional<BencValue> parse_whole(std::string_view bytes, InfoSpan* span = nullptr);

  // --- Building ------------------------------------------------------------

  static BencValue make_int(int64_t value);
  static BencValue make_string(const char* text);          // zero-terminated text
  static BencValue make_string(std::string_view bytes);  // raw bytes
  static BencValue make_string(std::string&& owned);      // adopts the buffer
  static BencValue make_string(std::u16string_view wide);  // stored as UTF-8
  static BencValue make_list();
  static BencValue make_dict();

  // Appends an empty slot (the integer 0) and returns it for the caller to
  // fill. A value that is not a list becomes an empty list first.
  BencValue& list_append();
  BencValue& list_append(BencValue value);

  // Finds the key's place in sorted order; an existing key keeps its slot and
  // gets its value reset. Returns the value slot. A value that is not a
  // dictionary becomes an empty dictionary first.
  BencValue& dict_set(std::string_view key);
  BencValue& dict_set(std::string_view key, BencValue value);

  // --- Kind and payload ----------------------------------------------------

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_int() const { return kind() == Kind::Integer; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_dict() const { return kind() == Kind::Dictionary; }

  // Null when the value holds another kind.
  const int64_t* as_int() const { return std::get_if<int64_t>(&data_); }
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const List* as_list() const { return std::get_if<List>(&data_); }
  List* as_list() { return std::get_if<List>(&data_); }
  const Dictionary* as_dict() const { return std::get_if<Dictionary>(&data_); }
  Dictionary* as_dict() { return std::get_if<Dictionary>(&data_); }

  // Items of a list or entries of a dictionary; 0 for the other kinds.
  size_t size() const;

  // --- Typed access --------------------------------------------------------
  // Every getter returns nothing (or the default) when this value is not a
  // dictionary/list, the key or index is missing, or it holds another kind.

  // First entry whose key equals `key` byte for byte.
  const BencValue* find(std::string_view key) const;
  BencValue* find(std::string_view key);
  const BencValue* at(size_t index) const;

  const BencValue* get_dict(std::string_view key) const;
  const BencValue* get_dict(size_t index) const;
  const BencValue* get_list(std::string_view key) const;
  const BencValue* get_list(size_t index) const;
  // The string's bytes; c_str() gives them zero-terminated.
  const std::string* get_string(std::string_view key) const;
  const std::string* get_string(size_t index) const;
  // Absent unless the string is exactly `length` bytes long.
  const std::string* get_string_exact(std::string_view key, size_t length) const;
  // The string decoded to wide text with a code page (0 = UTF-8 when valid,
  // else the ANSI code page).
  std::optional<std::u16string> get_wide(std::string_view key, unsigned code_page = 0) const;
  std::optional<std::u16string> get_wide(size_t index, unsigned code_page = 0) const;
  // The integer's low 32 bits.
  int32_t get_int(std::string_view key, int32_t def = 0) const;
  int32_t get_int(size_t index, int32_t def = 0) const;
  int64_t get_int64(std::string_view key, int64_t def = 0) const;

  bool operator==(const BencValue& other) const = default;

 private:
  // Alternative order matches Kind.
  std::variant<int64_t, std::string, List, Dictionary> data_;

  friend class BencParser;
};

// Encodes a value tree. Dictionaries are written in their stored order (the
// writer does not sort; build with dict_set for canonical output). Each call
// uses its own buffer, so any number of threads may encode at once.
class BencWriter {
 public:
  static std::string encode(const BencValue& value);
  // Appends the encoding of `value` to `out`.
  static void encode_to(std::string& out, const BencValue& value);
  // Exact number of bytes encode() produces.
  static size_t encoded_size(const BencValue& value);
};

}  // namespace vx
