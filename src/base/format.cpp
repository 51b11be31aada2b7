/*
 * The formatter's single parser, shared by the 8-bit and wide entry points through the template
 * run. It copies literal text, parses each conversion's flags, width, precision and length into a
 * Conversion, takes the next captured argument and hands it to the put_ function chosen by the
 * conversion letter. Arguments are consumed strictly left to right, and a "*" width or precision
 * takes its argument before the value does. Each put_ function checks the argument's kind before
 * reading it. Widths and integer digit counts are capped at kMaxPadding.
 */
#include "base/format.h"

#include <cstring>

namespace vx::detail {
namespace {

// Padding comes only from program format strings and "*" arguments; this cap
// keeps a wild "*" value from asking for gigabytes of spaces.
constexpr std::size_t kMaxPadding = 1 << 16;

// The parsed modifiers of one conversion: fixed is the ':' flag and wide64 the 'L' length.
// precision counts only when has_precision is set.
struct Conversion {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  bool zero = false;
  bool fixed = false;
  bool wide64 = false;
  std::size_t width = 0;
  bool has_precision = false;
  std::size_t precision = 0;
};

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

// The 32-bit value of a "*" argument; anything that is not an integer counts
// as 0.
std::int32_t star_value(const FormatArg* a) {
  if (a == nullptr ||
      (a->kind != FormatArg::Kind::signed_int && a->kind != FormatArg::Kind::unsigned_int)) {
    return 0;
  }
  // Only the low 32 bits count, read as signed: an unsigned 0xFFFFFFFF becomes -1, which run turns
  // into a left-justified width of 1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a->bits));
}

std::size_t clamp_padding(std::uint64_t v) {
  return v > kMaxPadding ? kMaxPadding : static_cast<std::size_t>(v);
}

template <class C>
struct Writer {
  std::basic_string<C>& out;

