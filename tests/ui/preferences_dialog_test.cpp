// The Preferences dialog over a running engine: each bound control writes
// its setting and the engine's applied value follows after Apply; the
// enabling rules between controls; refusals that name the field and the
// rule and store nothing; the seeding goal, the scheduler table's painting
// and the advanced list.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QTest>
#include <QAction>
#include <QTimer>
#include <functional>

#include "base/asker.h"
#include "config/settings_file.h"
#include "config/settings_folder.h"
#include "config/settings_text.h"
#include "engine/engine_services.h"
#include "ui/advanced_page.h"
#include "ui/main_window.h"
#include "ui/preferences_dialog.h"
#include "ui/preferences_rules.h"
#include "ui/scheduler_table.h"
#include "ui_test_support.h"

namespace vx::ui {
namespace {

// Builds a PreferencesDialog over the engine fixture's access_ for each test; the helpers below
// read settings and the engine's applied state only inside access_->locked, so they never race the
// running engine.
class PreferencesTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // A fatal failure in the engine fixture leaves no usable access_, so no dialog is built over
    // it.
    if (HasFatalFailure()) return;
    dialog = std::make_unique<PreferencesDialog>(*access_);
  }
  void TearDown() override {
    // The dialog goes first, before the fixture tears down the engine access it was built over.
    dialog.reset();
    EngineFixture::TearDown();
  }
  // Types `text` into the field bound to `key`, or ticks its box ("1"/"0"),
  // or picks the entry of a list, on `page`.
  void enter(int page, const char* key, const QString& text) {
    // Pages are created only when shown (the Cancel test checks page_created), so the page is
    // shown before its control is looked up.
    dialog->show_page(page);
    QWidget* w = dialog->control(key);
    ASSERT_NE(w, nullptr) << key;
    if (auto* box = qobject_cast<QCheckBox*>(w)) {
      // Only "1" ticks the box; any other text, "0" included, clears it.
      box->setChecked(text == "1");
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      // Selecting all first makes the typed text replace the old value rather than append to it.
      edit->selectAll();
      QTest::keyClicks(edit, text);
      // Typing an empty string types nothing, so Delete removes the selected old text and leaves
      // the field empty.
      if (text.isEmpty()) QTest::keyClick(edit, Qt::Key_Delete);
    } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
      // For a list the text is the entry's index, so "2" picks the third entry; non-numeric text
      // gives index 0.
      combo->setCurrentIndex(text.toInt());
    } else if (auto* lines = qobject_cast<QPlainTextEdit*>(w)) {
      lines->setPlainText(text);
    }
  }
  std::u16string stored(const char* key) {
    std::u16string out;
    // An unknown key or a missing value reads as "?", which never equals an expected value, so
    // such a case fails instead of passing on an empty string.
    access_->locked([&] { out = setting_text(settings(), find_setting(key), true).value_or(u"?"); });
    return out;
  }
  AppliedSettings applied() {
    AppliedSettings a;
    // Copies the engine's applied settings under the lock, so the test compares a snapshot that
    // does not change while it is checked.
    access_->locked([&] { a = client_.services().applied(); });
    return a;
  }

  std::unique_ptr<PreferencesDialog> dialog;
};

