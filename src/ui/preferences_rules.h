#pragma once
// The Preferences dialog's rules as pure functions: what a field must hold
// to be stored, the texts of its refusals, the seeding-goal choices and the
// random port. The dialog (ui/preferences_dialog.h) calls them; tests check
// them without widgets.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx::ui {

inline constexpr std::u16string_view kBadTrackerIpText =
    u"Please enter a valid IP on the form xxx.xxx.xxx.xxx. Specify an empty string to use the default IP.";
inline constexpr std::u16string_view kBadPortText = u"Please enter a valid port number from 1-65535.";
inline constexpr std::u16string_view kBadIntegerText =
    u"The specified number is not a valid integer. Please enter a valid integer.";
inline constexpr std::u16string_view kBadRatioText = u"Please enter the ratio as a number of percent.";
inline constexpr std::u16string_view kRestartText = u"You have to restart Vellox for the changes to take effect.";

// Seconds of each entry of the seeding-time list, "(Ignore)" first.
inline constexpr std::array<int32_t, 17> kSeedTimeChoices = {
    0, 5400, 7200, 10800, 14400, 18000, 21600, 25200, 28800, 32400, 36000, 43200, 57600, 72000, 86400, 108000, 129600};
inline constexpr std::u16string_view kSeedTimeTexts =
    u"(Ignore)|<= 90 minutes|<= 2 hours|<= 3 hours|<= 4 hours|<= 5 hours|<= 6 hours|<= 7 hours|<= 8 hours|"
    u"<= 9 hours|<= 10 hours|<= 12 hours|<= 16 hours|<= 20 hours|<= 24 hours|<= 30 hours|<= 36 hours|";

// A whole text that is a signed decimal integer of 32 bits (an optional
// sign, then digits; surrounding blanks allowed); nothing otherwise.
std::optional<int32_t> parse_integer(std::u16string_view text);
// A non-negative decimal number (digits, at most one point), as a double.
std::optional<double> parse_decimal(std::u16string_view text);

// The refusal text for a field's contents, or nothing when it may be stored.
std::optional<std::u16string_view> check_tracker_ip(std::u16string_view text);
std::optional<std::u16string_view> check_port(std::u16string_view text);
// `empty_when_zero` fields also accept an empty text (stored as 0).
std::optional<std::u16string_view> check_integer(std::u16string_view text, bool empty_when_zero);

// The port the "Random port" button offers for a tick count.
uint16_t random_port(uint32_t tick);

// The seeding-time entry shown for a goal in seconds: the last entry whose
// value is at most `seconds` (0 when none is).
int seed_time_index(int32_t seconds);
// The goal of an entry (0 for one out of range).
int32_t seed_time_seconds(int index);

// "a|b|c|" to its parts.
std::vector<std::u16string_view> split_choices(std::u16string_view texts);

}  // namespace vx::ui
