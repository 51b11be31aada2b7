/*
 * Builds the settings dialog: a page tree, a highlighted title, a stack of pages and OK, Cancel
 * and Apply. Each page is built from its preference_items table the first time it is shown. Every
 * table row becomes a Bound that links the item, its setting row and the widgets that show it.
 * load_page fills the controls from Settings under the engine lock, and any edit calls changed()
 * to enable Apply. apply() runs validate over the created pages, then store writes every bound
 * control back, applies the settings and saves them. The language, seed-goal, scheduler and
 * random-port controls are kept as members and loaded and stored one by one.
 */
#include "ui/preferences_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>

#include "base/asker.h"
#include "config/settings.h"
#include "config/settings_file.h"
#include "engine/apply_settings.h"
#include "ui/advanced_page.h"
#include "ui/engine_access.h"
#include "ui/preferences_rules.h"
#include "ui/scheduler_table.h"

namespace vx::ui {

namespace {

// Passing the length explicitly means the view needs no terminating zero.
QString qs(std::u16string_view s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }
// Copies the QString's UTF-16 code units one for one into a u16string.
std::u16string wide(const QString& s) {
  return std::u16string(reinterpret_cast<const char16_t*>(s.utf16()), size_t(s.size()));
}

// The language row's "More..." button opens this page.
constexpr char kLanguagePage[] = "https://vellox.invalid/download.php";

// A label's text as a field name: no accelerator marks, no trailing colon.
std::u16string field_name(std::u16string_view text) {
  // For example, "&Listening port: " becomes "Listening port".
  std::u16string name;
  for (char16_t c : text)
    if (c != u'&') name += c;
  while (!name.empty() && (name.back() == u' ' || name.back() == u':')) name.pop_back();
  while (!name.empty() && name.front() == u' ') name.erase(name.begin());
  return name;
}

QComboBox* choice_list(std::u16string_view texts, QWidget* parent) {
  auto* combo = new QComboBox(parent);
  // One entry per part from split_choices, in order, so an entry's index is the number load_page
  // and store use.
  for (std::u16string_view part : split_choices(texts)) combo->addItem(qs(part));
  return combo;
}

}  // namespace

// One built table row: load_page and store read and write `control`, and follow_check switches
// everything in `widgets` on or off.
struct PreferencesDialog::Bound {
  const PrefItem* item = nullptr;  // the row of the page table this control shows
  // Null for items without a setting; load_page and store dereference it for every kind that has a
  // setting.
  const SettingRow* row = nullptr;
  QWidget* control = nullptr;
  std::vector<QWidget*> widgets;  // everything the item shows, for enabling
};

// `index` is the page's slot in pages_ and its row in the tree. `items` follow table order, which
// follow_check's "next N items" relies on.
struct PreferencesDialog::Page {
  int index = 0;
  QWidget* widget = nullptr;
  std::vector<Bound> items;
};

PreferencesDialog::PreferencesDialog(EngineAccess& engine, QWidget* parent, bool with_shift)
    : QDialog(parent), engine_(engine), with_shift_(with_shift) {
  setWindowTitle(QStringLiteral("Settings"));
  tree_ = new QTreeWidget(this);
  tree_->setHeaderHidden(true);
  tree_->setRootIsDecorated(false);
  tree_->setFixedWidth(150);
  // Tree rows are added in page order, so indexOfTopLevelItem equals the page index.
  for (int i = 0; i < kPreferencePages; ++i) new QTreeWidgetItem(tree_, QStringList(qs(preference_page_name(i))));

  title_ = new QLabel(this);
  title_->setAutoFillBackground(true);
  title_->setContentsMargins(4, 1, 4, 1);
  QFont title_font = title_->font();
  title_font.setBold(true);
  title_font.setPixelSize(18);
  title_->setFont(title_font);
  QPalette pal = title_->palette();
  // The title bar takes the palette's highlight colours.
  pal.setColor(QPalette::Window, pal.color(QPalette::Highlight));
  pal.setColor(QPalette::WindowText, pal.color(QPalette::HighlightedText));
  title_->setPalette(pal);

  stack_ = new QStackedWidget(this);
  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton(QDialogButtonBox::Ok);
  buttons->addButton(QDialogButtonBox::Cancel);
  apply_ = buttons->addButton(QStringLiteral("&Apply"), QDialogButtonBox::ApplyRole);
  // Apply stays disabled until changed() runs outside loading.
  apply_->setEnabled(false);

  auto* right = new QVBoxLayout;
  right->addWidget(title_);
  right->addWidget(stack_, 1);
  auto* body = new QHBoxLayout;
  body->addWidget(tree_);
  body->addLayout(right, 1);
  auto* outer = new QVBoxLayout(this);
  outer->addLayout(body, 1);
  outer->addWidget(buttons);

  // OK closes the dialog only when apply succeeds; a refused field keeps it open.
  connect(ok_, &QPushButton::clicked, this, [this] {
    if (apply()) accept();
  });
  // Cancel stores nothing, so edits on created pages are dropped.
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(apply_, &QPushButton::clicked, this, [this] { apply(); });
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item, QTreeWidgetItem*) {
    // The item is null when the tree loses its current item; then no page changes.
    if (item) show_page(tree_->indexOfTopLevelItem(item));
  });
  resize(720, 520);
  // The first page is built at once, so current_ is never left at -1 after construction.
  show_page(0);
}

