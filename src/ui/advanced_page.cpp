/*
 * Shows the advanced settings as rows of name and display text. Each row keeps its setting id
 * under Qt::UserRole. Selecting a row loads the editors: the True and False radio buttons for
 * on/off settings, the Value field and Set for the rest. Each edit writes the setting under the
 * engine lock at once, then redraw_row() reads the row's text back from the settings.
 */
#include "ui/advanced_page.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "config/settings.h"
#include "config/settings_text.h"
#include "ui/engine_access.h"

namespace vx::ui {

namespace {

QString qs(std::u16string_view s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }
std::u16string wide(const QString& s) { return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size())); }

// An unknown id has no row and counts as not on/off.
bool is_bool_row(int id) {
  const SettingRow* row = setting_row(id);
  return row && row->type() == SettingType::boolean;
}

}  // namespace

AdvancedPage::AdvancedPage(EngineAccess& engine, bool with_shift, QWidget* parent)
    : QWidget(parent), engine_(engine) {
  auto* group = new QGroupBox(QStringLiteral(" Advanced Options [WARNING: Do not modify!] "), this);
  list_ = new QTreeWidget(group);
  list_->setColumnCount(2);
  list_->setHeaderLabels({QStringLiteral("Name"), QStringLiteral("Value")});
  list_->header()->resizeSection(0, 180);
  list_->header()->resizeSection(1, 200);
  list_->setRootIsDecorated(false);
  list_->setUniformRowHeights(true);
  engine_.locked([&] {
    // Rows show setting_text with false, while the Value field is loaded with true. A missing text
    // shows as empty.
    for (int id : list_advanced(with_shift)) {
      auto* item = new QTreeWidgetItem(list_);
      item->setText(0, QString::fromLatin1(setting_row(id)->name));
      item->setData(0, Qt::UserRole, id);
      item->setText(1, qs(setting_text(settings(), id, false).value_or(u"")));
    }
  });
  value_ = new QLineEdit(group);
  true_ = new QRadioButton(QStringLiteral("&True"), group);
  false_ = new QRadioButton(QStringLiteral("&False"), group);
  set_ = new QPushButton(QStringLiteral("&Set"), group);
  reset_ = new QPushButton(QStringLiteral("&Reset"), group);
  auto* value_label = new QLabel(QStringLiteral("&Value:"), group);
  value_label->setBuddy(value_);

  auto* row = new QHBoxLayout;
  row->addWidget(value_label);
  row->addWidget(value_, 1);
  row->addWidget(true_);
  row->addWidget(false_);
  row->addWidget(set_);
  row->addWidget(reset_);
  auto* inner = new QVBoxLayout(group);
  inner->addWidget(list_, 1);
  inner->addLayout(row);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(group);

  // The editors stay disabled until selection_changed() sees a selected row.
  value_->setEnabled(false);
  set_->setEnabled(false);
  true_->setEnabled(false);
  false_->setEnabled(false);
  reset_->setEnabled(false);
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] { selection_changed(); });
  // Double clicks on rows that are not on/off do nothing in flip().
  connect(list_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item, int) { flip(item); });
  connect(set_, &QPushButton::clicked, this, [this] { set_value(); });
  connect(value_, &QLineEdit::returnPressed, this, [this] { set_value(); });
  connect(reset_, &QPushButton::clicked, this, [this] { reset_value(); });
  connect(true_, &QRadioButton::clicked, this, [this] { set_bool(true); });
  connect(false_, &QRadioButton::clicked, this, [this] { set_bool(false); });
}

// This is a linear scan over the rows by id. A key left out of the list, such as a Shift-only row
// when with_shift was false, gives false.
bool AdvancedPage::select(const char* key) {
  const int id = find_setting(key);
  for (int i = 0; i < list_->topLevelItemCount(); ++i) {
    if (list_->topLevelItem(i)->data(0, Qt::UserRole).toInt() == id) {
      list_->setCurrentItem(list_->topLevelItem(i));
      return true;
    }
  }
  return false;
}

// A current item can stay after the selection is cleared, so it counts only while it is also
// selected. Otherwise the result is -1.
int AdvancedPage::selected_id() const {
  const QTreeWidgetItem* item = list_->currentItem();
  return item && item->isSelected() ? item->data(0, Qt::UserRole).toInt() : -1;
}

void AdvancedPage::selection_changed() {
  const int id = selected_id();
  reset_->setEnabled(id >= 0);
  if (id < 0) return;
  const bool on_off = is_bool_row(id);
  true_->setEnabled(on_off);
  false_->setEnabled(on_off);
  value_->setEnabled(!on_off);
  set_->setEnabled(!on_off);
  engine_.locked([&] {
    if (on_off) {
      // Only a stored 1 shows as True; any other value checks False.
      const bool on = bool_setting(settings(), id) == 1;
      true_->setChecked(on);
      false_->setChecked(!on);
    } else {
      value_->setText(qs(setting_text(settings(), id, true).value_or(u"")));
    }
  });
}

void AdvancedPage::redraw_row(QTreeWidgetItem* item) {
  const int id = item->data(0, Qt::UserRole).toInt();
  engine_.locked([&] { item->setText(1, qs(setting_text(settings(), id, false).value_or(u""))); });
}

// Set and Enter in the field both come here; on/off rows are ignored. The row is then reread, so
// it shows whatever set_setting_text stored.
void AdvancedPage::set_value() {
  const int id = selected_id();
  if (id < 0 || is_bool_row(id)) return;
  const std::u16string text = wide(value_->text());
  engine_.locked([&] { set_setting_text(settings(), id, text); });
  redraw_row(list_->currentItem());
}

// After the reset, selection_changed() reloads the editors with the restored value.
void AdvancedPage::reset_value() {
  const int id = selected_id();
  if (id < 0) return;
  engine_.locked([&] { reset_setting(settings(), id); });
  redraw_row(list_->currentItem());
  selection_changed();
}

void AdvancedPage::set_bool(bool on) {
  const int id = selected_id();
  if (id < 0 || !is_bool_row(id)) return;
  engine_.locked([&] { set_setting_number(settings(), id, on ? 1 : 0); });
  redraw_row(list_->currentItem());
}

// A value of 1 becomes 0 and anything else becomes 1. The editors are refreshed only when the
// flipped row is the current one.
void AdvancedPage::flip(QTreeWidgetItem* item) {
  const int id = item->data(0, Qt::UserRole).toInt();
  if (!is_bool_row(id)) return;
  engine_.locked([&] { set_setting_number(settings(), id, bool_setting(settings(), id) == 1 ? 0 : 1); });
  redraw_row(item);
  if (item == list_->currentItem()) selection_changed();
}

}  // namespace vx::ui
