#pragma once
// The Scheduler page's 7 x 24 editor: one cell per hour of the week (Monday
// first), each full speed, limited or turned off. A press cycles the cell
// under the mouse and dragging paints that new state into every cell
// entered. It edits its own copy; the Preferences dialog writes the copy
// back on OK or Apply. Window thread only.
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "config/settings.h"

namespace vx::ui {

struct SchedulerCell {
  int day = 0;   // 0 = Monday
  int hour = 0;  // 0-23
  bool operator==(const SchedulerCell&) const = default;
};

// The cell under (x, y) in a control of width w and height h, if any.
std::optional<SchedulerCell> scheduler_cell_at(int x, int y, int w, int h);

class SchedulerTable : public QWidget {
 public:
  using Cells = std::array<uint8_t, kSchedulerTableSize>;

  explicit SchedulerTable(QWidget* parent = nullptr);

  const Cells& cells() const { return cells_; }
  void set_cells(const Cells& cells);
  // Called when a press or drag changed a cell.
  void set_on_change(std::function<void()> fn) { on_change_ = std::move(fn); }
  // The text under the grid ("Monday, 9:00 - 9:59"), empty when none.
  QString hover_text() const;

  QSize sizeHint() const override { return QSize(460, 190); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void set_hover(std::optional<SchedulerCell> cell);

  Cells cells_{};
  std::optional<SchedulerCell> hover_;
  bool painting_ = false;
  uint8_t paint_value_ = 0;
  std::function<void()> on_change_;
};

}  // namespace vx::ui
