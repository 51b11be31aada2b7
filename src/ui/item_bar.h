#pragma once
// The item bar: a strip one pixel high in which every pixel column shows the
// average colour of the items under it, each item weighted by how much of
// it lies under that pixel (16.16 fixed point). Piece bars, availability
// bars and block bars are made with it and stretched over their rectangle.
// Pure; any thread (QImage is a value).
#include <QImage>
#include <cstdint>
#include <functional>
#include <span>

namespace vx::ui {

// Colours are 0xRRGGBB.
QImage build_bar(int width, size_t count, const std::function<uint32_t(size_t)>& colour_of);
inline QImage build_bar(int width, std::span<const uint32_t> colours) {
  return build_bar(width, colours.size(), [&](size_t i) { return colours[i]; });
}

// Keeps the last bar while the width and the items stay the same.
class BarCache {
 public:
  const QImage& get(int width, std::span<const uint32_t> colours);

 private:
  int width_ = -1;
  std::vector<uint32_t> colours_;
  QImage image_;
};

}  // namespace vx::ui
