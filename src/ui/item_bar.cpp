/*
 * Builds bars one pixel high by averaging item colours per pixel column, with item and pixel edges
 * in 16.16 fixed point, and caches the last bar built for a given width and colour list.
 */
#include "ui/item_bar.h"

#include <algorithm>

namespace vx::ui {

QImage build_bar(int width, size_t count, const std::function<uint32_t(size_t)>& colour_of) {
  width = std::max(width, 1);
  QImage image(width, 1, QImage::Format_RGB32);
  if (count == 0) {
    image.fill(Qt::white);
    return image;
  }
  auto* line = reinterpret_cast<QRgb*>(image.scanLine(0));
  for (int x = 0; x < width; ++x) {
    // Item i spans [i·65536, (i+1)·65536). With width 2 and 3 items, pixel 0 covers 0 to 98304:
    // all of item 0 (weight 65536) and half of item 1 (32768), so item 0 counts twice as much in
    // that pixel's average.
    const uint64_t from = uint64_t(x) * uint64_t(count) * 65536 / uint64_t(width);
    const uint64_t to = std::max<uint64_t>(from + 1, uint64_t(x + 1) * uint64_t(count) * 65536 / uint64_t(width));
    uint64_t r = 0, g = 0, b = 0, total = 0;
    for (uint64_t item = from >> 16; item < count && (item << 16) < to; ++item) {
      const uint64_t start = std::max(from, item << 16);
      const uint64_t end = std::min(to, (item + 1) << 16);
      if (end <= start) continue;
      const uint64_t w = end - start;
      const uint32_t c = colour_of(size_t(item));
      r += ((c >> 16) & 0xFF) * w;
      g += ((c >> 8) & 0xFF) * w;
      b += (c & 0xFF) * w;
      total += w;
    }
    line[x] = total ? qRgb(int(r / total), int(g / total), int(b / total)) : qRgb(255, 255, 255);
  }
  return image;
}

// width_ starts at -1, so the first call with a real width builds a bar; after that, a rebuild
// happens when the width or any colour differs from the stored copy.
const QImage& BarCache::get(int width, std::span<const uint32_t> colours) {
  if (width != width_ || !std::equal(colours.begin(), colours.end(), colours_.begin(), colours_.end())) {
    width_ = width;
    colours_.assign(colours.begin(), colours.end());
    image_ = build_bar(width, colours);
  }
  return image_;
}

}  // namespace vx::ui
