#pragma once
// The Preferences dialog's last page: every advanced setting as a row of
// key and display text, edited one at a time. Set, Reset, True and False
// (and a double click on an on/off row) change the setting in memory at
// once, under the engine lock, whatever OK or Cancel do later; the engine
// sees the value when the settings are next applied. Window thread only.
#include <QWidget>
#include <vector>

class QLineEdit;
class QPushButton;
class QRadioButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace vx::ui {

class EngineAccess;

class AdvancedPage : public QWidget {
 public:
  // `with_shift`: also the rows shown only with Shift held.
  AdvancedPage(EngineAccess& engine, bool with_shift, QWidget* parent = nullptr);

  QTreeWidget* list() { return list_; }
  QLineEdit* value_field() { return value_; }
  QRadioButton* true_button() { return true_; }
  QRadioButton* false_button() { return false_; }
  QPushButton* set_button() { return set_; }
  QPushButton* reset_button() { return reset_; }
  // Selects the row of a key; false when it is not listed.
  bool select(const char* key);

 private:
  void selection_changed();
  void set_value();
  void reset_value();
  void set_bool(bool on);
  void flip(QTreeWidgetItem* item);
  void redraw_row(QTreeWidgetItem* item);
  int selected_id() const;

  EngineAccess& engine_;
  QTreeWidget* list_ = nullptr;
  QLineEdit* value_ = nullptr;
  QRadioButton* true_ = nullptr;
  QRadioButton* false_ = nullptr;
  QPushButton* set_ = nullptr;
  QPushButton* reset_ = nullptr;
};

}  // namespace vx::ui