  // The byte goes through unsigned char first, so 0x80..0xFF widens to the same value in a wide
  // string instead of being sign-extended.
  void put(char c) { out.push_back(static_cast<C>(static_cast<unsigned char>(c))); }
  void fill(char c, std::size_t n) { out.append(n, static_cast<C>(c)); }
  void put_ascii(std::string_view s) {
    for (char c : s) put(c);
  }
};

// The integer of an argument, or false when it has none.
bool integer_bits(const FormatArg* a, std::uint64_t& bits) {
  if (a == nullptr) return false;
  switch (a->kind) {
    case FormatArg::Kind::signed_int:
    case FormatArg::Kind::unsigned_int:
    // A pointer argument also carries integer bits, so %x of a pointer prints its address.
    case FormatArg::Kind::pointer: bits = a->bits; return true;
    default: return false;
  }
}

template <class C>
void put_integer(Writer<C>& w, const Conversion& s, const FormatArg* a, unsigned base, bool is_signed,
                 bool upper) {
  std::uint64_t bits = 0;
  if (!integer_bits(a, bits)) return;

  bool negative = false;
  std::uint64_t magnitude = 0;
  if (is_signed) {
    const std::int64_t v = s.wide64 ? static_cast<std::int64_t>(bits)
                                    : static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
    negative = v < 0;
    // Negating in unsigned arithmetic keeps the most negative value exact: INT64_MIN gives a
    // magnitude of 2^63.
    magnitude = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  } else {
    magnitude = s.wide64 ? bits : (bits & 0xFFFFFFFFu);
  }

  // Digits, least significant first.
  char digits[64];
  std::size_t count = 0;
  const char* table = upper ? kUpperDigits : kLowerDigits;
  // The do-while always emits at least one digit, so 0 prints "0". The 64 slots fit the longest
  // case, a 64-bit value in base 2.
  do {
    digits[count++] = table[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);

  std::string_view sign;
  if (negative) {
    sign = "-";
  } else if (is_signed && s.plus) {
    sign = "+";
  } else if (is_signed && s.space) {
    sign = " ";
  }
  const std::string_view prefix = (s.alt && base == 16) ? (upper ? "0X" : "0x") : "";

  // Fixed point: exactly `precision` digits after the point and at least one
  // before it; otherwise the precision is a minimum digit count.
  const bool fixed = s.fixed && s.has_precision;
  std::size_t leading_zeros = 0;
  std::size_t body = 0;
  if (fixed) {
    const std::size_t fraction = std::min<std::size_t>(s.precision, kMaxPadding);
    // For 5 with "%:.2d": count 1 and fraction 2 give two leading zeros, and body 4 counts the
    // point, so the output is 0.05.
    if (count < fraction + 1) leading_zeros = fraction + 1 - count;
    body = leading_zeros + count + (fraction > 0 ? 1 : 0);
  } else {
    const std::size_t minimum = std::min<std::size_t>(s.precision, kMaxPadding);
    if (count < minimum) leading_zeros = minimum - count;
    body = leading_zeros + count;
  }
  const std::size_t total = sign.size() + prefix.size() + body;
  // With the "0" flag, padding goes after the sign and prefix: -5 with "%05d" has total 2, pad 3,
  // and prints -0005. A '-' flag overrides "0" and pads with spaces on the right.
  const std::size_t pad = s.width > total ? s.width - total : 0;
  const bool zero_pad = s.zero && !s.left;

  if (!s.left && !zero_pad) w.fill(' ', pad);
  w.put_ascii(sign);
  w.put_ascii(prefix);
  if (zero_pad) w.fill('0', pad);
  if (fixed) {
    const std::size_t fraction = std::min<std::size_t>(s.precision, kMaxPadding);
    const std::size_t all = leading_zeros + count;  // digits including zeros
    for (std::size_t i = 0; i < all; ++i) {
      // The point goes before the last `fraction` digits; with all = 3 and fraction = 2, it is
      // written before i = 1.
      if (fraction > 0 && i == all - fraction) w.put('.');
      w.put(i < leading_zeros ? '0' : digits[count - 1 - (i - leading_zeros)]);
    }
  } else {
    w.fill('0', leading_zeros);
    for (std::size_t i = count; i > 0; --i) w.put(digits[i - 1]);
  }
  if (s.left) w.fill(' ', pad);
}

template <class C>
void put_pointer(Writer<C>& w, Conversion s, const FormatArg* a) {
  std::uint64_t bits = 0;
  if (a == nullptr) return;
  if (a->kind == FormatArg::Kind::text8 || a->kind == FormatArg::Kind::text16 ||
      a->kind == FormatArg::Kind::bytes) {
    // Text and byte arguments print the address of their data.
    bits = reinterpret_cast<std::uintptr_t>(a->data);
  } else if (!integer_bits(a, bits)) {
    return;
  } else if (a->kind != FormatArg::Kind::pointer && !s.wide64) {
    // Without 'L', an integer given to %p is cut to 32 bits like any integer conversion, while a
    // real pointer keeps all 64.
    bits &= 0xFFFFFFFFu;
  }
  // Addresses print whole; "0x" always, eight digits at least without a width.
  FormatArg value;
  value.kind = FormatArg::Kind::unsigned_int;
  value.bits = bits;
  s.wide64 = true;
  s.alt = true;
  s.fixed = false;
  // Without a width, at least eight hex digits are printed, so null prints 0x00000000. With a
  // width, only a precision given in the format sets a digit minimum.
  if (s.width == 0) {
    s.precision = std::max<std::size_t>(s.has_precision ? s.precision : 0, 8);
    s.has_precision = true;
  }
  put_integer(w, s, &value, 16, false, false);
}

template <class C>
void put_char(Writer<C>& w, const Conversion& s, const FormatArg* a) {
  std::uint64_t bits = 0;
  if (!integer_bits(a, bits)) return;
  const std::size_t pad = s.width > 1 ? s.width - 1 : 0;
  if (!s.left) w.fill(' ', pad);
  // Only the low byte is written, so even in wide output %c yields no unit above 0xFF.
  w.out.push_back(static_cast<C>(static_cast<unsigned char>(bits & 0xFF)));
  if (s.left) w.fill(' ', pad);
}

// Length of text at `data` of unit type U: bounded by the known length, by
// `limit`, and otherwise by the first NUL.
template <class U>
std::size_t text_length(const U* data, std::size_t known, std::size_t limit) {
  if (known != FormatArg::unbounded) return std::min(known, limit);
  std::size_t n = 0;
  while (n < limit && data[n] != U{}) ++n;
  return n;
}

template <class C>
void put_text(Writer<C>& w, const Conversion& s, const FormatArg* a) {
  // A null or non-text argument prints this literal, cut by the precision like any text: "%.3s" of
  // a null pointer gives "<NU".
  static constexpr char kNull[] = "<NULL>";
  const std::size_t limit = s.has_precision ? s.precision : FormatArg::unbounded;

  const bool is8 = a != nullptr && a->kind == FormatArg::Kind::text8 && a->data != nullptr;
  const bool is16 = a != nullptr && a->kind == FormatArg::Kind::text16 && a->data != nullptr;
  const char* p8 = kNull;
  const char16_t* p16 = nullptr;
  std::size_t n = 0;
  if (is16) {
    p16 = static_cast<const char16_t*>(a->data);
    n = text_length(p16, a->length, limit);
  } else {
    std::size_t known = sizeof(kNull) - 1;
    if (is8) {
      p8 = static_cast<const char*>(a->data);
      known = a->length;
    }
    n = text_length(p8, known, limit);
  }

  const std::size_t pad = s.width > n ? s.width - n : 0;
  if (!s.left) w.fill(' ', pad);
  if (is16) {
    // Wide into 8-bit keeps the low 8 bits of each unit.
    for (std::size_t i = 0; i < n; ++i)
      w.out.push_back(static_cast<C>(sizeof(C) == 1 ? (p16[i] & 0xFF) : p16[i]));
  } else {
    // 8-bit into wide widens each byte as Latin-1.
    for (std::size_t i = 0; i < n; ++i)
      w.out.push_back(static_cast<C>(static_cast<unsigned char>(p8[i])));
  }
  if (s.left) w.fill(' ', pad);
}

// Bytes of a %U / %m argument with the count a conversion may read, or false
// when the argument holds no bytes.
bool byte_source(const FormatArg* a, const unsigned char*& p, std::size_t& extent,
                 std::size_t& length) {
  if (a == nullptr || a->data == nullptr ||
      (a->kind != FormatArg::Kind::bytes && a->kind != FormatArg::Kind::text8)) {
    return false;
  }
  p = static_cast<const unsigned char*>(a->data);
  extent = a->extent;
  length = a->length;
  return true;
}

void put_url_encoded(std::string& out, const Conversion& s, const FormatArg* a) {
  const unsigned char* p = nullptr;
  std::size_t extent = 0;
  std::size_t length = 0;
  if (!byte_source(a, p, extent, length)) return;
  std::size_t n = 0;
  if (s.has_precision) {
    // With a precision, the count is bounded by extent. Without one, length decides, or a strlen
    // scan when the length is unbounded.
    n = std::min(s.precision, extent);
  } else {
    n = length != FormatArg::unbounded ? length : std::strlen(reinterpret_cast<const char*>(p));
  }
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char b = p[i];
    // Only ASCII letters and digits pass through. Every other byte becomes %xx in lowercase hex,
    // so a space gives %20.
    if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back('%');
      out.push_back(kLowerDigits[b >> 4]);
      out.push_back(kLowerDigits[b & 15]);
    }
  }
}

void put_raw(std::string& out, const Conversion& s, const FormatArg* a) {
  const unsigned char* p = nullptr;
  std::size_t extent = 0;
  std::size_t length = 0;
  // %m writes nothing without a precision. Otherwise it writes the precision's count of bytes,
  // bounded by extent.
  if (!s.has_precision || !byte_source(a, p, extent, length)) return;
  out.append(reinterpret_cast<const char*>(p), std::min(s.precision, extent));
}

template <class C>
void run(std::basic_string<C>& out, std::basic_string_view<C> fmt,
         std::span<const FormatArg> args) {
  constexpr bool kWide = sizeof(C) != 1;
  Writer<C> w{out};
  std::size_t next_arg = 0;
  // Hands out arguments in order and returns null once they run out, which each put_ function
  // treats as a missing argument.
  auto take = [&]() -> const FormatArg* {
    return next_arg < args.size() ? &args[next_arg++] : nullptr;
  };

  const std::size_t n = fmt.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t percent = fmt.find(C('%'), i);
    if (percent == std::basic_string_view<C>::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, percent - i));
    i = percent + 1;

