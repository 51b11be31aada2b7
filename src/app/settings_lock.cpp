/*
 * Decides at start-up whether this process runs, hands its torrents to a running instance, or ends
 * with a message. An unusable channel is refused at once; otherwise each round tries the hand-off,
 * then the folder lock, sleeping kRetryPause between rounds until the wait runs out.
 */
#include "app/settings_lock.h"

#include <thread>

#include "platform/error_codes.h"
#include "platform/utf.h"

namespace vx {
namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(100);

std::string narrow(std::u16string_view text) { return os::utf16_to_utf8(text); }

std::string channel_refusal(const SettingsFolder& folder, const InstanceChannel& channel) {
  std::string where = narrow(folder.path) + "run";
  if (channel.error == err::access_denied)
    return "refusing to use " + where +
           ": it belongs to another user or others may write to it (it must be a private folder of yours)";
  return "cannot use " + where + " for other starts to find this one (error " + std::to_string(channel.error) + ")";
}

}  // namespace

SettingsClaim claim_settings_folder(const SettingsFolder& folder, const InstanceChannel& channel,
                                    const std::function<bool()>& hand_off, std::chrono::milliseconds wait) {
  SettingsClaim claim;
  if (channel.error != err::ok) {
    claim.message = channel_refusal(folder, channel);
    return claim;
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The hand-off is tried before the lock in every round, so a start that finds a listening
    // instance never takes the lock.
    if (hand_off && hand_off()) {
      claim.result = SettingsClaim::Result::handed_off;
      return claim;
    }
    const int locked = claim.lock.try_lock(folder.path);
    if (locked == err::ok) {
      claim.result = SettingsClaim::Result::run;
      return claim;
    }
    // Any error other than would_block means the lock cannot be had at all, so waiting would not
    // help.
    if (locked != err::would_block) {
      claim.message = "cannot lock the settings folder " + narrow(folder.path) + " (error " +
                      std::to_string(locked) + ")";
      return claim;
    }
    // Another start holds it and does not listen yet (it may be starting
    // at this very moment): ask again shortly.
    if (std::chrono::steady_clock::now() + kRetryPause >= deadline) break;
    std::this_thread::sleep_for(kRetryPause);
  }
  // Reached only when the wait ran out with the lock still held elsewhere: with the 20000 ms
  // default and 100 ms pauses, after about 200 rounds.
  claim.message = "another Vellox is running with the settings folder " + narrow(folder.path) +
                  " and did not take this start's torrents; try again, or use --settings with another folder";
  return claim;
}

}  // namespace vx
