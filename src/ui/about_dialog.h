#pragma once
// "About Vellox": a slowly shifting grey pattern drawn by the program, the
// icon, the name, the title line and a few words, with Close and Webpage.
// The pattern is computed once; a 40 ms timer moves its palette.
// Window thread only.
#include <QDialog>
#include <QImage>
#include <functional>
#include <vector>

class QTimer;

namespace vx::ui {

// The pattern's value (0-255) at (x, y) of a w x h image.
int about_pattern_value(int x, int y, int w, int h);

class AboutDialog : public QDialog {
 public:
  // `open_url` opens the web page (the main window's service).
  AboutDialog(std::function<void(const QString&)> open_url, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void compute();

  std::vector<uint8_t> values_;
  int w_ = 0, h_ = 0;
  uint8_t palette_[256] = {};
  qint64 tick_ = 0;
  QTimer* timer_ = nullptr;
};

}  // namespace vx::ui