    Conversion s;
    // Flags may come in any order and may repeat. The first other character clears `more`, and
    // continue skips the ++i, so that character is parsed again as the width.
    for (bool more = true; more && i < n;) {
      switch (fmt[i]) {
        case C('-'): s.left = true; break;
        case C('+'): s.plus = true; break;
        case C('#'): s.alt = true; break;
        case C('0'): s.zero = true; break;
        case C(':'): s.fixed = true; break;
        case C(' '): s.space = true; break;
        default: more = false; continue;
      }
      ++i;
    }

    if (i < n && fmt[i] == C('*')) {
      ++i;
      const std::int64_t v = star_value(take());
      // A negative "*" width left-justifies with its absolute value: -5 gives width 5 and the '-'
      // flag.
      if (v < 0) s.left = true;
      s.width = clamp_padding(static_cast<std::uint64_t>(v < 0 ? -v : v));
    } else {
      std::uint64_t v = 0;
      while (i < n && fmt[i] >= C('0') && fmt[i] <= C('9')) {
        // Digits saturate at kMaxPadding, so a huge literal width cannot overflow v.
        v = std::min<std::uint64_t>(v * 10 + (fmt[i] - C('0')), kMaxPadding);
        ++i;
      }
      s.width = static_cast<std::size_t>(v);
    }

