#pragma once
// The Speed pane: a graph of the last 120 seconds of download (green) and
// upload (red) rates, of the torrent selected in the list or, with none
// selected, of the whole client; the active limits are drawn as dashed
// lines of the same colours. The detail area feeds the samples at every
// tick, whichever pane is shown. Window thread only.
#include <QWidget>
#include <array>
#include <cstdint>

#include "ui/detail_pane.h"

namespace vx::ui {

inline constexpr int kSpeedPoints = 120;

// Two rings of rates, oldest first from the write position.
struct RateSeries {
  std::array<uint32_t, kSpeedPoints> down{};
  std::array<uint32_t, kSpeedPoints> up{};
  int next = 0;     // write position
  int samples = 0;  // how many were ever added (capped at the ring size)
  void add(uint32_t down_rate, uint32_t up_rate);
  void clear() { *this = RateSeries(); }
  // Values in time order, oldest first.
  uint32_t down_at(int i) const { return down[size_t((next + i) % kSpeedPoints)]; }
  uint32_t up_at(int i) const { return up[size_t((next + i) % kSpeedPoints)]; }
};

// The scale: the largest value of both series (and the limits shown), at
// least 1024, rounded up to a multiple of 1024.
uint32_t speed_scale(const RateSeries& s, uint32_t down_limit, uint32_t up_limit);

class SpeedGraph : public QWidget {
 public:
  explicit SpeedGraph(QWidget* parent = nullptr);
  void show_series(const RateSeries& s, uint32_t down_limit, uint32_t up_limit, const QString& title);
  const RateSeries& series() const { return series_; }
  QString title() const { return title_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  RateSeries series_;
  uint32_t down_limit_ = 0;
  uint32_t up_limit_ = 0;
  QString title_;
};

class SpeedPane : public DetailPane {
 public:
  explicit SpeedPane(QWidget* parent = nullptr);
  // Given by the detail area: what to draw for the current selection.
  void set_source(const RateSeries* series, uint32_t down_limit, uint32_t up_limit, const QString& title);
  void refresh() override;
  SpeedGraph& graph() { return *graph_; }

 private:
  SpeedGraph* graph_;
  const RateSeries* source_ = nullptr;
  uint32_t down_limit_ = 0;
  uint32_t up_limit_ = 0;
  QString title_;
};

}  // namespace vx::ui
