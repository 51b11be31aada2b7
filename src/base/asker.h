#pragma once
// Questions to the user, answered by whoever is installed: the window shows
// a message box, the headless mode answers from a fixed rule, tests answer
// from a script. Everything below the user interface asks through
// current_asker() and never opens a window itself.
//
// Button sets, icons and answers keep the classic message-box numbers so
// that the window layer can hand them straight to its dialog.
#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace vx {

namespace ask {
// Button sets (low 4 bits of the style).
inline constexpr int ok = 0x0;
inline constexpr int ok_cancel = 0x1;
inline constexpr int abort_retry_ignore = 0x2;
inline constexpr int yes_no_cancel = 0x3;
inline constexpr int yes_no = 0x4;
inline constexpr int retry_cancel = 0x5;
inline constexpr int buttons_mask = 0xF;

// Icons (bits 4-7 of the style).
inline constexpr int icon_error = 0x10;
inline constexpr int icon_question = 0x20;
inline constexpr int icon_warning = 0x30;
inline constexpr int icon_information = 0x40;
inline constexpr int icon_mask = 0xF0;

// The second button is the default (bit 8 of the style).
inline constexpr int default_button2 = 0x100;

// Answers.
inline constexpr int answer_ok = 1;
inline constexpr int answer_cancel = 2;
inline constexpr int answer_abort = 3;
inline constexpr int answer_retry = 4;
inline constexpr int answer_ignore = 5;
inline constexpr int answer_yes = 6;
inline constexpr int answer_no = 7;

// The caption of every question the program asks.
inline constexpr std::u16string_view caption = u"Vellox";

// Whether `answer` is one of the buttons of `style`.
inline bool offers(int style, int answer) {
  switch (style & buttons_mask) {
    case ok: return answer == answer_ok;
    case ok_cancel: return answer == answer_ok || answer == answer_cancel;
    case abort_retry_ignore:
      return answer == answer_abort || answer == answer_retry || answer == answer_ignore;
    case yes_no_cancel: return answer == answer_yes || answer == answer_no || answer == answer_cancel;
    case yes_no: return answer == answer_yes || answer == answer_no;
    case retry_cancel: return answer == answer_retry || answer == answer_cancel;
    default: return answer == answer_ok;
  }
}

// The answer that changes least when nobody is there to choose: OK where it
// is the only button, otherwise Cancel, No or Abort.
inline int cautious_answer(int style) {
  switch (style & buttons_mask) {
    case ok_cancel:
    case yes_no_cancel:
    case retry_cancel: return answer_cancel;
    case abort_retry_ignore: return answer_abort;
    case yes_no: return answer_no;
    default: return answer_ok;
  }
}
}  // namespace ask

class Asker {
 public:
  virtual ~Asker() = default;
  // Shows `text` under `caption` with the buttons and icon of `style`;
  // returns one of the ask::answer_* values offered by the buttons.
  virtual int ask(std::u16string_view text, std::u16string_view caption, int style) = 0;
};

// Answers every question with one answer when the buttons offer it, else
// with the cautious answer, and writes the question and the answer to the
// log so that a headless run shows what was decided for it.
class FixedAsker : public Asker {
 public:
  explicit FixedAsker(int preferred = 0) : preferred_(preferred) {}
  int ask(std::u16string_view text, std::u16string_view caption, int style) override {
    const int answer = ask::offers(style, preferred_) ? preferred_ : ask::cautious_answer(style);
    log_format(u"%s: %s [answered %d]", caption, text, answer);
    return answer;
  }

 private:
  int preferred_;
};

// Answers from a script, in order, and keeps every question it was asked.
// An answer the buttons do not offer, or a question past the end of the
// script, gets the cautious answer.
class ScriptedAsker : public Asker {
 public:
  struct Question {
    std::u16string text;
    std::u16string caption;
    int style = 0;
    int answer = 0;
  };

  ScriptedAsker() = default;
  explicit ScriptedAsker(std::vector<int> answers) : answers_(answers.begin(), answers.end()) {}

  void push_answer(int answer) {
    std::lock_guard<std::mutex> hold(mutex_);
    answers_.push_back(answer);
  }

  int ask(std::u16string_view text, std::u16string_view caption, int style) override {
    std::lock_guard<std::mutex> hold(mutex_);
    int answer = ask::cautious_answer(style);
    if (!answers_.empty()) {
      if (ask::offers(style, answers_.front())) answer = answers_.front();
      answers_.pop_front();
    }
    questions_.push_back({std::u16string(text), std::u16string(caption), style, answer});
    return answer;
  }

  std::vector<Question> questions() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return questions_;
  }
  size_t unused_answers() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return answers_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<int> answers_;
  std::vector<Question> questions_;
};

namespace detail {
// The process's default: no user, cautious answers.
inline FixedAsker& default_asker() {
  static FixedAsker asker;
  return asker;
}
inline std::atomic<Asker*>& installed_asker() {
  static std::atomic<Asker*> asker{nullptr};
  return asker;
}
}  // namespace detail

// Installs `asker` for the whole process (not owned; it must outlive its
// use) and returns the one installed before (nullptr meant the default).
// nullptr restores the default.
inline Asker* set_asker(Asker* asker) { return detail::installed_asker().exchange(asker); }

inline Asker& current_asker() {
  Asker* asker = detail::installed_asker().load();
  return asker ? *asker : detail::default_asker();
}

// Installs an asker for the lifetime of the object, then puts back the
// previous one.
class ScopedAsker {
 public:
  explicit ScopedAsker(Asker& asker) : previous_(set_asker(&asker)) {}
  ~ScopedAsker() { set_asker(previous_); }
  ScopedAsker(const ScopedAsker&) = delete;
  ScopedAsker& operator=(const ScopedAsker&) = delete;

 private:
  Asker* previous_;
};

}  // namespace vx
