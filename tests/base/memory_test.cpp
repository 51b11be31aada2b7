/*
 * Tests the out-of-memory wait and a block-based object pool. The memory tests inject a notifier
 * that blocks like a modal dialog and a sleep hook that counts one-second waits, so
 * wait_for_memory runs with no real shortage or delay. The pool test counts live objects through a
 * static counter to check construction, destruction, free-list reuse order and block growth.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/memory.h"
#include "base/object_pool.h"

namespace vx {
namespace {

// A notifier that records messages and holds "the dialog" open until the
// test presses OK.
struct FakeDialog {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> shown;
  bool ok_pressed = false;
};
// The notifier hook takes a plain function pointer, so the fake reaches its dialog through this
// global and not through a capture.
FakeDialog* g_dialog = nullptr;
std::atomic<int> g_sleeps{0};

// The fake records the message and wakes the test, then blocks for up to 10 s until OK is pressed;
// meanwhile the message counts as standing.
void fake_notifier(const char* message) {
  std::unique_lock lock(g_dialog->mutex);
  g_dialog->shown.push_back(message);
  g_dialog->cv.notify_all();
  g_dialog->cv.wait_for(lock, std::chrono::seconds(10), [] { return g_dialog->ok_pressed; });
}

void fake_sleep(uint32_t ms) {
  // Only one-second sleeps are counted, and other durations pass without effect.
  if (ms == 1000) g_sleeps++;
}

// Polls up to 1000 times at 10 ms, about ten seconds, and then returns a final check.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST(Memory, MessageText) {
  EXPECT_EQ(out_of_memory_message(1234),
            "The system ran out of memory. Unable to allocate 1234 bytes.\nPlease close some applications and press OK.");
}

TEST(Memory, OneMessageStandsWhileSeveralRoundsWait) {
  FakeDialog dialog;
  g_dialog = &dialog;
  g_sleeps = 0;
  set_out_of_memory_notifier(&fake_notifier);
  set_memory_wait_sleep(&fake_sleep);

  // These calls return while the fake dialog is still blocked, because the standing check below
  // needs the dialog open; the notifier therefore runs apart from the caller.
  wait_for_memory(4096);
  wait_for_memory(8192);
  wait_for_memory(8192);
  EXPECT_EQ(g_sleeps.load(), 3);  // every round sleeps its second
  {
    std::unique_lock lock(dialog.mutex);
    ASSERT_TRUE(dialog.cv.wait_for(lock, std::chrono::seconds(10), [&] { return !dialog.shown.empty(); }));
  }
  EXPECT_TRUE(out_of_memory_message_standing());

  {
    std::lock_guard lock(dialog.mutex);
    dialog.ok_pressed = true;
  }
  dialog.cv.notify_all();
  ASSERT_TRUE(wait_until([] { return !out_of_memory_message_standing(); }));
  {
    std::lock_guard lock(dialog.mutex);
    // Three rounds produced one message, which names the first size, 4096.
    ASSERT_EQ(dialog.shown.size(), 1u);
    EXPECT_EQ(dialog.shown[0], out_of_memory_message(4096));
  }

  // After OK a new shortage shows again, here through the new handler with
  // the size named by a hint.
  install_memory_waiter();
  {
    // Calling the installed new handler directly acts as a failed allocation, and the hint
    // supplies 777 as the size it reports.
    AllocationSizeHint hint(777);
    std::get_new_handler()();
  }
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(dialog.mutex);
    return dialog.shown.size() == 2;
  }));
  ASSERT_TRUE(wait_until([] { return !out_of_memory_message_standing(); }));
  EXPECT_EQ(dialog.shown[1], out_of_memory_message(777));

  // Resets the global hooks so later tests get the defaults.
  std::set_new_handler(nullptr);
  set_out_of_memory_notifier(nullptr);
  set_memory_wait_sleep(nullptr);
  g_dialog = nullptr;
}

struct Counted {
  static int alive;
  explicit Counted(int v) : value(v) { alive++; }
  ~Counted() { alive--; }
  int value;
  char pad[28];
};
int Counted::alive = 0;

TEST(ObjectPool, BlocksFreeListAndReuse) {
  // Each block holds 3 objects.
  ObjectPool<Counted> pool(3);
  Counted* a = pool.create(1);
  Counted* b = pool.create(2);
  Counted* c = pool.create(3);
  EXPECT_EQ(pool.block_count(), 1u);
  EXPECT_EQ(pool.free_count(), 0u);
  // Objects come out of the block in order.
  EXPECT_EQ(reinterpret_cast<char*>(b) - reinterpret_cast<char*>(a),
            reinterpret_cast<char*>(c) - reinterpret_cast<char*>(b));
  EXPECT_GT(b, a);

  // The fourth object opens a second block, and that block's other two slots go onto the free
  // list.
  Counted* d = pool.create(4);  // a new block
  EXPECT_EQ(pool.block_count(), 2u);
  EXPECT_EQ(pool.free_count(), 2u);
  EXPECT_EQ(Counted::alive, 4);

  // Returned objects go to the head: last returned, first reused.
  pool.destroy(a);
  pool.destroy(c);
  EXPECT_EQ(Counted::alive, 2);
  EXPECT_EQ(pool.create(5), c);
  EXPECT_EQ(pool.create(6), a);
  EXPECT_EQ(a->value, 6);
  EXPECT_EQ(pool.block_count(), 2u);  // memory is never returned or taken anew

  {
    // The owner returned by make destroys the object at scope exit, which drops alive from 5 to 4.
    auto owned = pool.make(7);
    EXPECT_EQ(owned->value, 7);
    EXPECT_EQ(Counted::alive, 5);
  }
  EXPECT_EQ(Counted::alive, 4);
  for (Counted* p : {a, b, c, d}) pool.destroy(p);
  EXPECT_EQ(Counted::alive, 0);
  // Two blocks of 3 give 6 free slots once every object is back.
  EXPECT_EQ(pool.free_count(), 6u);
}

}  // namespace
}  // namespace vx
