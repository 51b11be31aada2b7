#pragma once
// Questions as message boxes, owned by the main window once it exists. Only
// the window thread shows them; a question from another thread gets the
// cautious answer (no other thread may block on a person) and is logged.
#include <QPointer>
#include <QWidget>
#include <thread>

#include "base/asker.h"

namespace vx::ui {

class WindowAsker : public Asker {
 public:
  WindowAsker() : window_thread_(std::this_thread::get_id()) {}
  void set_owner(QWidget* owner) { owner_ = owner; }
  int ask(std::u16string_view text, std::u16string_view caption, int style) override;

 private:
  QPointer<QWidget> owner_;
  std::thread::id window_thread_;
};

}  // namespace vx::ui
