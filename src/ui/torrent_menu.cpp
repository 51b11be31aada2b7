/*
 * Turns a selection into the context menu's state. torrent_menu_mask greys, enables and checks the
 * command items from the rows' state bits and priorities. build_label_menu lists the saved labels,
 * then the other labels in use, each group sorted by case-folded text.
 */
#include "ui/torrent_menu.h"

#include <algorithm>

#include "base/strings.h"

namespace vx::ui {

uint32_t torrent_menu_mask(std::span<const TorrentRow* const> selected) {
  // Bits 0 to 4 start set, so an empty selection greys every command; any selected row that allows
  // a command clears its bit.
  uint32_t m = 0x1F;
  const auto clear = [&m](std::initializer_list<int> bits) {
    for (int b : bits) m &= ~(1u << b);
  };
  for (const TorrentRow* r : selected) {
    // Started, checking or queued rows enable Stop and Pause. Paused ones also enable Start and
    // Force start, queued ones Force start, and others Start.
    if (r->state & (kRowStarted | kRowChecking | kRowQueued)) {
      clear({0, 3});
      if (r->state & kRowPaused)
        clear({0, 2, 3, 4});
      else if (r->state & kRowQueued)
        clear({3, 4});
      else
        clear({2, 3});
    } else {
      // Only rows that are none of these enable Recheck.
      clear({1, 2, 4});
    }
  }
  if (selected.size() > 1) m |= kMaskGreyProperties;
  if (!selected.empty()) {
    const int p = selected.front()->bandwidth_priority;
    bool same = true;
    for (const TorrentRow* r : selected) same = same && r->bandwidth_priority == p;
    // When all rows are at priority 1, bit 7 is set; mixed priorities check nothing.
    if (same && p >= 0 && p <= 2) m |= kMaskCheckLow << p;
  }
  return m;
}

LabelMenu build_label_menu(std::u16string_view persistent_labels, std::span<const TorrentRow> all,
                           std::span<const TorrentRow* const> selected) {
  LabelMenu menu;
  const auto by_folded = [](const std::u16string& a, const std::u16string& b) {
    return fold_case(a) < fold_case(b);
  };
  std::vector<std::u16string> persistent;
  std::optional<std::u16string_view> cursor = persistent_labels;
  while (std::optional<std::u16string_view> part = wnext_token(cursor, u'|')) {
    // Empty tokens and exact repeats are dropped; labels that differ only in case both stay, in
    // input order after the stable sort.
    if (part->empty()) continue;
    std::u16string p(*part);
    if (std::find(persistent.begin(), persistent.end(), p) == persistent.end()) persistent.push_back(p);
  }
  std::stable_sort(persistent.begin(), persistent.end(), by_folded);
  std::vector<std::u16string> others;
  for (const TorrentRow& r : all)
    if (!r.label.empty() && std::find(persistent.begin(), persistent.end(), r.label) == persistent.end() &&
        std::find(others.begin(), others.end(), r.label) == others.end())
      others.push_back(r.label);
  std::stable_sort(others.begin(), others.end(), by_folded);

  bool agree = true;
  // Unlabelled rows are skipped, so one labelled row among unlabelled ones still checks its label;
  // two different labels clear it.
  for (const TorrentRow* r : selected) {
    if (r->label.empty()) continue;
    if (!menu.shared)
      menu.shared = r->label;
    else if (*menu.shared != r->label)
      agree = false;
  }
  if (!agree) menu.shared.reset();

  const auto add_label = [&](const std::u16string& l) {
    menu.items.push_back({false, l, kCmdFirstLabel + int(menu.labels.size()), menu.shared && *menu.shared == l});
    menu.labels.push_back(l);
  };
  for (const auto& l : persistent) add_label(l);
  if (!persistent.empty()) menu.items.push_back({true, u"", 0, false});
  for (const auto& l : others) add_label(l);
  if (!others.empty()) menu.items.push_back({true, u"", 0, false});
  menu.items.push_back({false, u"New label...", kCmdNewLabel, false});
  return menu;
}

}  // namespace vx::ui
