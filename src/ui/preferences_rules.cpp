/*
 * Implements the Preferences field rules without widgets: number parsing, refusal checks that
 * return a message text or nothing, the random port, seeding-time conversion and the splitting of
 * bar-separated choices. The check functions build on parse_integer, and both parsers first trim
 * spaces and tabs.
 */
#include "ui/preferences_rules.h"

#include <limits>

#include "engine/apply_settings.h"

namespace vx::ui {

namespace {

std::u16string_view trim_blanks(std::u16string_view t) {
  while (!t.empty() && (t.front() == u' ' || t.front() == u'\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == u' ' || t.back() == u'\t')) t.remove_suffix(1);
  return t;
}

}  // namespace

std::optional<int32_t> parse_integer(std::u16string_view text) {
  std::u16string_view t = trim_blanks(text);
  bool negative = false;
  if (!t.empty() && (t.front() == u'-' || t.front() == u'+')) {
    negative = t.front() == u'-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  int64_t value = 0;
  for (char16_t c : t) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c - u'0');
    // Stopping once past 2147483648 keeps the 64-bit sum from overflowing yet still admits
    // -2147483648; the range check after the sign then refuses +2147483648.
    if (value > int64_t(std::numeric_limits<int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min())
    return std::nullopt;
  return int32_t(value);
}

std::optional<double> parse_decimal(std::u16string_view text) {
  std::u16string_view t = trim_blanks(text);
  if (t.empty() || t.size() > 15) return std::nullopt;
  double value = 0, scale = 0;
  bool digit = false;
  for (char16_t c : t) {
    // scale stays 0 until the first point; a second point fails the digit test. For 12.5 the value
    // is 12, then 0.5 is added at scale 0.1.
    if (c == u'.' && scale == 0) {
      scale = 1;
      continue;
    }
    if (c < u'0' || c > u'9') return std::nullopt;
    digit = true;
    if (scale == 0) {
      value = value * 10 + (c - u'0');
    } else {
      scale /= 10;
      value += (c - u'0') * scale;
    }
  }
  if (!digit) return std::nullopt;
  return value;
}

std::optional<std::u16string_view> check_tracker_ip(std::u16string_view text) {
  // An empty field is accepted, as the refusal text promises.
  if (text.empty()) return std::nullopt;
  // 255.255.255.255 is the parser's failure value where this rule began;
  // it stays refused so the stored files mean the same.
  const std::optional<uint32_t> ip = parse_ipv4(text);
  if (!ip || *ip == 0xFFFFFFFFu) return kBadTrackerIpText;
  return std::nullopt;
}

std::optional<std::u16string_view> check_port(std::u16string_view text) {
  const std::optional<int32_t> v = parse_integer(text);
  if (!v || *v < 1 || *v > 65535) return kBadPortText;
  return std::nullopt;
}

std::optional<std::u16string_view> check_integer(std::u16string_view text, bool empty_when_zero) {
  if (empty_when_zero && trim_blanks(text).empty()) return std::nullopt;
  if (!parse_integer(text)) return kBadIntegerText;
  return std::nullopt;
}

// The product wraps modulo 2^32, and the result always lies in 3000 to 9999.
uint16_t random_port(uint32_t tick) { return uint16_t(uint32_t(tick * 0xDEADBEEFu) % 7000u + 3000u); }

// Relies on kSeedTimeChoices being ascending: 10000 seconds gives entry 2 (7200), and anything
// below 5400, negatives included, gives entry 0.
int seed_time_index(int32_t seconds) {
  int index = 0;
  for (size_t i = 0; i < kSeedTimeChoices.size(); ++i)
    if (kSeedTimeChoices[i] <= seconds) index = int(i);
  return index;
}

int32_t seed_time_seconds(int index) {
  if (index < 0 || size_t(index) >= kSeedTimeChoices.size()) return 0;
  return kSeedTimeChoices[size_t(index)];
}

std::vector<std::u16string_view> split_choices(std::u16string_view texts) {
  std::vector<std::u16string_view> parts;
  // A trailing bar adds no empty part: a|b| and a|b both give two parts, a||b gives three, and an
  // empty text gives none.
  while (!texts.empty()) {
    const size_t bar = texts.find(u'|');
    parts.push_back(texts.substr(0, bar));
    if (bar == std::u16string_view::npos) break;
    texts.remove_prefix(bar + 1);
  }
  return parts;
}

}  // namespace vx::ui
