#pragma once
// The program's own printf-style formatter, in an 8-bit and a wide twin.
//
// The format strings are the classic ones ("%.20U", "%.*m", "%Ld", "%:.1d",
// "%S", "%-5d", "%p", ...), but every argument is captured with its type, so
// a conversion can only read what the caller really passed. Output always
// goes into growable storage. A format string is always program text: never
// pass outside text as `fmt` (format it with "%s" instead).
//
// Conversions: d i u x X o b c s S U m p and %%. Flags - + # 0 : and space,
// width and precision (digits or "*"), length "l" (ignored) and "L" (64-bit).
// Without "L" an integer argument counts as 32 bits: signed conversions
// sign-extend its low 32 bits, unsigned ones zero-extend them. With "L" the
// full 64 bits of the one argument are used.
//
// Harmless results for programming slips: a missing argument or a string
// conversion given a non-string prints "<NULL>" for s/S and nothing for the
// others; an integer conversion given a string prints nothing; an unknown
// conversion letter prints nothing and consumes no argument.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace vx {

// One captured argument.
struct FormatArg {
  enum class Kind : std::uint8_t {
    signed_int,    // bits: the value, sign-extended to 64 bits
    unsigned_int,  // bits: the value, zero-extended
    pointer,       // bits: the address (data is null for std::nullptr_t)
    text8,         // data/length: 8-bit characters
    text16,        // data/length: UTF-16 units
    bytes,         // data/length: raw bytes for %U and %m
  };
  static constexpr std::size_t unbounded = static_cast<std::size_t>(-1);

  Kind kind = Kind::unsigned_int;
  std::uint64_t bits = 0;
  const void* data = nullptr;
  // Characters (or bytes) of text up to its end; unbounded means "up to the
  // first NUL".
  std::size_t length = unbounded;
  // How many units may be read at `data` at most; unbounded when the
  // argument is a bare pointer and the caller vouches for the count.
  std::size_t extent = unbounded;
};

namespace detail {

template <class>
inline constexpr bool unsupported_format_arg = false;

template <class C>
inline constexpr bool is_text8_unit = std::is_same_v<C, char> || std::is_same_v<C, char8_t>;
template <class C>
inline constexpr bool is_byte_unit = std::is_same_v<C, unsigned char> ||
                                     std::is_same_v<C, signed char> || std::is_same_v<C, std::byte>;
template <class C>
inline constexpr bool is_char_type = is_text8_unit<C> || std::is_same_v<C, char16_t> ||
                                     std::is_same_v<C, char32_t> || std::is_same_v<C, wchar_t>;

template <class T>
FormatArg make_format_arg(const T& v) {
  using D = std::remove_cv_t<T>;
  FormatArg a;
  if constexpr (std::is_array_v<D>) {
    using E = std::remove_cv_t<std::remove_extent_t<D>>;
    constexpr std::size_t n = std::extent_v<D>;
    a.data = v;
    a.extent = n;
    if constexpr (is_text8_unit<E> || std::is_same_v<E, char16_t>) {
      a.kind = is_text8_unit<E> ? FormatArg::Kind::text8 : FormatArg::Kind::text16;
      a.length = static_cast<std::size_t>(std::find(v, v + n, E{}) - v);
    } else if constexpr (is_byte_unit<E>) {
      a.kind = FormatArg::Kind::bytes;
      a.length = n;
    } else {
      static_assert(unsupported_format_arg<T>, "this array type cannot be formatted");
    }
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = FormatArg::Kind::pointer;
  } else if constexpr (std::is_pointer_v<D>) {
    using P = std::remove_cv_t<std::remove_pointer_t<D>>;
    a.data = v;
    if constexpr (is_text8_unit<P>) {
      a.kind = FormatArg::Kind::text8;
    } else if constexpr (std::is_same_v<P, char16_t>) {
      a.kind = FormatArg::Kind::text16;
    } else if constexpr (is_byte_unit<P>) {
      a.kind = FormatArg::Kind::bytes;
    } else if constexpr (std::is_function_v<P>) {
      static_assert(unsupported_format_arg<T>, "function pointers cannot be formatted");
    } else {
      a.kind = FormatArg::Kind::pointer;
      a.data = nullptr;
      a.bits = reinterpret_cast<std::uintptr_t>(v);
    }
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = FormatArg::Kind::unsigned_int;
    a.bits = v ? 1 : 0;
  } else if constexpr (is_char_type<D>) {
    a.kind = FormatArg::Kind::unsigned_int;
    a.bits = static_cast<std::make_unsigned_t<D>>(v);
  } else if constexpr (std::is_integral_v<D>) {
    if constexpr (std::is_signed_v<D>) {
      a.kind = FormatArg::Kind::signed_int;
      a.bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else {
      a.kind = FormatArg::Kind::unsigned_int;
      a.bits = static_cast<std::uint64_t>(v);
    }
  } else if constexpr (std::is_enum_v<D>) {
    return make_format_arg(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    const std::string_view s = v;
    a.kind = FormatArg::Kind::text8;
    a.data = s.data();
    a.length = a.extent = s.size();
  } else if constexpr (std::is_convertible_v<const D&, std::u16string_view>) {
    const std::u16string_view s = v;
    a.kind = FormatArg::Kind::text16;
    a.data = s.data();
    a.length = a.extent = s.size();
  } else if constexpr (std::is_convertible_v<const D&, std::span<const std::uint8_t>>) {
    const std::span<const std::uint8_t> s = v;
    a.kind = FormatArg::Kind::bytes;
    a.data = s.data();
    a.length = a.extent = s.size();
  } else if constexpr (std::is_convertible_v<const D&, std::span<const std::byte>>) {
    const std::span<const std::byte> s = v;
    a.kind = FormatArg::Kind::bytes;
    a.data = s.data();
    a.length = a.extent = s.size();
  } else {
    static_assert(unsupported_format_arg<T>, "this type cannot be formatted");
  }
  // A default-constructed view has no data; it is empty, not null.
  if ((a.kind == FormatArg::Kind::text8 || a.kind == FormatArg::Kind::text16 ||
       a.kind == FormatArg::Kind::bytes) &&
      a.data == nullptr && a.length != FormatArg::unbounded) {
    static constexpr std::uint64_t empty = 0;
    a.data = &empty;
  }
  return a;
}

void format_append(std::string& out, std::string_view fmt, std::span<const FormatArg> args);
void format_append(std::u16string& out, std::u16string_view fmt, std::span<const FormatArg> args);

}  // namespace detail

template <class... A>
void append_format(std::string& out, std::string_view fmt, const A&... args) {
  const std::array<FormatArg, sizeof...(A)> list{detail::make_format_arg(args)...};
  detail::format_append(out, fmt, list);
}

template <class... A>
void wappend_format(std::u16string& out, std::u16string_view fmt, const A&... args) {
  const std::array<FormatArg, sizeof...(A)> list{detail::make_format_arg(args)...};
  detail::format_append(out, fmt, list);
}

template <class... A>
std::string format(std::string_view fmt, const A&... args) {
  std::string out;
  append_format(out, fmt, args...);
  return out;
}

template <class... A>
std::u16string wformat(std::u16string_view fmt, const A&... args) {
  std::u16string out;
  wappend_format(out, fmt, args...);
  return out;
}

}  // namespace vx
