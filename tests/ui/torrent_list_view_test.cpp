// The torrent list as a widget over a running engine: rows for every
// torrent, header clicks that sort and reverse, the selection kept across
// refreshes, context-menu commands on every selected torrent, labels, and
// the column layout saved and restored.
#include <QAction>
#include <QHeaderView>
#include <QMenu>
#include <QTest>
#include <chrono>
#include <thread>

#include "base/asker.h"
#include "engine/torrent.h"
#include "engine/torrent_list.h"
#include "ui/torrent_list_view.h"
#include "ui/menu_table.h"
#include "ui/torrent_menu.h"
#include "ui_test_support.h"

namespace vx::ui {
namespace {

using namespace std::chrono_literals;

class TorrentListTest : public test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (HasFatalFailure()) return;
    // Room for all three to run.
    settings().general.max_active_downloads = 10;
    settings().general.max_active_torrent = 10;
    apply_settings(client_.services());
    // Three torrents without data (so they download) in their own folder.
    for (const char* name : {"carrot", "apple", "banana"}) add(make_torrent(name, 70000, 3), root_ / "dl");
    TorrentListServices services;
    services.ask_label = [this](const std::u16string& initial) {
      label_asked_with = initial;
      return label_answer;
    };
    services.open_folder = [this](const std::u16string& folder) { opened.push_back(folder); };
    view = std::make_unique<TorrentListView>(*access_, services);
    view->resize(900, 300);
    view->show();
    wait_until_checked();
    view->refresh();
  }
  void TearDown() override {
    view.reset();
    EngineFixture::TearDown();
  }

  // The data check of absent files ends quickly and the queue lets them
  // run at its next step; until then the status reads "Checked" or
  // "Queued".
  void wait_until_checked() {
    for (int i = 0; i < 200; ++i) {
      bool waiting = false;
      access_->locked([&] {
        for (const auto& t : client_.services().torrents) waiting |= t->has_state(kStateChecking) || !t->has_state(kStateRunning);
      });
      if (!waiting) return;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    const auto* model = view->model();
    for (int r = 0; r < model->rowCount(); ++r) out.push_back(model->index(r, kColName).data().toString().toStdString());
    return out;
  }
  std::string cell(int row, int column) const {
    return view->model()->index(row, column).data().toString().toStdString();
  }
  int row_of(const std::string& name) const {
    const auto n = names();
    return int(std::find(n.begin(), n.end(), name) - n.begin());
  }
  void select(std::initializer_list<const char*> which) {
    std::vector<Sha1Digest> ids;
    for (const char* name : which)
      for (const TorrentRow& r : static_cast<TorrentListModel*>(view->model())->rows())
        if (test::qs(r.name).toStdString() == name) ids.push_back(r.id);
    view->select_ids(ids);
  }
  // Triggers the context menu's item for `command`; false when greyed.
  bool choose(int command) {
    std::unique_ptr<QMenu> menu(view->build_context_menu());
    if (!menu) return false;
    QAction* a = find_command_action(menu.get(), command);
    if (!a || !a->isEnabled()) return false;
    a->trigger();
    return true;
  }
  // The engine's own view of a torrent.
  uint8_t state_of(const std::string& name) {
    uint8_t state = 0xFF;
    access_->locked([&] {
      for (const auto& t : client_.services().torrents)
        if (test::qs(t->name()).toStdString() == name) state = t->state;
    });
    return state;
  }

  std::unique_ptr<TorrentListView> view;
  std::optional<std::u16string> label_answer;
  std::u16string label_asked_with = u"(not asked)";
  std::vector<std::u16string> opened;
};

TEST_F(TorrentListTest, EveryTorrentIsARowSortedByNameAndHeaderClicksReverse) {
  EXPECT_EQ(names(), (std::vector<std::string>{"apple", "banana", "carrot"}));
  EXPECT_EQ(cell(0, kColStatus), "Downloading");
  EXPECT_EQ(cell(0, kColSize), "68.3 kB");
  EXPECT_EQ(cell(0, kColDone), "0.0 %");
  EXPECT_EQ(cell(row_of("carrot"), kColQueue), "1");  // added first
  // A click on the Name header reverses; a click on "#" sorts by queue.
  QHeaderView* h = view->header();
  QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, QPoint(h->sectionViewportPosition(kColName) + 5, 5));
  EXPECT_EQ(names(), (std::vector<std::string>{"carrot", "banana", "apple"}));
  EXPECT_TRUE(view->column_state().descending);
  QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, QPoint(h->sectionViewportPosition(kColQueue) + 5, 5));
  EXPECT_EQ(names(), (std::vector<std::string>{"carrot", "apple", "banana"}));
  EXPECT_FALSE(view->column_state().descending);
  EXPECT_EQ(view->column_state().sort_column, kColQueue);
}

