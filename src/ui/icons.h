#pragma once
// The program's own images, drawn with QPainter so that they stay sharp at
// any scale and follow the palette: outlines take the palette's text colour,
// fills are saturated enough to read on light and dark backgrounds. Status
// icons are 16 pixels (indexes as the torrent list uses them), toolbar
// images 24 pixels. Window thread only (QPixmap).
#include <QIcon>
#include <QPalette>

namespace vx::ui {

inline constexpr int kStatusIconCount = 10;
inline constexpr int kToolbarIconCount = 10;

enum ToolbarImage : int {
  kImageAdd = 0,
  kImageAddUrl,
  kImageCreate,
  kImageRemove,
  kImageStart,
  kImagePause,
  kImageStop,
  kImageMoveUp,
  kImageMoveDown,
  kImageSearch,
};

// 0 downloading, 1 seeding, 2 stopped or checking, 3 paused, 4/5 the same
// as 0/1 with failing trackers, 6 error, 7 finished, 8 queued, 9 queued seed.
QIcon status_icon(int index, const QPalette& palette);
QIcon toolbar_icon(int index, const QPalette& palette);
// The window and tray icon.
QIcon program_icon();

}  // namespace vx::ui
