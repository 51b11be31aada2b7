#pragma once
// What the detail panes need from the desktop around them; tests replace
// each. Unset members fall back to Qt's own dialogs and services.
#include <QString>
#include <functional>
#include <optional>

class QWidget;

namespace vx::ui {

struct PaneServices {
  // An input box: title and prompt -> the text, or none for Cancel.
  std::function<std::optional<QString>(const QString& title, const QString& prompt)> ask_text;
  // The OK/Cancel warning before opening a dangerous file: true for OK.
  std::function<bool(const QString& text)> confirm;
  // An error message.
  std::function<void(const QString& text)> show_error;
  // Opens a file with the desktop's default application; false on failure.
  std::function<bool(const QString& path)> open_file;
  // The settings changed: apply them to the engine.
  std::function<void()> apply_settings;
};

// Fills the unset members with the real dialogs.
PaneServices with_default_services(PaneServices s, QWidget* owner);

}  // namespace vx::ui
