/*
 * Draws and edits the scheduler's 7 x 24 table of hourly states (0 full speed, 1 limited, 2 turn
 * off), stored in cells_ at day * 24 + hour. The height is split into nine bands: seven day rows,
 * then the hover text and the legend. A 24-pixel strip on the left holds the day names. A left
 * click cycles a cell's state and starts painting; dragging then copies that state onto each newly
 * entered cell. on_change_ is called whenever a cell's value changes.
 */
#include "ui/scheduler_table.h"

#include <QMouseEvent>
#include <QFontMetrics>
#include <QPainter>

namespace vx::ui {

namespace {

constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kDayNames[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Band i starts at i ninths of the height less one pixel; for h = 181, band 1 starts at y 20.
int row_y(int i, int h) { return i * (h - 1) / 9; }
// Columns start 24 pixels in, and the 24 columns share w - 25 pixels.
int column_x(int j, int w) { return j * (w - 25) / 24 + 24; }

QColor state_colour(int state, bool enabled) {
  static const QColor on[] = {QColor(0, 0xA8, 0), QColor(0x8D, 0xCE, 0x8D), QColor(0xFF, 0xFF, 0xFF)};
  static const QColor off[] = {QColor(0x54, 0x54, 0x54), QColor(0x8E, 0x8E, 0x8E), QColor(0xBB, 0xBB, 0xBB)};
  // Out-of-range states are drawn like state 0.
  const int s = state >= 0 && state <= 2 ? state : 0;
  return enabled ? on[s] : off[s];
}

// Scales each channel by 224/256, so 0xFF becomes 0xDF.
QColor darker(const QColor& c) { return QColor(c.red() * 224 / 256, c.green() * 224 / 256, c.blue() * 224 / 256); }

}  // namespace

std::optional<SchedulerCell> scheduler_cell_at(int x, int y, int w, int h) {
  // These bounds keep the divisors below above zero.
  if (x < 20 || w <= 21 || h <= 1 || y < 0) return std::nullopt;
  // This is 24 * (x - 20) / (w - 21): with w = 321, x = 170 gives hour 12. Day bands 7 and 8,
  // which hold the hover text and legend, are refused.
  const int hour = (24 * x - 480) / (w - 21);
  const int day = 9 * y / (h - 1);
  if (hour < 0 || hour > 23 || day > 6) return std::nullopt;
  return SchedulerCell{day, hour};
}

SchedulerTable::SchedulerTable(QWidget* parent) : QWidget(parent) {
  setMouseTracking(true);
  setMinimumSize(300, 140);
}

void SchedulerTable::set_cells(const Cells& cells) {
  cells_ = cells;
  update();
}

QString SchedulerTable::hover_text() const {
  if (!hover_ || !isEnabled()) return {};
  // The hour fills both %2 places, as in Monday, 9:00 - 9:59.
  return QStringLiteral("%1, %2:00 - %2:59").arg(QString::fromLatin1(kDayNames[hover_->day])).arg(hover_->hour);
}

void SchedulerTable::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const int w = width(), h = height();
  const bool enabled = isEnabled();
  QFont font = p.font();
  font.setBold(true);
  font.setPixelSize(12);
  p.setFont(font);
  const QColor text_colour = enabled ? Qt::black : QColor(0x80, 0x80, 0x80);
  for (int d = 0; d < 7; ++d) {
    for (int hour = 0; hour < 24; ++hour) {
      // Inset by one pixel on each side so the grid lines drawn afterwards stay visible between
      // cells.
      const QRect cell(QPoint(column_x(hour, w) + 1, row_y(d, h) + 1), QPoint(column_x(hour + 1, w) - 1, row_y(d + 1, h) - 1));
      QColor c = state_colour(cells_[size_t(d * 24 + hour)], enabled);
      if (enabled && hover_ == SchedulerCell{d, hour}) c = darker(c);
      p.fillRect(cell, c);
    }
  }
  p.setPen(QColor(0x80, 0x80, 0x80));
  for (int i = 0; i <= 7; ++i) p.drawLine(24, row_y(i, h), w, row_y(i, h));
  for (int j = 0; j <= 24; ++j) p.drawLine(column_x(j, w), 0, column_x(j, w), row_y(7, h));
  p.setPen(text_colour);
  const int e = row_y(1, h);
  // The day names get the 24 pixels left of the grid; a wide font shrinks to fit.
  QFont day_font = font;
  // Shrinking stops at 7 pixels even if Wed still does not fit.
  while (day_font.pixelSize() > 7 && QFontMetrics(day_font).horizontalAdvance(QStringLiteral("Wed")) > 23)
    day_font.setPixelSize(day_font.pixelSize() - 1);
  p.setFont(day_font);
  for (int d = 0; d < 7; ++d)
    p.drawText(QRect(0, row_y(d, h), 24, e), Qt::AlignLeft | Qt::AlignVCenter, QString::fromLatin1(kDays[d]));
  p.setFont(font);
  const int below = row_y(7, h);
  p.drawText(QRect(24, below + 6, w, e), Qt::AlignLeft | Qt::AlignTop, hover_text());
  static const char* kLegend[] = {"Full speed", "Limited", "Turn off"};
  static const int kLegendColumn[] = {10, 15, 20};
  for (int s = 0; s < 3; ++s) {
    // Legend boxes sit in columns 10, 15 and 20, from half a band to one and a half bands below
    // the grid.
    const QRect box(QPoint(column_x(kLegendColumn[s], w), below + e / 2),
                    QPoint(column_x(kLegendColumn[s] + 1, w), below + 3 * e / 2));
    p.fillRect(box, state_colour(s, enabled));
    p.setPen(Qt::black);
    p.drawRect(box);
    p.setPen(text_colour);
    p.drawText(QRect(box.right() + 3, box.top(), 120, box.height()), Qt::AlignLeft | Qt::AlignVCenter,
               QString::fromLatin1(kLegend[s]));
  }
}

void SchedulerTable::set_hover(std::optional<SchedulerCell> cell) {
  if (cell == hover_) return;
  hover_ = cell;
  update();
}

void SchedulerTable::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const QPoint at = event->position().toPoint();
  const std::optional<SchedulerCell> cell = scheduler_cell_at(at.x(), at.y(), width(), height());
  if (!cell) return;
  uint8_t& v = cells_[size_t(cell->day * 24 + cell->hour)];
  // Cycles 0, 1, 2, 0; the new value is the one that dragging paints.
  v = uint8_t(v >= 2 ? 0 : v + 1);
  paint_value_ = v;
  painting_ = true;
  hover_ = cell;
  update();
  if (on_change_) on_change_();
}

void SchedulerTable::mouseMoveEvent(QMouseEvent* event) {
  const QPoint at = event->position().toPoint();
  const std::optional<SchedulerCell> cell = scheduler_cell_at(at.x(), at.y(), width(), height());
  // Skips the cell already under the pointer, so the pressed cell is not cycled again. on_change_
  // is called only for cells whose value really changes, and set_hover then repaints.
  if (painting_ && cell && cell != hover_) {
    uint8_t& v = cells_[size_t(cell->day * 24 + cell->hour)];
    if (v != paint_value_) {
      v = paint_value_;
      if (on_change_) on_change_();
    }
  }
  set_hover(cell);
}

void SchedulerTable::mouseReleaseEvent(QMouseEvent* event) {
  // Only the left button ends painting, matching the press that started it.
  if (event->button() == Qt::LeftButton) painting_ = false;
}

void SchedulerTable::leaveEvent(QEvent*) { set_hover(std::nullopt); }

void SchedulerTable::changeEvent(QEvent* event) {
  // Enabling or disabling switches the palette, so the table must be repainted.
  if (event->type() == QEvent::EnabledChange) update();
  QWidget::changeEvent(event);
}

}  // namespace vx::ui