PreferencesDialog::~PreferencesDialog() = default;

bool PreferencesDialog::page_created(int page) const {
  // Rejects out-of-range indexes before touching pages_.
  return page >= 0 && page < kPreferencePages && pages_[size_t(page)] != nullptr;
}

void PreferencesDialog::show_page(int page) {
  if (page < 0 || page >= kPreferencePages) return;
  Page* p = pages_[size_t(page)].get();
  // Pages are built lazily, on first display.
  if (!p) p = build_page(page);
  current_ = page;
  stack_->setCurrentWidget(p->widget);
  // setCurrentItem fires currentItemChanged, which calls show_page again. On that call the guard
  // finds the item already current and stops the loop.
  if (tree_->currentItem() != tree_->topLevelItem(page)) tree_->setCurrentItem(tree_->topLevelItem(page));
  paint_title();
}

void PreferencesDialog::paint_title() { title_->setText(qs(preference_page_name(current_))); }

PreferencesDialog::Page* PreferencesDialog::build_page(int index) {
  auto page = std::make_unique<Page>();
  page->index = index;
  // The advanced page gets no Bound items, so load_page, validate and store have nothing to do for
  // it.
  if (index == kAdvancedPage) {
    advanced_ = new AdvancedPage(engine_, with_shift_, stack_);
    page->widget = advanced_;
  } else {
    page->widget = new QWidget(stack_);
    auto* column = new QVBoxLayout(page->widget);
    column->setContentsMargins(0, 0, 0, 0);
    QWidget* parent = page->widget;
    QGridLayout* grid = nullptr;
    int row = 0;
    for (const PrefItem& item : preference_items(index)) {
      // A group item opens a new box with its own grid. Later items go into it until the next
      // group.
      if (item.kind == PrefKind::group) {
        auto* box = new QGroupBox(qs(item.text), page->widget);
        column->addWidget(box);
        grid = new QGridLayout(box);
        parent = box;
        row = 0;
        continue;
      }
      // Items before any group go into a plain grid placed directly in the column.
      if (!grid) {
        grid = new QGridLayout;
        column->addLayout(grid);
      }
      add_item(*page, item, parent, grid, row);
    }
    // The stretch keeps the rows packed at the top of the page.
    column->addStretch(1);
  }
  stack_->addWidget(page->widget);
  pages_[size_t(index)] = std::move(page);
  Page* p = pages_[size_t(index)].get();
  // Loading right after building means a page shows the current settings the first time it
  // appears. loading_ keeps that from enabling Apply.
  load_page(*p);
  return p;
}

