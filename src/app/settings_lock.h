#pragma once
// One running instance per settings folder. Before anything is loaded a
// start either holds the folder's lock (and is the instance), hands its
// torrents to the instance that holds it, or ends with a message. Two starts
// at the same moment meet at the lock: the one that loses waits, bounded,
// until the winner listens for hand-offs, so both starts' torrents end up
// listed by one engine and no second engine writes the same resume.dat.
//
// Threading: called once on the main thread at start-up.
#include <chrono>
#include <functional>
#include <string>

#include "app/single_instance.h"
#include "platform/folder_lock.h"

namespace vx {

struct SettingsClaim {
  enum class Result {
    run,         // the lock is held: this process is the instance
    handed_off,  // the running instance took this start's torrents
    refused,     // `message` says why; the process ends with status 1
  };
  Result result = Result::refused;
  os::FolderLock lock;  // held with Result::run, for the process's lifetime
  std::string message;  // with Result::refused, one line without "vellox: "
};

// How long a start waits for the holder of the lock to answer.
inline constexpr std::chrono::milliseconds kClaimWait{20000};

// `hand_off` hands this start's torrents to the instance at `channel`
// (true when accepted); an empty one (a restart that must not hand over)
// only waits for the lock. A channel that cannot be used (its folder
// belongs to someone else or others may write to it) is refused: such a
// folder could carry someone else's socket.
SettingsClaim claim_settings_folder(const SettingsFolder& folder, const InstanceChannel& channel,
                                    const std::function<bool()>& hand_off,
                                    std::chrono::milliseconds wait = kClaimWait);

}  // namespace vx
