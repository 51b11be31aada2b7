#pragma once
// A torrent's tracker tiers as the text the Properties dialog edits (one
// URL a line, an empty line between tiers) and back. Editing keeps the
// tier records that still match: each existing tier, from the last to the
// first, takes the run of lines sharing the most URLs with it, so a tier
// that gained or lost a URL, or moved, keeps its announce state; the runs
// left over become new tiers.
#include <string>
#include <string_view>
#include <vector>

namespace vx::ui {

using TierUrls = std::vector<std::vector<std::u16string>>;

// Each URL followed by CR LF; tiers set apart by one more CR LF.
std::u16string tracker_text(const TierUrls& tiers);

struct TierPlan {
  int source = -1;  // index of the existing tier kept, -1 for a new one
  std::vector<std::u16string> urls;
};

// The tiers after an edit, in the order of the text.
std::vector<TierPlan> match_tiers(const TierUrls& existing, std::u16string_view text);

}  // namespace vx::ui