void PreferencesDialog::add_item(Page& page, const PrefItem& item, QWidget* parent, QGridLayout* grid, int& row) {
  Bound b;
  b.item = &item;
  if (item.setting) {
    // The setting is looked up by name; the assert only checks it in debug builds.
    b.row = setting_row(find_setting(item.setting));
    Q_ASSERT(b.row);
  }
  // Returns null for empty text. Any label made is added to `widgets`, so it is enabled and
  // disabled with its item.
  auto label = [&](std::u16string_view text) -> QLabel* {
    if (text.empty()) return nullptr;
    auto* l = new QLabel(qs(text), parent);
    b.widgets.push_back(l);
    return l;
  };
  switch (item.kind) {
    case PrefKind::check: {
      auto* box = new QCheckBox(qs(item.text), parent);
      grid->addWidget(box, row++, 0, 1, 3);
      b.control = box;
      b.widgets.push_back(box);
      // The Bound is pushed at the end of add_item, so this is its future position. An index is
      // captured instead of a pointer because `items` may reallocate, while the Page itself is
      // held by unique_ptr and stays put.
      const size_t index = page.items.size();
      connect(box, &QCheckBox::toggled, this, [this, &page, index] {
        follow_check(page, index);
        changed();
      });
      break;
    }
    case PrefKind::text:
    case PrefKind::integer: {
      QLabel* l = label(item.text);
      auto* edit = new QLineEdit(parent);
      if (l) {
        l->setBuddy(edit);
        grid->addWidget(l, row, 0);
      }
      // A text field without trailing extra text spans columns 1 and 2; otherwise column 2 holds
      // the extra label.
      grid->addWidget(edit, row, 1, 1, item.kind == PrefKind::text && item.extra.empty() ? 2 : 1);
      if (item.kind == PrefKind::integer) edit->setMaximumWidth(110);
      b.control = edit;
      b.widgets.push_back(edit);
      if (!item.extra.empty()) grid->addWidget(label(item.extra), row, 2);
      ++row;
      connect(edit, &QLineEdit::textEdited, this, [this] { changed(); });
      break;
    }
    case PrefKind::folder: {
      auto* edit = new QLineEdit(parent);
      auto* browse = new QToolButton(parent);
      browse->setText(QStringLiteral("..."));
      grid->addWidget(edit, row, 0, 1, 2);
      grid->addWidget(browse, row++, 2);
      b.control = edit;
      b.widgets = {edit, browse};
      const QString title = qs(item.extra);
      connect(browse, &QToolButton::clicked, this, [this, edit, title] {
        const QString chosen = QFileDialog::getExistingDirectory(this, title, edit->text());
        // A cancelled folder dialog returns an empty string, which leaves the field and Apply as
        // they were.
        if (chosen.isEmpty()) return;
        edit->setText(chosen);
        changed();
      });
      connect(edit, &QLineEdit::textEdited, this, [this] { changed(); });
      break;
    }
    case PrefKind::choice: {
      QLabel* l = label(item.text);
      QComboBox* combo = choice_list(item.extra, parent);
      if (l) {
        l->setBuddy(combo);
        grid->addWidget(l, row, 0);
      }
      grid->addWidget(combo, row++, 1);
      b.control = combo;
      b.widgets.push_back(combo);
      connect(combo, &QComboBox::currentIndexChanged, this, [this] { changed(); });
      break;
    }
    case PrefKind::multiline: {
      auto* edit = new QPlainTextEdit(parent);
      edit->setLineWrapMode(QPlainTextEdit::NoWrap);
      grid->addWidget(edit, row++, 0, 1, 3);
      b.control = edit;
      b.widgets.push_back(edit);
      connect(edit, &QPlainTextEdit::textChanged, this, [this] { changed(); });
      break;
    }
    case PrefKind::note: {
      QLabel* l = label(item.text);
      l->setWordWrap(true);
      grid->addWidget(l, row++, 0, 1, 3);
      break;
    }
    case PrefKind::special:
      switch (item.special) {
        case PrefSpecial::language: {
          QLabel* l = label(item.text);
          language_ = new QComboBox(parent);
          l->setBuddy(language_);
          auto* more = new QPushButton(QStringLiteral("&More..."), parent);
          grid->addWidget(l, row, 0);
          grid->addWidget(language_, row, 1);
          grid->addWidget(more, row++, 2);
          b.control = language_;
          b.widgets.push_back(language_);
          b.widgets.push_back(more);
          connect(more, &QPushButton::clicked, this,
                  [] { QDesktopServices::openUrl(QUrl(QString::fromLatin1(kLanguagePage))); });
          connect(language_, &QComboBox::currentIndexChanged, this, [this] { changed(); });
          break;
        }
        case PrefSpecial::associate: {
          // File associations belong to the desktop's own setup here; the
          // button stays for the layout but has nothing to do.
          auto* button = new QPushButton(qs(item.text), parent);
          button->setEnabled(false);
          grid->addWidget(button, row++, 0, 1, 2);
          b.control = button;
          break;
        }
        case PrefSpecial::random_port: {
          random_port_ = new QPushButton(qs(item.text), parent);
          // Uses row - 1, so the button sits in column 2 of the previous grid row, beside the item
          // before it, and takes no row of its own.
          grid->addWidget(random_port_, row - 1, 2);
          b.control = random_port_;
          b.widgets.push_back(random_port_);
          connect(random_port_, &QPushButton::clicked, this, [this] {
            // The steady clock's milliseconds seed random_port. port_field finds the "bind_port"
            // control on created pages only, so the text is set only when that page exists.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch());
            if (QLineEdit* port = port_field()) port->setText(QString::number(random_port(uint32_t(ms.count()))));
            changed();
          });
          break;
        }
        case PrefSpecial::seed_goal: {
          auto* line = new QHBoxLayout;
          QLabel* before = label(item.text);
          ratio_ = new QLineEdit(parent);
          ratio_->setMaximumWidth(60);
          QLabel* after = label(item.extra);
          seed_time_ = choice_list(kSeedTimeTexts, parent);
          line->addWidget(before);
          line->addWidget(ratio_);
          line->addWidget(after);
          line->addWidget(seed_time_);
          line->addStretch(1);
          grid->addLayout(line, row++, 0, 1, 3);
          b.control = ratio_;
          b.widgets.insert(b.widgets.end(), {ratio_, seed_time_});
          connect(ratio_, &QLineEdit::textEdited, this, [this] { changed(); });
          connect(seed_time_, &QComboBox::currentIndexChanged, this, [this] { changed(); });
          break;
        }
        case PrefSpecial::scheduler: {
          scheduler_ = new SchedulerTable(parent);
          grid->addWidget(scheduler_, row++, 0, 1, 3);
          b.control = scheduler_;
          b.widgets.push_back(scheduler_);
          scheduler_->set_on_change([this] { changed(); });
          break;
        }
        case PrefSpecial::none: break;
      }
      break;
    case PrefKind::group: break;
  }
  page.items.push_back(std::move(b));
}

