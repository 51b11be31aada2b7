/*
 * Converts tier lists to editable text and back. tracker_text writes the tiers out. match_tiers
 * splits edited text into runs of non-blank lines with runs_of, then pairs each existing tier with
 * at most one unclaimed run.
 */
#include "ui/tracker_text.h"

#include <algorithm>

namespace vx::ui {

namespace {

std::u16string_view trim(std::u16string_view t) {
  while (!t.empty() && (t.front() == u' ' || t.front() == u'\t' || t.front() == u'\r')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == u' ' || t.back() == u'\t' || t.back() == u'\r')) t.remove_suffix(1);
  return t;
}

// Runs of consecutive non-empty lines.
std::vector<std::vector<std::u16string>> runs_of(std::u16string_view text) {
  std::vector<std::vector<std::u16string>> runs;
  bool open = false;
  while (true) {
    const size_t nl = text.find(u'\n');
    const std::u16string_view line = trim(text.substr(0, nl));
    if (line.empty()) {
      open = false;
    } else {
      if (!open) runs.emplace_back();
      open = true;
      runs.back().emplace_back(line);
    }
    if (nl == std::u16string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return runs;
}

}  // namespace

std::u16string tracker_text(const TierUrls& tiers) {
  std::u16string out;
  for (size_t i = 0; i < tiers.size(); ++i) {
    if (i) out += u"\r\n";
    for (const auto& url : tiers[i]) out += url + u"\r\n";
  }
  return out;
}

std::vector<TierPlan> match_tiers(const TierUrls& existing, std::u16string_view text) {
  const auto runs = runs_of(text);
  std::vector<int> owner(runs.size(), -1);
  // Counts down from size so the last tier chooses first; k-- > 0 also stops cleanly at zero
  // without wrapping.
  for (size_t k = existing.size(); k-- > 0;) {
    int best = -1;
    size_t best_shared = 0;
    for (size_t r = 0; r < runs.size(); ++r) {
      if (owner[r] >= 0) continue;
      size_t shared = 0;
      for (const auto& url : runs[r])
        if (std::find(existing[k].begin(), existing[k].end(), url) != existing[k].end()) ++shared;
      // The strict comparison means a tier sharing no URL takes no run and drops out of the plan,
      // and equal counts go to the earlier run.
      if (shared > best_shared) {
        best_shared = shared;
        best = int(r);
      }
    }
    if (best >= 0) owner[size_t(best)] = int(k);
  }
  std::vector<TierPlan> plan;
  for (size_t r = 0; r < runs.size(); ++r) plan.push_back({owner[r], runs[r]});
  return plan;
}

}  // namespace vx::ui