TEST_F(TorrentListTest, SelectionFollowsTheTorrentsAcrossSortsAndRefreshes) {
  select({"apple", "carrot"});
  view->sort_by_column(kColName);  // now descending: carrot, banana, apple
  view->refresh();
  std::vector<std::string> selected;
  for (const TorrentRow* r : view->selected_rows()) selected.push_back(test::qs(r->name).toStdString());
  EXPECT_EQ(selected, (std::vector<std::string>{"carrot", "apple"}));
  EXPECT_FALSE(view->selectionModel()->isRowSelected(row_of("banana"), {}));
}

TEST_F(TorrentListTest, ContextMenuCommandsApplyToEverySelectedTorrent) {
  select({"apple", "banana"});
  // Both run under the queue: Start is greyed, Stop is not.
  {
    std::unique_ptr<QMenu> menu(view->build_context_menu());
    EXPECT_FALSE(find_command_action(menu.get(), kCmdStart)->isEnabled());
    EXPECT_TRUE(find_command_action(menu.get(), kCmdStop)->isEnabled());
    EXPECT_FALSE(find_command_action(menu.get(), kCmdProperties)->isEnabled());  // two selected
  }
  ASSERT_TRUE(choose(kCmdStop));
  EXPECT_EQ(state_of("apple") & (kStateRunning | kStateQueued), 0);
  EXPECT_EQ(state_of("banana") & (kStateRunning | kStateQueued), 0);
  EXPECT_NE(state_of("carrot") & kStateRunning, 0);  // not selected
  EXPECT_EQ(cell(row_of("apple"), kColStatus), "Stopped");
  EXPECT_EQ(cell(row_of("banana"), kColStatus), "Stopped");

  ASSERT_TRUE(choose(kCmdForceStart));
  EXPECT_EQ(cell(row_of("apple"), kColStatus), "Downloading [F]");
  EXPECT_EQ(cell(row_of("banana"), kColStatus), "Downloading [F]");
  ASSERT_TRUE(choose(kCmdPause));
  EXPECT_EQ(cell(row_of("banana"), kColStatus), "Paused");
  ASSERT_TRUE(choose(kCmdPriorityHigh));
  {
    std::unique_ptr<QMenu> menu(view->build_context_menu());
    EXPECT_TRUE(find_command_action(menu.get(), kCmdPriorityHigh)->isChecked());
    EXPECT_FALSE(find_command_action(menu.get(), kCmdPriorityNormal)->isChecked());
  }
  // Move down: both pass their one neighbour below.
  view->sort_by_column(kColQueue);
  select({"carrot"});
  ASSERT_TRUE(choose(kCmdMoveDown));
  EXPECT_EQ(cell(row_of("carrot"), kColQueue), "2");
}

TEST_F(TorrentListTest, RemoveAsksFirstWhenConfirmationIsOn) {
  settings().general.confirm_when_deleting = 1;
  ScriptedAsker asker({ask::answer_cancel, ask::answer_ok});
  ScopedAsker scope(asker);
  select({"apple", "carrot"});
  QTest::keyClick(view.get(), Qt::Key_Delete);  // Cancel
  EXPECT_EQ(names().size(), 3u);
  ASSERT_TRUE(choose(kCmdRemove));  // OK
  EXPECT_EQ(names(), (std::vector<std::string>{"banana"}));
  ASSERT_EQ(asker.questions().size(), 2u);
  EXPECT_EQ(test::qs(asker.questions()[0].text), test::qs(kRemoveQuestion));
  EXPECT_TRUE(asker.questions()[0].style & ask::default_button2);
  EXPECT_TRUE(view->selected_rows().empty());
}

TEST_F(TorrentListTest, DeletingDataAsksEvenWithoutConfirmation) {
  settings().general.confirm_when_deleting = 0;
  ScriptedAsker asker({ask::answer_cancel});
  ScopedAsker scope(asker);
  select({"apple"});
  ASSERT_TRUE(choose(kCmdRemoveData));
  EXPECT_EQ(names().size(), 3u);
  ASSERT_EQ(asker.questions().size(), 1u);
  EXPECT_EQ(test::qs(asker.questions()[0].text), test::qs(kDeleteDataQuestion));
}

