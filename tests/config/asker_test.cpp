/*
 * Tests the asking layer. FixedAsker gives one set answer, ScriptedAsker plays a list of answers
 * and records each question, and ScopedAsker installs an asker as current_asker for its lifetime.
 * Every button set has a cautious answer, and that answer is given whenever the wanted answer is
 * not among the offered buttons.
 */
#include "base/asker.h"

#include <gtest/gtest.h>

#include <vector>

namespace vx {
namespace {

TEST(Asker, CautiousAnswerIsOfferedByEveryButtonSet) {
  const std::pair<int, int> cases[] = {
      {ask::ok, ask::answer_ok},
      {ask::ok_cancel, ask::answer_cancel},
      {ask::abort_retry_ignore, ask::answer_abort},
      {ask::yes_no_cancel, ask::answer_cancel},
      {ask::yes_no, ask::answer_no},
      {ask::retry_cancel, ask::answer_cancel},
  };
  for (auto [buttons, answer] : cases) {
    // The icon bits are ORed in to show that they do not disturb the lookup of the button set.
    const int style = buttons | ask::icon_warning;
    EXPECT_EQ(ask::cautious_answer(style), answer) << buttons;
    EXPECT_TRUE(ask::offers(style, answer)) << buttons;
  }
  EXPECT_FALSE(ask::offers(ask::yes_no, ask::answer_ok));
  EXPECT_FALSE(ask::offers(ask::abort_retry_ignore, ask::answer_yes));
}

TEST(Asker, FixedAskerFallsBackWhenItsAnswerIsNotOffered) {
  FixedAsker yes(ask::answer_yes);
  EXPECT_EQ(yes.ask(u"Delete?", ask::caption, ask::yes_no), ask::answer_yes);
  // abort_retry_ignore offers no yes, so the cautious abort comes back instead.
  EXPECT_EQ(yes.ask(u"Retry?", ask::caption, ask::abort_retry_ignore), ask::answer_abort);
  FixedAsker none;
  // With no answer given, FixedAsker answers cautiously for every style.
  EXPECT_EQ(none.ask(u"Delete?", ask::caption, ask::yes_no), ask::answer_no);
  EXPECT_EQ(none.ask(u"Note", ask::caption, ask::ok | ask::icon_information), ask::answer_ok);
}

TEST(Asker, ScriptedAskerAnswersInOrderAndRecords) {
  ScriptedAsker asker({ask::answer_retry, ask::answer_yes, ask::answer_ignore});
  EXPECT_EQ(asker.ask(u"a", u"c", ask::abort_retry_ignore), ask::answer_retry);
  // Yes is not a button here: the cautious answer, and the script moves on.
  EXPECT_EQ(asker.ask(u"b", u"c", ask::ok_cancel), ask::answer_cancel);
  EXPECT_EQ(asker.ask(u"c", u"c", ask::abort_retry_ignore), ask::answer_ignore);
  EXPECT_EQ(asker.ask(u"d", u"c", ask::yes_no), ask::answer_no);  // past the script
  // Each question is recorded with the answer actually given, including the one past the script.
  // All three scripted answers were used up; the unmatched yes used up the second.
  const auto q = asker.questions();
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[1].text, u"b");
  EXPECT_EQ(q[1].style, ask::ok_cancel);
  EXPECT_EQ(q[1].answer, ask::answer_cancel);
  EXPECT_EQ(asker.unused_answers(), 0u);
}

TEST(Asker, InstalledAskerIsUsedAndScopedOnesNest) {
  ScriptedAsker outer({ask::answer_yes});
  ScriptedAsker inner({ask::answer_ok});
  {
    ScopedAsker a(outer);
    {
      ScopedAsker b(inner);
      // The innermost scope wins, and leaving it restores the asker that was installed before.
      EXPECT_EQ(&current_asker(), &inner);
      EXPECT_EQ(current_asker().ask(u"x", ask::caption, ask::ok), ask::answer_ok);
    }
    EXPECT_EQ(&current_asker(), &outer);
    EXPECT_EQ(current_asker().ask(u"y", ask::caption, ask::yes_no), ask::answer_yes);
  }
  // The default answers cautiously.
  EXPECT_EQ(current_asker().ask(u"z", ask::caption, ask::yes_no), ask::answer_no);
  EXPECT_EQ(outer.questions().size(), 1u);
  EXPECT_EQ(inner.questions().size(), 1u);
}

}  // namespace
}  // namespace vx
