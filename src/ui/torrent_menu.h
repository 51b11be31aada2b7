#pragma once
// The torrent list's context menu as data: the command numbers, the mask
// that greys and checks its items for a selection, and the label submenu's
// entries. Plain values; any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ui/torrent_row.h"

namespace vx::ui {

// Commands of the torrent list (also reached from the toolbar and keys).
enum TorrentCommand : int {
  kCmdStop = 20,
  kCmdRecheck = 21,
  kCmdStart = 22,
  kCmdRemove = 23,
  kCmdRemoveTorrent = 24,
  kCmdRemoveData = 25,
  kCmdRemoveAll = 26,
  kCmdMoveUp = 27,
  kCmdMoveDown = 28,
  kCmdPriorityLow = 29,
  kCmdPriorityNormal = 30,
  kCmdPriorityHigh = 31,
  kCmdProperties = 32,
  kCmdForceStart = 33,
  kCmdPause = 34,
  kCmdUpdateTracker = 35,
  kCmdOpenFolder = 36,
  kCmdSetLocation = 37,
  kCmdNewLabel = 126,
  kCmdFirstLabel = 127,
};

// Bits of the menu mask (bit k set greys, or checks, the items naming it).
inline constexpr uint32_t kMaskGreyStop = 1u << 0;
inline constexpr uint32_t kMaskGreyRecheck = 1u << 1;  // also Set download location
inline constexpr uint32_t kMaskGreyStart = 1u << 2;
inline constexpr uint32_t kMaskGreyPause = 1u << 3;
inline constexpr uint32_t kMaskGreyForceStart = 1u << 4;
inline constexpr uint32_t kMaskGreyProperties = 1u << 5;
inline constexpr uint32_t kMaskCheckLow = 1u << 6;  // + priority

uint32_t torrent_menu_mask(std::span<const TorrentRow* const> selected);

// The items of the label submenu: labels (command kCmdFirstLabel + index),
// separators, then "New label...".
struct LabelMenuItem {
  bool separator = false;
  std::u16string text;
  int command = 0;
  bool checked = false;
};

struct LabelMenu {
  std::vector<LabelMenuItem> items;
  std::vector<std::u16string> labels;  // by index: command - kCmdFirstLabel
  // The label every labelled selected torrent shares, when they agree.
  std::optional<std::u16string> shared;
};

LabelMenu build_label_menu(std::u16string_view persistent_labels, std::span<const TorrentRow> all,
                           std::span<const TorrentRow* const> selected);

// The delete question of 25 and 26, and the remove question of 23 and 24.
inline constexpr std::u16string_view kDeleteDataQuestion =
    u"You have selected that you want to delete all the downloaded data. Do you really want to continue?";
inline constexpr std::u16string_view kRemoveQuestion = u"Do you really want to remove the selected torrent(s)?";

}  // namespace vx::ui
