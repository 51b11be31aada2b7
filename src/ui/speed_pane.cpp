/*
 * Keeps per-second rate samples in a fixed ring and draws them as a graph. RateSeries::add writes
 * at the ring's write position, speed_scale picks the vertical range from both series and the two
 * limits, and SpeedGraph paints its own copy of the series handed to show_series. SpeedPane holds
 * only a pointer to a series owned elsewhere, plus the limits and title from set_source. Each
 * refresh copies that series into the graph, or an empty one while the pointer is null.
 */
#include "ui/speed_pane.h"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>

namespace vx::ui {

// Once the ring is full, each add overwrites the oldest slot: after 120 adds next is back to 0,
// the 121st replaces down[0], and samples stays at 120.
void RateSeries::add(uint32_t down_rate, uint32_t up_rate) {
  down[size_t(next)] = down_rate;
  up[size_t(next)] = up_rate;
  next = (next + 1) % kSpeedPoints;
  samples = std::min(samples + 1, kSpeedPoints);
}

uint32_t speed_scale(const RateSeries& s, uint32_t down_limit, uint32_t up_limit) {
  // Works in 64 bits so the round-up cannot wrap. A peak of 1500 becomes (1500 + 1023) / 1024 *
  // 1024 = 2048, and an all-zero series with zero limits gives 1024.
  uint64_t top = std::max(down_limit, up_limit);
  for (int i = 0; i < kSpeedPoints; ++i) top = std::max<uint64_t>(top, std::max(s.down[size_t(i)], s.up[size_t(i)]));
  top = std::max<uint64_t>(top, 1024);
  top = (top + 1023) / 1024 * 1024;
  // Capped at the largest multiple of 1024 that fits in uint32_t, so a peak near the type's limit
  // is not rounded past it.
  return uint32_t(std::min<uint64_t>(top, 0xFFFFFC00u));
}

SpeedGraph::SpeedGraph(QWidget* parent) : QWidget(parent) {
  setMinimumSize(200, 100);
  // The paint event fills the whole rect before drawing anything, so Qt need not clear the
  // background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void SpeedGraph::show_series(const RateSeries& s, uint32_t down_limit, uint32_t up_limit, const QString& title) {
  series_ = s;
  down_limit_ = down_limit;
  up_limit_ = up_limit;
  title_ = title;
  update();
}

void SpeedGraph::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0x40, 0, 0));
  // Margins leave 40 px on the left for the scale labels, 14 px above for the title and 20 px
  // below for the time caption.
  const QRect plot = rect().adjusted(40, 14, -10, -20);
  // A widget this small shows only the background fill.
  if (plot.width() < 10 || plot.height() < 10) return;
  const QColor grid(0xC0, 0xC0, 0xFF);
  const QColor text(0xE0, 0xE0, 0xFF);
  p.setPen(grid);
  p.drawRect(plot);
  QPen dotted(grid);
  dotted.setDashPattern({1, 3});
  p.setPen(dotted);
  // Three dotted lines at quarter, half and three quarters of the plot height.
  for (int q = 1; q < 4; ++q) {
    const int y = plot.top() + plot.height() * q / 4;
    p.drawLine(plot.left(), y, plot.right(), y);
  }
  QFont small = font();
  small.setPixelSize(10);
  p.setFont(small);
  p.setPen(text);
  p.drawText(QRect(plot.left(), plot.bottom() + 4, plot.width(), 12), Qt::AlignCenter,
             QStringLiteral("Time (1 second step)"));
  p.drawText(QRect(plot.left(), 0, plot.width(), 13), Qt::AlignLeft | Qt::AlignVCenter, title_);
  const uint32_t scale = speed_scale(series_, down_limit_, up_limit_);
  p.drawText(QRect(0, plot.top() - 6, plot.left() - 3, 12), Qt::AlignRight | Qt::AlignVCenter,
             QStringLiteral("%1.0").arg(scale / 1024));
  p.drawText(QRect(0, plot.bottom() - 6, plot.left() - 3, 12), Qt::AlignRight | Qt::AlignVCenter,
             QStringLiteral("0.0"));
  p.save();
  p.translate(10, plot.center().y());
  p.rotate(-90);
  p.drawText(QRect(-40, -6, 80, 12), Qt::AlignCenter, QStringLiteral("kB / s"));
  p.restore();

  // Maps a rate to a y position. The scale is at least 1024, so there is never a division by zero,
  // and a value equal to the scale lands on the plot's top edge.
  const auto y_of = [&](uint32_t v) { return plot.bottom() - double(plot.height()) * double(v) / double(scale); };
  p.setRenderHint(QPainter::Antialiasing);
  const auto limit_line = [&](uint32_t limit, QColor c) {
    // A zero limit draws no line.
    if (limit == 0) return;
    QPen pen(c);
    pen.setStyle(Qt::DashLine);
    p.setPen(pen);
    p.drawLine(QPointF(plot.left(), y_of(limit)), QPointF(plot.right(), y_of(limit)));
  };
  limit_line(down_limit_, QColor(0, 0xA0, 0));
  limit_line(up_limit_, QColor(0xC0, 0, 0));
  const auto series_line = [&](bool down, QColor c) {
    QPainterPath path;
    for (int i = 0; i < kSpeedPoints; ++i) {
      const uint32_t v = down ? series_.down_at(i) : series_.up_at(i);
      // Spreads the 120 points over the full width, i = 0 on the left edge and i = 119 on the
      // right edge. Because down_at and up_at count from the write position, the oldest sample is
      // on the left, and never-written slots are drawn as zero.
      const QPointF pt(plot.left() + double(plot.width()) * i / (kSpeedPoints - 1), y_of(v));
      if (i == 0)
        path.moveTo(pt);
      else
        path.lineTo(pt);
    }
    p.setPen(QPen(c, 1.5));
    p.drawPath(path);
  };
  // Upload is drawn first, so the download line lies on top wherever they overlap.
  series_line(false, QColor(0xFF, 0, 0));
  series_line(true, QColor(0, 0xFF, 0));
}

SpeedPane::SpeedPane(QWidget* parent) : DetailPane(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  graph_ = new SpeedGraph(this);
  layout->addWidget(graph_);
}

void SpeedPane::set_source(const RateSeries* series, uint32_t down_limit, uint32_t up_limit, const QString& title) {
  source_ = series;
  down_limit_ = down_limit;
  up_limit_ = up_limit;
  title_ = title;
}

void SpeedPane::refresh() {
  // With no source, an all-zero series is drawn.
  graph_->show_series(source_ ? *source_ : RateSeries(), down_limit_, up_limit_, title_);
}

}  // namespace vx::ui