TEST_F(PreferencesTest, EachControlWritesItsSettingAndTheEngineFollowsAfterApply) {
  // The folder flags are set before the values are typed because their fields are disabled while
  // the flag is off, as the next test checks.
  settings().general.dir_completed_download_flag = 1;
  settings().general.dir_autoload_flag = 1;
  const std::string done = root_ / "done";
  const std::string watch = root_ / "watch";
  struct Case {
    int page;
    const char* key;
    QString input;
    std::u16string stored;
    // Read by the loop below only when the function is set; the cases without one check the stored
    // text alone.
    std::function<int64_t(const AppliedSettings&)> engine;  // nothing to compare when empty
    int64_t engine_value;
  };
  const Case cases[] = {
      {2, "bind_port", "40123", u"40123", [](const AppliedSettings& a) { return a.listen.port; }, 40123},
      {2, "upnp", "0", u"0", [](const AppliedSettings& a) { return a.engine.upnp; }, 0},
      {2, "tracker_ip", "10.1.2.3", u"10.1.2.3", [](const AppliedSettings& a) { return a.engine.tracker_ip; },
       0x0A010203},
      {2, "max_dl_rate", "250", u"250", {}, 0},
      {3, "conns_globally", "123", u"123", [](const AppliedSettings& a) { return a.engine.conns_globally; }, 123},
      {3, "conns_per_torrent", "40", u"40", [](const AppliedSettings& a) { return a.engine.conns_per_torrent; },
       40},
      // One of the slots is the optimistic one.
      {3, "ul_slots_per_torrent", "6", u"6", [](const AppliedSettings& a) { return a.engine.upload_slots; }, 5},
      {3, "max_active_downloads", "3", u"3",
       [](const AppliedSettings& a) { return a.engine.max_active_downloads; }, 3},
      {3, "prealloc_space", "1", u"1", [](const AppliedSettings& a) { return a.engine.prealloc_space; }, 1},
      {4, "seeds_prioritized", "1", u"1", [](const AppliedSettings& a) { return a.engine.seeds_prioritized; }, 1},
      {1, "dir_completed_download", QString::fromStdString(done), wide(done), [&](const AppliedSettings& a) {
         // The folder comparisons are turned into 1 or 0 so they fit the same int64_t check as the
         // numeric cases.
         return int64_t(a.folders.completed_download == wide(done));
       }, 1},
      {6, "dir_autoload", QString::fromStdString(watch), wide(watch), [&](const AppliedSettings& a) {
         return int64_t(a.autoload_folder == wide(watch));
       }, 1},
      {6, "proxy_type", "2", u"2", {}, 0},
      {0, "update_gui_every", "4", u"4", {}, 0},
      {0, "confirm_exit", "0", u"0", {}, 0},
  };
  // Every case is entered before a single apply, so this also shows that changes on several pages
  // go through in one pass.
  for (const Case& c : cases) enter(c.page, c.key, c.input);
  EXPECT_TRUE(dialog->apply_button()->isEnabled());
  ScriptedAsker asker;
  ScopedAsker scope(asker);
  // Apply must succeed without asking anything, and afterwards the button is disabled again
  // because nothing is left unapplied.
  ASSERT_TRUE(dialog->apply());
  EXPECT_TRUE(asker.questions().empty());
  EXPECT_FALSE(dialog->apply_button()->isEnabled());
  const AppliedSettings a = applied();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(stored(c.key), c.stored);
    if (c.engine) {
      EXPECT_EQ(c.engine(a), c.engine_value);
    }
  }
  // Saved: settings.dat read back holds the same values.
  Settings reread;
  // Reads settings.dat back from disk to prove apply also saved the file, not just the in-memory
  // settings.
  ASSERT_EQ(load_settings_file(reread, data_file_path(u"settings.dat")), FileLoadOutcome::loaded);
  EXPECT_EQ(reread.general.max_dl_rate, 250);
  EXPECT_EQ(reread.general.bind_port, 40123);
}