void PreferencesDialog::follow_check(Page& page, size_t index) {
  const Bound& b = page.items[index];
  // A check box that is itself disabled turns its dependents off even when it is ticked.
  const bool on = static_cast<QCheckBox*>(b.control)->isChecked() && b.control->isEnabled();
  int left = b.item->enables;
  // Switches the next `enables` items; with enables = 2 at index 3, that is items 4 and 5.
  for (size_t j = index + 1; j < page.items.size() && left > 0; ++j, --left)
    for (QWidget* w : page.items[j].widgets) w->setEnabled(on);
}

void PreferencesDialog::load_page(Page& page) {
  // Setting values fires the controls' change signals, and loading_ makes changed() ignore them.
  loading_ = true;
  engine_.locked([&] {
    const Settings& s = settings();
    for (Bound& b : page.items) {
      const PrefItem& item = *b.item;
      switch (item.kind) {
        case PrefKind::check:
          // An unset number reads as 0, so the box is unticked.
          static_cast<QCheckBox*>(b.control)->setChecked(number_value(*b.row, s).value_or(0) != 0);
          break;
        case PrefKind::text:
        case PrefKind::folder:
          static_cast<QLineEdit*>(b.control)->setText(qs(*text_field(*b.row, s)));
          break;
        case PrefKind::integer: {
          const int64_t v = number_value(*b.row, s).value_or(0);
          static_cast<QLineEdit*>(b.control)
              ->setText(v == 0 && item.empty_when_zero ? QString() : QString::number(v));
          break;
        }
        case PrefKind::choice: {
          auto* combo = static_cast<QComboBox*>(b.control);
          // clamp_index bounds the stored number against the combo's entry count before it becomes
          // an index.
          combo->setCurrentIndex(int(clamp_index(number_value(*b.row, s).value_or(0), size_t(combo->count()))));
          break;
        }
        case PrefKind::multiline:
          static_cast<QPlainTextEdit*>(b.control)->setPlainText(qs(*text_field(*b.row, s)));
          break;
        case PrefKind::special:
          if (item.special == PrefSpecial::language) {
            // Translations come as language files; English is built in and
            // stands for the unset value (-1) as well as its own code 0.
            language_->addItem(QStringLiteral("English"), std::min(s.general.language, 0));
            language_->setCurrentIndex(std::max(0, language_->findData(s.general.language)));
          } else if (item.special == PrefSpecial::seed_goal) {
            // seed_ratio is held in tenths, shown divided by ten and stored multiplied by ten.
            ratio_->setText(QString::number(s.general.seed_ratio / 10));
            seed_time_->setCurrentIndex(seed_time_index(s.general.seed_time));
          } else if (item.special == PrefSpecial::scheduler) {
            scheduler_->set_cells(s.general.sched_table);
          }
          break;
        default: break;
      }
    }
  });
  // Once all values are loaded, each controlling check box sets its dependents' enabled state.
  // This runs outside the engine lock.
  for (size_t i = 0; i < page.items.size(); ++i)
    if (page.items[i].item->kind == PrefKind::check && page.items[i].item->enables) follow_check(page, i);
  loading_ = false;
}

