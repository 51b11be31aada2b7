/*
 * Builds Qt menus and menu bars from flat tables of MenuItemSpec, where the items of a submenu
 * follow inline right after the item that opens it and each run ends at an item flagged kMenuLast.
 * build_into recurses into those runs and returns how many table entries it used, so the caller
 * can skip past the nested items. Packed hotkeys become Qt key sequences and display text through
 * qt_key. Each action keeps its command in data(), which find_command_action searches later.
 */
#include "ui/menu_table.h"

#include "config/language_table.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QString>

namespace vx::ui {

namespace {

// Letters and digits map by their offset from the ASCII codes, and 0x70 to 0x87 map to F1 to F24.
// Any other code gives 0, which callers read as no key.
int qt_key(uint16_t vk) {
  if (vk >= 'A' && vk <= 'Z') return Qt::Key_A + (vk - 'A');
  if (vk >= '0' && vk <= '9') return Qt::Key_0 + (vk - '0');
  if (vk >= 0x70 && vk <= 0x87) return Qt::Key_F1 + (vk - 0x70);
  switch (vk) {
    case 0x2E: return Qt::Key_Delete;
    case 0x0D: return Qt::Key_Return;
    case 0x2D: return Qt::Key_Insert;
    case 0x20: return Qt::Key_Space;
    default: return 0;
  }
}

// The explicit length means the view needs no terminator.
QString qs(std::u16string_view s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }

// Returns the number of table entries used, including nested ones. Example: after a submenu opener
// at index 0, the run [B, C(last)] returns 2, so the outer i becomes 1 + 2 = 3.
size_t build_into(QMenu* menu, std::span<const MenuItemSpec> items, uint32_t mask, QMenu* dynamic, int depth) {
  size_t i = 0;
  while (i < items.size()) {
    const MenuItemSpec& it = items[i];
    if (it.flags & kMenuSeparator) menu->addSeparator();
    // Bits 4 to 8 hold the check index and bits 9 to 13 the grey index, as packed by
    // menu_check_bit and menu_grey_bit. An index of 0 means none. Example: menu_check_bit(3) is
    // checked when mask bit 1<<3 is set.
    const int check = (it.flags >> 4) & 0x1F;
    const int grey = (it.flags >> 9) & 0x1F;
    QString text = qs(translated(it.text));
    // Advanced before recursing, so the subspan starts at the first item after the opener.
    ++i;
    if (it.flags & kMenuDynamic) {
      // When the caller passes no dynamic submenu, this item adds nothing.
      if (dynamic) {
        dynamic->setTitle(text);
        menu->addMenu(dynamic);
      }
    } else if (it.flags & kMenuSubmenu) {
      QMenu* sub = menu->addMenu(text);
      if (grey && (mask & (1u << grey))) sub->setEnabled(false);
      if (depth < 8) i += build_into(sub, items.subspan(i), mask, dynamic, depth + 1);
    } else {
      QAction* a = menu->addAction(text);
      // find_command_action matches on this value.
      a->setData(it.command);
      if (it.hotkey) {
        a->setShortcut(hotkey_sequence(it.hotkey));
        a->setShortcutContext(Qt::WindowShortcut);
      }
      if (check) {
        a->setCheckable(true);
        a->setChecked((mask & (1u << check)) != 0);
      }
      if (grey && (mask & (1u << grey))) a->setEnabled(false);
    }
    // The menu ends only after this item and any submenu it opened have been consumed.
    if (it.flags & kMenuLast) break;
  }
  return i;
}

}  // namespace

// Only the low 9 bits select the key. An unknown key gives an empty sequence even when modifiers
// are set. Example: 0x4000 | 'S' gives Ctrl+S.
QKeySequence hotkey_sequence(uint16_t hotkey) {
  const int key = qt_key(hotkey & kHotkeyKeyMask);
  if (!key) return {};
  int mods = 0;
  if (hotkey & kHotkeyShift) mods |= Qt::SHIFT;
  if (hotkey & kHotkeyCtrl) mods |= Qt::CTRL;
  if (hotkey & kHotkeyAlt) mods |= Qt::ALT;
  return QKeySequence(key | mods);
}

// Letters are appended as they are. Other keys use Qt's native name. For an unknown key only the
// modifier prefixes remain, such as "Ctrl+".
std::u16string hotkey_text(uint16_t hotkey) {
  std::u16string text;
  if (hotkey & kHotkeyShift) text += u"Shift+";
  if (hotkey & kHotkeyCtrl) text += u"Ctrl+";
  if (hotkey & kHotkeyAlt) text += u"Alt+";
  const uint16_t vk = hotkey & kHotkeyKeyMask;
  if (vk >= 'A' && vk <= 'Z') {
    text += char16_t(vk);
  } else if (const int key = qt_key(vk)) {
    text += QKeySequence(key).toString(QKeySequence::NativeText).toStdU16String();
  }
  return text;
}

// Scans the whole flat table, so items inside submenus are found too. Submenu openers are skipped,
// and hotkey 0 never matches.
int find_hotkey(std::span<const MenuItemSpec> items, uint16_t hotkey) {
  for (const MenuItemSpec& it : items)
    if (it.hotkey && it.hotkey == hotkey && !(it.flags & kMenuSubmenu)) return it.command;
  return 0;
}

size_t build_menu(QMenu* menu, std::span<const MenuItemSpec> items, uint32_t state_mask, QMenu* dynamic_submenu) {
  return build_into(menu, items, state_mask, dynamic_submenu, 0);
}

// Each top-level entry becomes a bar menu. Only entries flagged kMenuSubmenu fill it from the run
// that follows; any other entry gives an empty menu.
void build_menu_bar(QMenuBar* bar, std::span<const MenuItemSpec> items, uint32_t state_mask) {
  size_t i = 0;
  while (i < items.size()) {
    const MenuItemSpec& top = items[i++];
    QMenu* menu = bar->addMenu(qs(translated(top.text)));
    if (top.flags & kMenuSubmenu) i += build_menu(menu, items.subspan(i), state_mask);
    if (top.flags & kMenuLast) break;
  }
}

// Searches depth-first in action order. Submenu actions are descended into rather than matched,
// and actions without valid data are skipped.
QAction* find_command_action(QMenu* menu, int command) {
  for (QAction* a : menu->actions()) {
    if (a->menu()) {
      if (QAction* inner = find_command_action(a->menu(), command)) return inner;
    } else if (!a->isSeparator() && a->data().isValid() && a->data().toInt() == command) {
      return a;
    }
  }
  return nullptr;
}

}  // namespace vx::ui
