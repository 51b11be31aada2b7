#pragma once
// With VELLOX_SCREENSHOT_DIR set, the dialog tests keep a picture of each
// dialog there (docs/<name>.png); otherwise the drawing is still checked.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QImage>
#include <QWidget>

namespace vx::test {

inline void picture(QWidget& w, const char* name) {
  w.show();
  QApplication::processEvents();
  const QImage image = w.grab().toImage();
  EXPECT_FALSE(image.isNull());
  if (const char* dir = getenv("VELLOX_SCREENSHOT_DIR"))
    image.save(QString::fromLocal8Bit(dir) + QStringLiteral("/") + QString::fromLatin1(name) + QStringLiteral(".png"));
}

}  // namespace vx::test
