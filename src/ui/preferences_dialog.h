#pragma once
// The Preferences dialog ("Settings"): a tree of eight pages, a coloured
// title bar over the current page, OK, Cancel and Apply. Each page is built
// from its table (ui/preferences_pages.h) the first time it is shown and
// kept until the dialog closes; only created pages are validated and
// stored. OK and Apply check every created page first and store nothing
// when one field is refused (the message names the field and the rule,
// the page is shown and the field focused); then every bound control
// writes its setting, the edited scheduler table is copied back, the
// settings are applied to the engine and saved, all in one hold of the
// engine lock. Window thread only.
#include <QDialog>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/preferences_pages.h"

class QAbstractButton;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTreeWidget;

namespace vx::ui {

class AdvancedPage;
class EngineAccess;
class SchedulerTable;

class PreferencesDialog : public QDialog {
 public:
  // `with_shift`: the advanced page also lists the Shift-only rows.
  explicit PreferencesDialog(EngineAccess& engine, QWidget* parent = nullptr, bool with_shift = false);
  ~PreferencesDialog() override;

  // Selects a page, creating it the first time.
  void show_page(int page);
  int current_page() const { return current_; }
  bool page_created(int page) const;
  // Validates the created pages and stores them (the Apply button); false
  // when a field was refused.
  bool apply();
  QPushButton* apply_button() { return apply_; }
  QPushButton* ok_button() { return ok_; }

  // The control bound to a setting on a created page (a QCheckBox,
  // QLineEdit, QComboBox or QPlainTextEdit), or nullptr.
  QWidget* control(const char* setting) const;
  // The special controls, on their pages once created.
  SchedulerTable* scheduler() const { return scheduler_; }
  AdvancedPage* advanced() const { return advanced_; }
  QLineEdit* ratio_field() const { return ratio_; }
  QComboBox* seed_time_list() const { return seed_time_; }
  QComboBox* language_list() const { return language_; }
  QLineEdit* port_field() const;
  QPushButton* random_port_button() const { return random_port_; }

 private:
  struct Bound;
  struct Page;
  struct Refusal {
    int page;
    QWidget* control;
    std::u16string text;
  };

  Page* build_page(int page);
  void add_item(Page& page, const PrefItem& item, QWidget* parent, QGridLayout* grid, int& row);
  void load_page(Page& page);
  void follow_check(Page& page, size_t index);
  std::optional<Refusal> validate() const;
  void store();
  void changed();
  void paint_title();

  EngineAccess& engine_;
  bool with_shift_ = false;
  QTreeWidget* tree_ = nullptr;
  QLabel* title_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* apply_ = nullptr;
  std::array<std::unique_ptr<Page>, kPreferencePages> pages_;
  int current_ = -1;
  bool loading_ = false;

  SchedulerTable* scheduler_ = nullptr;
  AdvancedPage* advanced_ = nullptr;
  QLineEdit* ratio_ = nullptr;
  QComboBox* seed_time_ = nullptr;
  QComboBox* language_ = nullptr;
  QPushButton* random_port_ = nullptr;
};

}  // namespace vx::ui