void PreferencesDialog::changed() {
  // Edits made while loading never enable Apply.
  if (!loading_) apply_->setEnabled(true);
}

QWidget* PreferencesDialog::control(const char* setting) const {
  const std::string_view key(setting);
  // Only created pages are searched, and the first matching item wins.
  for (const auto& page : pages_) {
    if (!page) continue;
    for (const Bound& b : page->items)
      if (b.item->setting && key == b.item->setting) return b.control;
  }
  return nullptr;
}

QLineEdit* PreferencesDialog::port_field() const { return qobject_cast<QLineEdit*>(control("bind_port")); }

std::optional<PreferencesDialog::Refusal> PreferencesDialog::validate() const {
  for (const auto& page : pages_) {
    if (!page) continue;
    // An item without its own text is named after the nearest earlier item on the page that has
    // one, such as the label of the row it completes.
    std::u16string_view previous_text;
    for (const Bound& b : page->items) {
      const PrefItem& item = *b.item;
      std::optional<std::u16string_view> why;
      if (item.kind == PrefKind::text && std::string_view(item.setting) == "tracker_ip") {
        why = check_tracker_ip(wide(static_cast<QLineEdit*>(b.control)->text()));
      } else if (item.kind == PrefKind::integer) {
        const std::u16string text = wide(static_cast<QLineEdit*>(b.control)->text());
        // The port goes through check_port. Other integers go through check_integer, which gets
        // empty_when_zero.
        why = std::string_view(item.setting) == "bind_port" ? check_port(text)
                                                            : check_integer(text, item.empty_when_zero);
      } else if (item.special == PrefSpecial::seed_goal) {
        // The ratio text must parse as a decimal number.
        if (!parse_decimal(wide(ratio_->text()))) why = kBadRatioText;
      }
      if (why) {
        const std::u16string name = field_name(item.text.empty() ? previous_text : item.text);
        // Stops at the first refusal in page order, then item order. The message is the field
        // name, a blank line, then the reason.
        return Refusal{page->index, b.control, name + u"\n\n" + std::u16string(*why)};
      }
      if (!item.text.empty()) previous_text = item.text;
    }
  }
  return std::nullopt;
}