    if (i < n && fmt[i] == C('.')) {
      if (i + 1 < n && fmt[i + 1] == C('*')) {
        i += 2;
        const std::int32_t v = star_value(take());
        s.has_precision = true;
        // A negative "*" precision counts as zero rather than absent, so "%.*s" with -1 prints no
        // text.
        s.precision = v < 1 ? 0 : static_cast<std::size_t>(v);
      } else if (i + 1 < n && fmt[i + 1] >= C('0') && fmt[i + 1] <= C('9')) {
        ++i;
        std::uint64_t v = 0;
        while (i < n && fmt[i] >= C('0') && fmt[i] <= C('9')) {
          v = std::min<std::uint64_t>(v * 10 + (fmt[i] - C('0')), 0x7FFFFFFF);
          ++i;
        }
        s.has_precision = true;
        s.precision = static_cast<std::size_t>(v);
      } else {
        ++i;  // a lone "." means no precision
      }
    }

    // 'l' is accepted and ignored, and any 'L' in the run selects 64 bits, so "%lLd" reads like
    // "%Ld".
    while (i < n && (fmt[i] == C('l') || fmt[i] == C('L'))) {
      if (fmt[i] == C('L')) s.wide64 = true;
      ++i;
    }
    // A format that ends after '%' and its modifiers prints nothing for that conversion. Arguments
    // already taken by "*" stay consumed.
    if (i >= n) break;

    const C conversion = fmt[i++];
    switch (conversion) {
      case C('%'): w.put('%'); break;
      case C('d'):
      case C('i'): put_integer(w, s, take(), 10, true, false); break;
      case C('u'): put_integer(w, s, take(), 10, false, false); break;
      case C('x'): put_integer(w, s, take(), 16, false, false); break;
      case C('X'): put_integer(w, s, take(), 16, false, true); break;
      case C('o'): put_integer(w, s, take(), 8, false, false); break;
      case C('b'): put_integer(w, s, take(), 2, false, false); break;
      case C('c'): put_char(w, s, take()); break;
      case C('s'):
      case C('S'): put_text(w, s, take()); break;
      case C('p'): put_pointer(w, s, take()); break;
      case C('U'):
        // %U and %m work only in 8-bit output. In wide output they print nothing and consume no
        // argument, like an unknown letter.
        if constexpr (!kWide) put_url_encoded(out, s, take());
        break;
      case C('m'):
        if constexpr (!kWide) put_raw(out, s, take());
        break;
      default: break;  // unknown: nothing, and the argument stays for the next one
    }
  }
}

}  // namespace

void format_append(std::string& out, std::string_view fmt, std::span<const FormatArg> args) {
  run<char>(out, fmt, args);
}

void format_append(std::u16string& out, std::u16string_view fmt, std::span<const FormatArg> args) {
  run<char16_t>(out, fmt, args);
}

}  // namespace vx::detail
