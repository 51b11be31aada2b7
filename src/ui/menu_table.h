#pragma once
// Menus described as tables. A menu is a run of items; an item may open a
// submenu that follows it inline. Hotkeys keep the classic encoding (low 9
// bits a virtual-key code, 0x8000 Shift, 0x4000 Ctrl, 0x2000 Alt) so that the
// tables read the same as the stored ones; the state mask greys and checks
// items by bit index (callers shift their mask left by one, so index 0 never
// matches). Window thread only for the Qt parts.
#include <QKeySequence>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class QMenu;
class QMenuBar;
class QAction;

namespace vx::ui {

inline constexpr uint16_t kHotkeyShift = 0x8000;
inline constexpr uint16_t kHotkeyCtrl = 0x4000;
inline constexpr uint16_t kHotkeyAlt = 0x2000;
inline constexpr uint16_t kHotkeyKeyMask = 0x01FF;

inline constexpr uint16_t kMenuSubmenu = 1 << 0;    // a submenu follows; this item opens it
inline constexpr uint16_t kMenuLast = 1 << 1;       // last item of its menu
inline constexpr uint16_t kMenuSeparator = 1 << 2;  // separator before this item
inline constexpr uint16_t kMenuDynamic = 1 << 3;    // the caller's dynamic submenu goes here
constexpr uint16_t menu_check_bit(int bit) { return uint16_t((bit & 0x1F) << 4); }
constexpr uint16_t menu_grey_bit(int bit) { return uint16_t((bit & 0x1F) << 9); }

struct MenuItemSpec {
  std::u16string_view text;
  int command = 0;
  uint16_t hotkey = 0;
  uint16_t flags = 0;
};

// The key as Qt knows it (0 when none or unknown).
QKeySequence hotkey_sequence(uint16_t hotkey);
// "Shift+", "Ctrl+", "Alt+" for the modifiers present, in that order, then
// the key: the letter for A to Z, otherwise its name ("F4").
std::u16string hotkey_text(uint16_t hotkey);
// The command of the first item (submenus included) with that hotkey, or 0.
int find_hotkey(std::span<const MenuItemSpec> items, uint16_t hotkey);

// Fills `menu` from the table (one menu and its submenus). Each action holds
// its command in data(). Returns the items consumed.
size_t build_menu(QMenu* menu, std::span<const MenuItemSpec> items, uint32_t state_mask,
                  QMenu* dynamic_submenu = nullptr);
// The top level as a menu bar.
void build_menu_bar(QMenuBar* bar, std::span<const MenuItemSpec> items, uint32_t state_mask = 0);

// The first action in `menu` (and its submenus) carrying `command`.
QAction* find_command_action(QMenu* menu, int command);

}  // namespace vx::ui