void PreferencesDialog::store() {
  bool language_changed = false;
  // All writes, apply_settings and save_settings happen in one hold of the engine lock, so the
  // engine never sees the settings half written.
  engine_.locked([&] {
    Settings& s = settings();
    for (const auto& page : pages_) {
      if (!page) continue;
      for (const Bound& b : page->items) {
        const PrefItem& item = *b.item;
        switch (item.kind) {
          case PrefKind::check:
            store_number(*b.row, s, static_cast<QCheckBox*>(b.control)->isChecked() ? 1 : 0);
            break;
          case PrefKind::text:
          case PrefKind::folder:
            *text_field(*b.row, s) = wide(static_cast<QLineEdit*>(b.control)->text());
            break;
          case PrefKind::integer:
            // Text that does not parse, including an empty field, is stored as 0, matching how
            // empty_when_zero shows 0.
            store_number(*b.row, s, parse_integer(wide(static_cast<QLineEdit*>(b.control)->text())).value_or(0));
            break;
          case PrefKind::choice: {
            const int index = static_cast<QComboBox*>(b.control)->currentIndex();
            // currentIndex is -1 when the combo is empty; the stored value is then left alone.
            if (index >= 0) store_number(*b.row, s, index);
            break;
          }
          case PrefKind::multiline:
            *text_field(*b.row, s) = wide(static_cast<QPlainTextEdit*>(b.control)->toPlainText());
            break;
          case PrefKind::special:
            if (item.special == PrefSpecial::language && language_->currentIndex() >= 0) {
              const int code = language_->currentData().toInt();
              // Only a real change of code sets language_changed and triggers the restart message.
              if (code != s.general.language) {
                s.general.language = code;
                language_changed = true;
              }
            } else if (item.special == PrefSpecial::seed_goal) {
              // For example, "1.5" is stored as 15; text that does not parse is stored as 0.
              s.general.seed_ratio = int32_t(std::lround(parse_decimal(wide(ratio_->text())).value_or(0) * 10));
              s.general.seed_time = seed_time_seconds(seed_time_->currentIndex());
            } else if (item.special == PrefSpecial::scheduler) {
              s.general.sched_table = scheduler_->cells();
            }
            break;
          default: break;
        }
      }
    }
    apply_settings(engine_.services());
    save_settings();
  });
  // The restart notice is shown after the lock is released.
  if (language_changed) current_asker().ask(kRestartText, ask::caption, ask::ok | ask::icon_information);
}

bool PreferencesDialog::apply() {
  // Nothing is stored when any created page has a refused field; its page is shown and the field
  // focused first.
  if (const std::optional<Refusal> refusal = validate()) {
    show_page(refusal->page);
    refusal->control->setFocus();
    current_asker().ask(refusal->text, ask::caption, ask::ok | ask::icon_error);
    return false;
  }
  store();
  // After a successful store, Apply is disabled until the next edit.
  apply_->setEnabled(false);
  return true;
}

}  // namespace vx::ui
