#pragma once
// One torrent's entry of resume.dat: what it has, its statistics, limits,
// goals, label, trackers, half-finished pieces and known peers, built from a
// torrent and applied back to a freshly loaded one.
//
// Threading: both directions touch torrent state and run under the engine
// lock of the torrent's engine; they take no lock themselves. The value
// checks are pure functions.
#include <cstdint>
#include <string>

#include "base/bencode.h"

namespace vx {

class Torrent;

// Peers seen longer ago than this and not connected are not written.
inline constexpr int64_t kResumePeerMaxAge = 2400;
// A file this old (or older) gives back its peers marked stale...
inline constexpr int64_t kResumeStaleAge = 3600;
// ...and every restored peer is made to look this much older.
inline constexpr int64_t kResumePeerAgeing = 1800;

// Bounds the reader applies to text values.
inline constexpr size_t kResumeMaxLabel = 1024;
inline constexpr size_t kResumeMaxUrl = 2048;
inline constexpr size_t kResumeMaxTrackers = 512;
inline constexpr size_t kResumeMaxPath = 4096;
inline constexpr size_t kResumeMaxErrorText = 1024;

struct ResumeDefaults {
  uint32_t seed_time = 0;   // the global seeding-time goal, seconds
  uint32_t seed_ratio = 0;  // the global ratio goal, thousandths
};

// The dictionary of `t` at time `now`. "valid" is 1 only for a checked
// torrent written at exit or untouched since it was checked or loaded.
BencValue build_resume_entry(const Torrent& t, bool at_exit, int64_t now);

// Empty when every value of `entry` that has its proper type lies in its
// range for `t` (right after load_metainfo); otherwise the key of the
// first value that does not.
std::string first_bad_resume_value(const Torrent& t, const BencValue& entry);

struct ResumeApplied {
  bool restored = false;  // the entry's state was taken
  // The entry held a value out of range: nothing but the save location
  // was taken and the torrent must be checked before it runs.
  bool refused = false;
  std::string bad_key;  // with refused
  int started = 0;      // 1 force-start, 2 start, else stay stopped
};

// Restores `t` (loaded, not yet listed) from `entry` in the documented
// order, up to but not including "started", which the caller applies after
// listing. A piece marked had whose file is missing or too short is had no
// more and makes the torrent unchecked, so a check runs before anything is
// trusted. An "error" text puts the torrent back in the error state.
ResumeApplied apply_resume(Torrent& t, const BencValue& entry, const ResumeDefaults& defaults, int64_t now);

}  // namespace vx
