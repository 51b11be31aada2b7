#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/memory.h"

namespace vx {

// The growth rule of the program's arrays: twice the capacity, or the needed
// size when that is larger, and never less than `minimum`.
inline size_t grow_capacity(size_t capacity, size_t needed, size_t minimum) {
  size_t doubled = capacity > SIZE_MAX / 2 ? SIZE_MAX : capacity * 2;
  return std::max({doubled, needed, minimum});
}

// Makes room for `extra` more entries in a growable array (minimum 16).
template <class T>
void reserve_more(std::vector<T>& items, size_t extra) {
  size_t needed = items.size() + extra;
  if (needed > items.capacity()) items.reserve(grow_capacity(items.capacity(), needed, 16));
}

// Shared part of ByteBuffer and WideBuffer: a string that grows by the rule
// above with a minimum of 256 units.
template <class Char>
class BasicBuffer {
 public:
  using String = std::basic_string<Char>;
  using View = std::basic_string_view<Char>;

  const Char* data() const { return text_.data(); }
  Char* data() { return text_.data(); }
  size_t size() const { return text_.size(); }
  size_t capacity() const { return text_.capacity(); }
  bool empty() const { return text_.empty(); }
  void clear() { text_.clear(); }
  // Shortens (or zero-extends) the content; capacity stays.
  void resize(size_t n) {
    make_room(n > size() ? n - size() : 0);
    text_.resize(n);
  }

  View view() const { return text_; }
  const String& str() const { return text_; }
  String take() { return std::exchange(text_, String()); }

  // Ensures room for `extra` more units by the growth rule.
  void make_room(size_t extra) {
    size_t needed = text_.size() + extra;
    // The string's small inline capacity counts as none.
    if (needed <= text_.capacity() && text_.capacity() >= 256) return;
    size_t grown = grow_capacity(text_.capacity(), needed, 256);
    AllocationSizeHint hint(grown * sizeof(Char));
    text_.reserve(grown);
  }

 protected:
  void add(Char c) {
    make_room(1);
    text_.push_back(c);
  }
  void add(const Char* units, size_t n) {
    make_room(n);
    text_.append(units, n);
  }

  String text_;
};

// Growable bytes: protocol messages, files being built.
class ByteBuffer : public BasicBuffer<char> {
 public:
  void push(uint8_t byte) { add(char(byte)); }
  void append(const void* bytes, size_t length) { add(static_cast<const char*>(bytes), length); }
  void append(std::string_view bytes) { add(bytes.data(), bytes.size()); }
  // Text without its terminating NUL.
  void append_text(std::string_view text) { add(text.data(), text.size()); }
  void append_text(const char* text) { append_text(std::string_view(text ? text : "")); }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(data()); }
};

// Growable wide text.
class WideBuffer : public BasicBuffer<char16_t> {
 public:
  void push(char16_t c) { add(c); }
  void append(std::u16string_view text) { add(text.data(), text.size()); }
  // The content followed by a NUL that is not counted in size().
  const char16_t* terminate() {
    make_room(1);
    return text_.c_str();
  }
};

}  // namespace vx
