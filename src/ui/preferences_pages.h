#pragma once
// The Preferences pages as tables: each page is a run of items in tab
// order, and most items bind one control to one setting by its key. The
// dialog builds, loads, validates and stores every bound item with one
// generic pass; the few items of kind `special` have code of their own.
#include <cstdint>
#include <span>
#include <string_view>

namespace vx::ui {

enum class PrefKind : uint8_t {
  group,     // starts a titled group; binds nothing
  check,     // check box: 1 or 0 into a number setting
  text,      // one-line text: the whole text into a text setting
  folder,    // a text setting holding a folder, with a browse button "..."
  integer,   // one-line text read as a signed decimal integer
  choice,    // choice list: the selected index into a number setting
  multiline, // several lines into a text setting
  note,      // a fixed text
  special,   // built and stored by the dialog's own code
};

enum class PrefSpecial : uint8_t {
  none,
  language,        // language list and "&More..."
  associate,       // "&Associate with .torrent files"
  random_port,     // "Random port" beside the port
  seed_goal,       // ratio text and seeding-time list
  scheduler,       // the 7 x 24 table
};

struct PrefItem {
  PrefKind kind;
  std::u16string_view text = {};  // label, check box text or group title
  const char* setting = nullptr;  // key of the bound setting
  uint8_t enables = 0;          // check boxes: how many following items (groups not counted) follow its state
  bool empty_when_zero = false; // integers: 0 shows as an empty field
  std::u16string_view extra = {};  // choice texts ("a|b|"), a folder's browse title, a unit after an integer
  PrefSpecial special = PrefSpecial::none;
};

inline constexpr int kPreferencePages = 8;
inline constexpr int kAdvancedPage = 7;

// The page's name (tree item and title bar).
std::u16string_view preference_page_name(int page);
// The items of a page in tab order (empty for the advanced page, which is
// a list of its own).
std::span<const PrefItem> preference_items(int page);

}  // namespace vx::ui