TEST_F(PreferencesTest, ACheckBoxEnablesTheControlsThatFollowIt) {
  struct Case {
    int page;
    const char* box;
    std::vector<const char*> dependents;
    std::vector<const char*> independent;
  };
  const Case cases[] = {
      {1, "dir_completed_download_flag", {"dir_completed_download", "move_if_defdir", "dir_add_label"},
       {"dir_torrent_files_flag"}},
      {1, "dir_active_download_flag", {"dir_active_download"}, {"dir_completed_download_flag"}},
      {2, "max_ul_rate_seed_flag", {"max_ul_rate_seed"}, {"max_dl_rate"}},
      {4, "seed_prio_limitul_flag", {"seed_prio_limitul"}, {"seeds_prioritized"}},
      {5, "sched_enable", {"sched_ul_rate", "sched_dl_rate"}, {}},
      {6, "dir_autoload_flag", {"dir_autoload", "dir_autoload_delete"}, {"proxy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box);
    // On, off and on again, so the dependents are seen both turning off and coming back on.
    for (bool on : {true, false, true}) {
      enter(c.page, c.box, on ? "1" : "0");
      for (const char* d : c.dependents) EXPECT_EQ(dialog->control(d)->isEnabled(), on) << d;
      for (const char* d : c.independent) EXPECT_TRUE(dialog->control(d)->isEnabled()) << d;
    }
  }
  enter(5, "sched_enable", "0");
  // Turning the schedule off also disables the whole scheduler table, not only the two rate
  // fields.
  EXPECT_FALSE(dialog->scheduler()->isEnabled());
  // Loading follows the stored flags without counting as a change.
  settings().general.max_ul_rate_seed_flag = false;
  PreferencesDialog fresh(*access_);
  fresh.show_page(2);
  EXPECT_FALSE(fresh.control("max_ul_rate_seed")->isEnabled());
  EXPECT_FALSE(fresh.apply_button()->isEnabled());
}

TEST_F(PreferencesTest, ARefusedFieldNamesItselfAndTheRuleAndNothingIsStored) {
  struct Case {
    int page;
    const char* key;
    QString text;
    std::u16string_view rule;  // empty: accepted
    std::u16string_view field;
  };
  const Case cases[] = {
      {2, "bind_port", "0", kBadPortText, u"Port used for incoming connections"},
      {2, "bind_port", "65536", kBadPortText, u"Port used for incoming connections"},
      {2, "bind_port", "abc", kBadPortText, u"Port used for incoming connections"},
      {2, "bind_port", "1", {}, {}},
      {2, "bind_port", "65535", {}, {}},
      {2, "tracker_ip", "1.2.3", kBadTrackerIpText, u"IP to report to tracker"},
      {2, "tracker_ip", "255.255.255.255", kBadTrackerIpText, u"IP to report to tracker"},
      {2, "tracker_ip", "", {}, {}},
      {2, "max_ul_rate_seed", "12x", kBadIntegerText, u"Alternate upload rate when not downloading (kB/s)"},
      {3, "conns_globally", "", kBadIntegerText, u"Global maximum number of connections"},
      {5, "sched_dl_rate", "", {}, {}},
      {5, "sched_dl_rate", "fast", kBadIntegerText, u"Limited download rate (kB/s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::qs(c.field).toStdString() + " <- " + c.text.toStdString());
    // Set before the dialog is rebuilt, because the dialog reads these flags when it loads and
    // otherwise the dependent fields would refuse typing.
    settings().general.max_ul_rate_seed_flag = true;  // so the dependent fields take typing
    settings().general.sched_enable = 1;
    // A fresh dialog for each case keeps text typed for an earlier case from reaching this one.
    dialog = std::make_unique<PreferencesDialog>(*access_);
    settings().general.max_dl_rate = 5;
    // The stored 5 and the typed 77 tell the outcomes apart: 77 after an accepted apply, 5 after a
    // refusal, which shows nothing was stored.
    enter(2, "max_dl_rate", "77");  // a good field on a page before the bad one
    enter(c.page, c.key, c.text);
    // Moving away to page 0 lets current_page() prove that a refusal brings the offending page
    // back to the front.
    dialog->show_page(0);
    ScriptedAsker asker;
    ScopedAsker scope(asker);
    const bool applied = dialog->apply();
    if (c.rule.empty()) {
      EXPECT_TRUE(applied);
      EXPECT_TRUE(asker.questions().empty());
      EXPECT_EQ(settings().general.max_dl_rate, 77);
      continue;
    }
    EXPECT_FALSE(applied);
    ASSERT_EQ(asker.questions().size(), 1u);
    // The message is the field's label, a blank line, then the rule's text, asked once with the
    // error icon.
    EXPECT_EQ(asker.questions()[0].text, std::u16string(c.field) + u"\n\n" + std::u16string(c.rule));
    EXPECT_EQ(asker.questions()[0].style & ask::icon_mask, ask::icon_error);
    EXPECT_EQ(dialog->current_page(), c.page);
    EXPECT_EQ(settings().general.max_dl_rate, 5) << "stored half";
  }
  // The only accepted tracker_ip entry was empty and the refused ones stored nothing, so the
  // stored value ends up empty.
  EXPECT_EQ(stored("tracker_ip"), u"");
}

TEST_F(PreferencesTest, TheSeedingGoalIsShownAndStoredInItsUnits) {
  settings().general.seed_time = 6000;
  settings().general.seed_ratio = 2500;
  dialog = std::make_unique<PreferencesDialog>(*access_);
  dialog->show_page(4);
  // The ratio field shows the stored value divided by ten, so 2500 reads "250" and the typed "150"
  // is stored as 1500.
  EXPECT_EQ(dialog->ratio_field()->text(), "250");
  EXPECT_EQ(dialog->seed_time_list()->currentText(), "<= 90 minutes");
  dialog->ratio_field()->setText("150");
  dialog->seed_time_list()->setCurrentIndex(3);
  ASSERT_TRUE(dialog->apply());
  EXPECT_EQ(settings().general.seed_ratio, 1500);
  // Entry 3 of the seed time list stores 10800 seconds, and the engine applies the same numbers.
  EXPECT_EQ(settings().general.seed_time, 10800);
  EXPECT_EQ(applied().engine.seed_ratio, 1500);
  EXPECT_EQ(applied().engine.seed_time, 10800);
}

TEST_F(PreferencesTest, DraggingAcrossTheSchedulerPaintsTheStateOfTheFirstCell) {
  settings().general.sched_enable = 1;
  dialog = std::make_unique<PreferencesDialog>(*access_);
  dialog->show_page(5);
  SchedulerTable* table = dialog->scheduler();
  // A fixed size makes the cell grid predictable: 24 columns of (481-25)/24 = 19 px after a 24 px
  // label strip, and 9 rows of (181-1)/9 = 20 px.
  table->resize(481, 181);
  const int w = table->width(), h = table->height();
  // The centre of Tuesday's cells, from 3:00 to 8:00.
  auto centre = [&](int day, int hour) {
    // For example day 1, hour 3 gives x from 81 to 100 and y from 20 to 40, a centre of (90.5,
    // 30).
    const int x0 = hour * (w - 25) / 24 + 24, x1 = (hour + 1) * (w - 25) / 24 + 24;
    const int y0 = day * (h - 1) / 9, y1 = (day + 1) * (h - 1) / 9;
    return QPointF((x0 + x1) / 2.0, (y0 + y1) / 2.0);
  };
  auto send = [&](QEvent::Type type, QPointF at, Qt::MouseButtons held) {
    // Every event names the left button, while `held` says whether it is still down; releases pass
    // NoButton as held.
    QMouseEvent e(type, at, table->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
    QApplication::sendEvent(table, &e);
  };
  send(QEvent::MouseButtonPress, centre(1, 3), Qt::LeftButton);
  for (int hour = 4; hour <= 8; ++hour) send(QEvent::MouseMove, centre(1, hour), Qt::LeftButton);
  EXPECT_EQ(table->hover_text(), "Tuesday, 8:00 - 8:59");
  send(QEvent::MouseButtonRelease, centre(1, 8), Qt::NoButton);
  send(QEvent::MouseMove, centre(1, 10), Qt::NoButton);  // released: paints nothing
  // A press on a limited cell turns it off.
  send(QEvent::MouseButtonPress, centre(1, 5), Qt::LeftButton);
  send(QEvent::MouseButtonRelease, centre(1, 5), Qt::NoButton);
  // The table edits a copy: the settings still hold 0 for Tuesday 3:00 until apply.
  EXPECT_EQ(settings().general.sched_table[24 + 3], 0) << "edited before OK";
  ASSERT_TRUE(dialog->apply());
  const auto& cells = settings().general.sched_table;
  for (int hour = 0; hour < 24; ++hour) {
    // Expected Tuesday after apply: hour 5 at 2, hours 3 to 8 otherwise at 1, and every other hour
    // at 0.
    const int want = hour == 5 ? 2 : hour >= 3 && hour <= 8 ? 1 : 0;
    EXPECT_EQ(cells[size_t(24 + hour)], want) << hour;
  }
  // Monday 0:00 and Wednesday 4:00 stay 0, so painting never left the row where the press began.
  EXPECT_EQ(cells[0], 0);
  EXPECT_EQ(cells[48 + 4], 0);
}

TEST_F(PreferencesTest, CancelDropsTheSchedulerCopyAndUnopenedPagesStayUntouched) {
  settings().general.sched_enable = 1;
  settings().general.max_dl_rate = 33;
  dialog = std::make_unique<PreferencesDialog>(*access_);
  dialog->show_page(5);
  // Cells set on the dialog's scheduler copy only; reject must drop them, leaving the stored table
  // at 0.
  dialog->scheduler()->set_cells({2, 2, 2});
  dialog->reject();
  EXPECT_EQ(settings().general.sched_table[0], 0);
  // Only page 0 opened: OK stores it and nothing else; the same language
  // again asks nothing.
  PreferencesDialog only_first(*access_);
  ScriptedAsker asker;
  ScopedAsker scope(asker);
  // Changed after the dialog loaded page 0 only; since the page holding max_dl_rate was never
  // created, apply does not write its loaded 33 back over this 44.
  settings().general.max_dl_rate = 44;
  ASSERT_TRUE(only_first.apply());
  EXPECT_EQ(settings().general.max_dl_rate, 44);
  EXPECT_TRUE(asker.questions().empty());
  EXPECT_FALSE(only_first.page_created(2));
}

TEST_F(PreferencesTest, TheAdvancedListSetsResetsAndFlipsAtOnce) {
  dialog->show_page(kAdvancedPage);
  AdvancedPage* page = dialog->advanced();
  ASSERT_NE(page, nullptr);
  // A boolean row enables the true and false buttons and disables Set, which only numeric rows
  // use.
  ASSERT_TRUE(page->select("net.low_cpu"));
  EXPECT_TRUE(page->true_button()->isEnabled());
  EXPECT_FALSE(page->set_button()->isEnabled());
  const bool was = settings().general.net_low_cpu;
  (was ? page->false_button() : page->true_button())->click();
  EXPECT_EQ(settings().general.net_low_cpu, !was);
  // Double-clicking a boolean row flips it back at once, with no Set or Apply.
  page->list()->itemDoubleClicked(page->list()->currentItem(), 0);
  EXPECT_EQ(settings().general.net_low_cpu, was);

  ASSERT_TRUE(page->select("net.max_halfopen"));
  EXPECT_FALSE(page->true_button()->isEnabled());
  EXPECT_TRUE(page->value_field()->isEnabled());
  page->value_field()->setText("17");
  page->set_button()->click();
  EXPECT_EQ(settings().general.net_max_halfopen, 17);
  // A value that was set shows with a leading asterisk in the list.
  EXPECT_EQ(page->list()->currentItem()->text(1), "*17");
  page->reset_button()->click();
  EXPECT_NE(settings().general.net_max_halfopen, 17);
  // After reset the row's value and the value field start with the same character, so the row no
  // longer shows the asterisk.
  EXPECT_EQ(page->list()->currentItem()->text(1).front(), QChar(page->value_field()->text().front()));
  // Independent of Cancel.
  page->value_field()->setText("9");
  page->set_button()->click();
  dialog->reject();
  // Set writes straight to the settings, so rejecting the dialog keeps 9.
  EXPECT_EQ(settings().general.net_max_halfopen, 9);
  // Shift-only rows appear only when asked for.
  EXPECT_FALSE(page->select("ul_rate_download_thres"));
  // The third constructor argument asks for the shift-only rows in the advanced list.
  PreferencesDialog with_shift(*access_, nullptr, true);
  with_shift.show_page(kAdvancedPage);
  EXPECT_TRUE(with_shift.advanced()->select("ul_rate_download_thres"));
}

TEST(PreferencesRules, PortsIntegersAndSeedTimes) {
  // parse_integer trims spaces and takes a sign, refuses anything outside the int32 range and
  // refuses exponent notation.
  EXPECT_EQ(parse_integer(u" -12 "), -12);
  EXPECT_EQ(parse_integer(u"2147483648"), std::nullopt);
  EXPECT_EQ(parse_integer(u"-2147483648"), INT32_MIN);
  EXPECT_EQ(parse_integer(u"1e3"), std::nullopt);
  EXPECT_EQ(parse_decimal(u"12.5"), 12.5);
  EXPECT_EQ(parse_decimal(u"."), std::nullopt);
  EXPECT_EQ(seed_time_index(5399), 0);
  EXPECT_EQ(seed_time_index(6000), 1);
  EXPECT_EQ(seed_time_index(200000), 16);
  // Any tick, including 0 and the largest value, gives a port in 3000..9999.
  for (uint32_t tick : {0u, 1u, 123456u, 0xFFFFFFFFu}) {
    EXPECT_GE(random_port(tick), 3000);
    EXPECT_LT(random_port(tick), 10000);
  }
  // Tick 1 is pinned to one exact value, which lies in that 3000..9999 range.
  EXPECT_EQ(random_port(1), 0xDEADBEEFu % 7000 + 3000);
}

}  // namespace
}  // namespace vx::ui

namespace vx::ui {
namespace {

// Every page drawn; with VELLOX_SCREENSHOT_DIR set the pictures are kept
// there (docs/preferences-<n>.png).
TEST_F(PreferencesTest, EveryPageDrawsAndCtrlPOpensTheDialog) {
  settings().general.sched_enable = 1;
  // Cells of both nonzero states, on two days, so the scheduler page's picture shows more than an
  // empty grid.
  settings().general.sched_table[9] = 1;
  settings().general.sched_table[24 + 20] = 2;
  dialog = std::make_unique<PreferencesDialog>(*access_);
  dialog->show();
  const char* dir = getenv("VELLOX_SCREENSHOT_DIR");
  for (int page = 0; page < kPreferencePages; ++page) {
    dialog->show_page(page);
    if (page == kAdvancedPage) dialog->advanced()->select("net.max_halfopen");
    // Lets pending layout and paint events run so the grab shows the page as drawn.
    QApplication::processEvents();
    const QImage image = dialog->grab().toImage();
    EXPECT_FALSE(image.isNull());
    // Pictures are written only when VELLOX_SCREENSHOT_DIR is set; otherwise each page is just
    // checked to draw.
    if (dir) image.save(QString::fromLocal8Bit(dir) + QStringLiteral("/preferences-%1.png").arg(page));
  }
  // Closed before the main window opens its own Preferences dialog, so the modal widget found
  // below is the new one.
  dialog.reset();

  MainWindowServices s;
  s.tray_available = [] { return false; };
  s.open_url = [](const QString&) {};
  s.quit = [] {};
  MainWindow window(*access_, s);
  window.show();
  bool opened = false;
  // Queued before the trigger; since `opened` is checked as soon as trigger returns, it must run
  // in an event loop turning during the trigger, where it records the modal Preferences dialog and
  // rejects it so the trigger can return.
  QTimer::singleShot(0, [&] {
    if (auto* d = dynamic_cast<PreferencesDialog*>(QApplication::activeModalWidget())) {
      opened = true;
      d->reject();
    }
  });
  QAction* preferences = nullptr;
  // The action is found by its Ctrl+P shortcut; if several carry it, the last one found is used.
  for (QAction* a : window.findChildren<QAction*>())
    if (a->shortcut() == QKeySequence(QStringLiteral("Ctrl+P"))) preferences = a;
  ASSERT_NE(preferences, nullptr);
  EXPECT_TRUE(preferences->isEnabled());
  preferences->trigger();
  EXPECT_TRUE(opened);
}

}  // namespace
}  // namespace vx::ui