TEST_F(TorrentListTest, LabelsFromTheInputBoxAndTheSubmenu) {
  select({"apple", "banana"});
  label_answer = u"fruit";
  ASSERT_TRUE(choose(kCmdNewLabel));
  EXPECT_EQ(test::qs(label_asked_with).toStdString(), "");
  EXPECT_EQ(cell(row_of("apple"), kColLabel), "fruit");
  EXPECT_EQ(cell(row_of("banana"), kColLabel), "fruit");
  EXPECT_EQ(cell(row_of("carrot"), kColLabel), "");
  // The label is now offered, checked for the fruit, and given to carrot.
  select({"carrot"});
  {
    std::unique_ptr<QMenu> menu(view->build_context_menu());
    QAction* fruit = find_command_action(menu.get(), kCmdFirstLabel);
    ASSERT_NE(fruit, nullptr);
    EXPECT_EQ(fruit->text().toStdString(), "fruit");
    EXPECT_FALSE(fruit->isChecked());
  }
  ASSERT_TRUE(choose(kCmdFirstLabel));
  EXPECT_EQ(cell(row_of("carrot"), kColLabel), "fruit");
  // An empty answer clears; the input box starts from the shared label.
  select({"apple", "carrot"});
  label_answer = u"";
  ASSERT_TRUE(choose(kCmdNewLabel));
  EXPECT_EQ(test::qs(label_asked_with).toStdString(), "fruit");
  EXPECT_EQ(cell(row_of("apple"), kColLabel), "");
  EXPECT_EQ(cell(row_of("banana"), kColLabel), "fruit");
}

TEST_F(TorrentListTest, EnterOpensTheSaveFolderOfTheFirstSelected) {
  select({"banana"});
  QTest::keyClick(view.get(), Qt::Key_Return);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(test::qs(opened[0]).toStdString().find("/dl"), std::string::npos);
}

TEST_F(TorrentListTest, ColumnLayoutIsSavedAndRestored) {
  QHeaderView* h = view->header();
  // Hide "Peers" through the header menu, widen Name, move Status first.
  {
    std::unique_ptr<QMenu> menu(view->build_header_menu());
    QAction* peers = nullptr;
    for (QAction* a : menu->actions())
      if (a->text() == QStringLiteral("Peers")) peers = a;
    ASSERT_NE(peers, nullptr);
    EXPECT_TRUE(peers->isChecked());
    peers->trigger();
  }
  EXPECT_TRUE(h->isSectionHidden(kColPeers));
  h->resizeSection(kColName, 321);
  h->moveSection(h->visualIndex(kColStatus), 0);
  view->sort_by_column(kColSize);
  view->sort_by_column(kColSize);
  const std::string saved = view->save_state();
  ASSERT_EQ(saved.size(), 3u * kTorrentColumnCount + 1);

  TorrentListServices none;
  TorrentListView again(*access_, none);
  again.restore_state(saved);
  QHeaderView* h2 = again.header();
  EXPECT_TRUE(h2->isSectionHidden(kColPeers));
  EXPECT_FALSE(h2->isSectionHidden(kColSeeds));
  EXPECT_TRUE(h2->isSectionHidden(kColTracker));  // hidden by default
  EXPECT_EQ(h2->sectionSize(kColName), 321);
  EXPECT_EQ(h2->visualIndex(kColStatus), 0);
  EXPECT_EQ(again.column_state().sort_column, kColSize);
  EXPECT_TRUE(again.column_state().descending);
  // Showing the column again keeps the other widths; Reset gives defaults.
  again.toggle_column(kColPeers);
  EXPECT_FALSE(h2->isSectionHidden(kColPeers));
  EXPECT_EQ(h2->sectionSize(kColName), 321);
  again.reset_columns();
  EXPECT_EQ(h2->sectionSize(kColName), 200);
  EXPECT_EQ(h2->visualIndex(kColStatus), kColStatus);
  // A stored value of the wrong length is ignored.
  again.restore_state(saved.substr(2));
  EXPECT_EQ(again.save_state(), encode_column_state(default_column_state(torrent_columns())));
}

}  // namespace
}  // namespace vx::ui
