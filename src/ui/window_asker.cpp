/*
 * Shows an Asker question as a modal QMessageBox on the thread that built the asker, and maps the
 * pressed button back to an ask answer. buttons_of and icon_of translate the style bits.
 */
#include "ui/window_asker.h"

#include <QMessageBox>
#include <QPushButton>
#include <vector>

namespace vx::ui {

namespace {

QString qs(std::u16string_view s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }

struct ButtonChoice {
  QMessageBox::StandardButton button;
  int answer;
};

// The order matters: the last entry becomes the Escape button and the second the default under
// default_button2. So yes_no_cancel escapes to Cancel and yes_no to No. An unknown button style
// gets Ok alone.
std::vector<ButtonChoice> buttons_of(int style) {
  using B = QMessageBox;
  switch (style & ask::buttons_mask) {
    case ask::ok_cancel: return {{B::Ok, ask::answer_ok}, {B::Cancel, ask::answer_cancel}};
    case ask::abort_retry_ignore:
      return {{B::Abort, ask::answer_abort}, {B::Retry, ask::answer_retry}, {B::Ignore, ask::answer_ignore}};
    case ask::yes_no_cancel:
      return {{B::Yes, ask::answer_yes}, {B::No, ask::answer_no}, {B::Cancel, ask::answer_cancel}};
    case ask::yes_no: return {{B::Yes, ask::answer_yes}, {B::No, ask::answer_no}};
    case ask::retry_cancel: return {{B::Retry, ask::answer_retry}, {B::Cancel, ask::answer_cancel}};
    default: return {{B::Ok, ask::answer_ok}};
  }
}

QMessageBox::Icon icon_of(int style) {
  switch (style & ask::icon_mask) {
    case ask::icon_error: return QMessageBox::Critical;
    case ask::icon_question: return QMessageBox::Question;
    case ask::icon_warning: return QMessageBox::Warning;
    case ask::icon_information: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

}  // namespace

int WindowAsker::ask(std::u16string_view text, std::u16string_view caption, int style) {
  if (std::this_thread::get_id() != window_thread_) {
    const int answer = ask::cautious_answer(style);
    log_format(u"%s: %s [answered %d]", caption, text, answer);
    return answer;
  }
  // The program's texts end lines with CR LF.
  QString body = qs(text);
  body.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  // owner_ is a QPointer, so an owner that was never set or has been destroyed gives a box with no
  // parent.
  QMessageBox box(icon_of(style), qs(caption), body, QMessageBox::NoButton, owner_.data());
  const std::vector<ButtonChoice> choices = buttons_of(style);
  for (const ButtonChoice& c : choices) box.addButton(c.button);
  // default_button2 is honoured only with two or more buttons; with one button, that button stays
  // the default.
  const size_t default_index = (style & ask::default_button2) && choices.size() > 1 ? 1 : 0;
  box.setDefaultButton(choices[default_index].button);
  box.setEscapeButton(choices.back().button);
  const auto chosen = QMessageBox::StandardButton(box.exec());
  for (const ButtonChoice& c : choices)
    if (c.button == chosen) return c.answer;
  // A result that matches no added button falls back to the cautious answer.
  return ask::cautious_answer(style);
}

}  // namespace vx::ui
