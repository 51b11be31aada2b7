/*
 * Tests the log store, a ring of display lines capped at 512 in which each line is prefixed with a
 * time from an injected clock, and a notifier that fires once and then stays quiet until the
 * reader calls log_clear_pending. The fixture swaps in a fake clock and an empty store before each
 * test and restores the defaults afterwards. Writers call log_text, log_format or log_format8, and
 * readers call log_count and log_line by index, oldest line first.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vx {
namespace {

// Every test runs on an empty store with a clock it drives itself.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    // The first function is the millisecond tick and the second is the time of day in ms that
    // log_start_clock pairs with the current tick; the tick is atomic because the writer-thread
    // test reads it from several threads.
    log_set_clock({[this] { return tick_.load(); }, [this] { return midnight_ms_; }});
    log_set_notifier({});
    log_clear();
    // With midnight_ms_ at 0, lines logged before a test restarts the clock show 00:00:00 onward.
    log_start_clock();
  }
  void TearDown() override {
    log_set_notifier({});
    log_clear();
    // An empty clock object hands the store back its default time source.
    log_set_clock({});
  }

  // The text of a display line after its "[hh:mm:ss]  " time.
  static std::u16string text_of(size_t index) {
    const auto line = log_line(index);
    // The prefix "[hh:mm:ss]" is 10 characters and is followed by two spaces, so the text starts
    // at offset 12.
    return line ? line->substr(12) : u"(none)";
  }

  std::atomic<uint64_t> tick_{1'000'000};
  int64_t midnight_ms_ = 0;
};

TEST_F(LogTest, RingKeepsTheLatest512) {
  for (int i = 0; i < 512; ++i) log_format(u"line %d", i);
  EXPECT_EQ(log_count(), 512u);
  EXPECT_EQ(text_of(0), u"line 0");

  log_text(u"line 512");  // the 513th replaces the first
  EXPECT_EQ(log_count(), 512u);
  EXPECT_EQ(text_of(0), u"line 1");
  EXPECT_EQ(text_of(511), u"line 512");
  EXPECT_FALSE(log_line(512).has_value());  // index == count

  log_clear();
  EXPECT_EQ(log_count(), 0u);
  EXPECT_FALSE(log_line(0).has_value());
  log_text(u"after clear");
  EXPECT_EQ(text_of(0), u"after clear");
}

TEST_F(LogTest, DisplayClockRunsFromTheStartTime) {
  midnight_ms_ = (23 * 3600 + 59 * 60) * int64_t{1000};  // 23:59:00
  tick_ = 5000;
  log_start_clock();
  log_text(u"first");
  tick_ += 90'000;
  log_text(u"after midnight");
  // Elapsed time is 3,751,999 ms from the start: 23:59:00 plus 1:02:31.999 wraps past midnight to
  // 01:01:31, with the fraction dropped.
  tick_ += 3'600'000 + 61'999;
  log_text(u"later");
  EXPECT_EQ(log_line(0), std::u16string(u"[23:59:00]  first"));
  EXPECT_EQ(log_line(1), std::u16string(u"[00:00:30]  after midnight"));
  EXPECT_EQ(log_line(2), std::u16string(u"[01:01:31]  later"));
}

TEST_F(LogTest, OneNotificationUntilThePaneCatchesUp) {
  int calls = 0;
  log_text(u"before the pane exists");  // stored, nobody told
  log_set_notifier([&] { ++calls; });
  EXPECT_EQ(calls, 0);

  for (int i = 0; i < 10; ++i) log_format(u"burst %d", i);
  // Ten lines in one burst give one call, because the pending flag is still set.
  EXPECT_EQ(calls, 1);
  log_clear_pending();
  log_text(u"next");
  EXPECT_EQ(calls, 2);
  log_text(u"still pending");
  EXPECT_EQ(calls, 2);

  log_set_notifier({});
  log_clear_pending();
  log_text(u"unregistered");
  EXPECT_EQ(calls, 2);
  // Every line is stored whether or not anyone is told: 1 + 10 + 1 + 1 + 1 = 14.
  EXPECT_EQ(log_count(), 14u);
}

TEST_F(LogTest, NotifierMayReadTheStore) {
  // The notifier runs outside the store's lock, so it can read lines.
  std::u16string seen;
  // log_count() - 1 is valid here because the line is stored before the notifier runs.
  log_set_notifier([&] { seen = log_line(log_count() - 1).value_or(u""); });
  log_text(u"hello");
  EXPECT_EQ(seen.substr(12), u"hello");
}

TEST_F(LogTest, Format8ReadsTheAnsiCodePage) {
  // The 8-bit text is converted through the ANSI code page, so the byte above 0x7F comes out as
  // the wide character the test expects.
  log_format8("%s: %d \x80", "torrent", 3);
  log_format(u"%s: Piece %d complete", u"\u65E5\u672C", 7);
  EXPECT_EQ(text_of(0), u"torrent: 3 \u20AC");
  EXPECT_EQ(text_of(1), u"\u65E5\u672C: Piece 7 complete");
}

TEST_F(LogTest, WritersOnManyThreads) {
  std::atomic<int> calls{0};
  log_set_notifier([&] { calls.fetch_add(1); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 300; ++i) log_format(u"thread %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(log_count(), 512u);
  // 1,200 lines land but the ring keeps 512, and no one clears the pending flag, so only the first
  // line notifies.
  EXPECT_EQ(calls.load(), 1);
  for (size_t i = 0; i < log_count(); ++i) {
    EXPECT_EQ(text_of(i).substr(0, 7), u"thread ") << i;
  }
}

}  // namespace
}  // namespace vx
