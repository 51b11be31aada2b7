/*
 * Fills each PaneServices member the caller left empty with a default built on Qt dialogs and
 * desktop services, parented to owner; members already set are kept.
 */
#include "ui/pane_services.h"

#include <QDesktopServices>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QUrl>

namespace vx::ui {

PaneServices with_default_services(PaneServices s, QWidget* owner) {
  if (!s.ask_text)
    s.ask_text = [owner](const QString& title, const QString& prompt) -> std::optional<QString> {
      bool ok = false;
      const QString text = QInputDialog::getText(owner, title, prompt, QLineEdit::Normal, QString(), &ok);
      // Cancel or closing the dialog gives nullopt. OK with an empty field gives an empty string.
      if (!ok) return std::nullopt;
      return text;
    };
  if (!s.confirm)
    s.confirm = [owner](const QString& text) {
      // Cancel is the default button, so pressing Enter declines.
      return QMessageBox::warning(owner, QStringLiteral("Vellox"), text, QMessageBox::Ok | QMessageBox::Cancel,
                                  QMessageBox::Cancel) == QMessageBox::Ok;
    };
  if (!s.show_error)
    s.show_error = [owner](const QString& text) { QMessageBox::warning(owner, QStringLiteral("Vellox"), text); };
  if (!s.open_file) s.open_file = [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
  if (!s.apply_settings) s.apply_settings = [] {};
  return s;
}

}  // namespace vx::ui
