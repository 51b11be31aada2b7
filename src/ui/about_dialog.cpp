/*
 * Draws the About dialog: a grey pattern over the upper area, with the icon, name, title line and
 * text painted on top, and a Close and a Webpage button below. compute() works out one pattern
 * value per pixel, and only again when the size changes. Each paint maps those values through a
 * 256-entry grey palette, offset by a shift taken from the time. A 40 ms timer records the current
 * time and asks for a repaint, so the pattern seems to move without any values being recomputed.
 */
#include "ui/about_dialog.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

#include "app/program.h"
#include "ui/icons.h"

namespace vx::ui {

namespace {

QString qs(std::u16string_view s) { return QString::fromUtf16(s.data(), qsizetype(s.size())); }

constexpr int kButtonBand = 45;
constexpr char kAboutText[] =
    "Vellox is a BitTorrent client: it downloads and shares files with the other clients of a swarm, "
    "finds peers through trackers and the DHT, and keeps every byte it writes checked against the "
    "torrent's hashes.";
constexpr char kWebPage[] = "https://vellox.invalid/";

}  // namespace

// Each of the four sines lies in -1..1, so v lies in -512..512. After rounding, the double modulo
// turns negative remainders into 0..255. For example, r = -3 gives -3 % 256 = -3, then 253, then
// 253.
int about_pattern_value(int x, int y, int w, int h) {
  const double dx = x - w / 2.0, dy = y - h / 2.0;
  const double v = 128.0 * (std::sin(y / 32.0) + std::sin(x / 16.0) + std::sin(std::sqrt(double(x * x + y * y)) / 8.0) +
                            std::sin(std::sqrt(dx * dx + dy * dy) / 8.0));
  const long r = std::lround(v);
  return int(((r % 256) + 256) % 256);
}

AboutDialog::AboutDialog(std::function<void(const QString&)> open_url, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("About Vellox"));
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  auto* web = new QPushButton(QStringLiteral("Webpage"), this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(web);
  buttons->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->addStretch(1);
  layout->addLayout(buttons);
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
  connect(web, &QPushButton::clicked, this, [open_url] {
    if (open_url) open_url(QString::fromLatin1(kWebPage));
  });
  // The greys run from 239 to 255 (k = 0 gives 247, k = 64 gives 255, k = 192 gives 239). A whole
  // sine period fills the table, so the shift wraps round without a visible seam.
  for (int k = 0; k < 256; ++k) palette_[k] = uint8_t(std::lround(8 * std::sin(2 * M_PI * k / 256) + 247));
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, [this] {
    tick_ = QDateTime::currentMSecsSinceEpoch();
    update();
  });
  timer_->start(40);
  resize(420, 260);
}

void AboutDialog::compute() {
  w_ = width();
  // The bottom kButtonBand pixels are kept for the button row. The floor of 1 keeps the buffer and
  // image non-empty when the dialog is very small.
  h_ = std::max(1, height() - kButtonBand);
  values_.resize(size_t(w_) * size_t(h_));
  for (int y = 0; y < h_; ++y)
    for (int x = 0; x < w_; ++x) values_[size_t(y) * size_t(w_) + size_t(x)] = uint8_t(about_pattern_value(x, y, w_, h_));
}

void AboutDialog::resizeEvent(QResizeEvent* event) {
  compute();
  QDialog::resizeEvent(event);
}

void AboutDialog::paintEvent(QPaintEvent*) {
  // This covers the first paint, before any resize event has filled the buffer. Height changes
  // reach compute() through resizeEvent.
  if (w_ != width() || values_.empty()) compute();
  QImage image(w_, h_, QImage::Format_RGB32);
  // The palette moves one step every 4 ms, so it cycles once about every 1024 ms, about ten steps
  // per 40 ms tick. Until the first timeout tick_ is 0, and the shift is 0.
  const int shift = int((tick_ / 4) % 256);
  for (int y = 0; y < h_; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w_; ++x) {
      // Value plus shift is at most 510, so the modulo keeps the index inside the palette.
      const int g = palette_[(values_[size_t(y) * size_t(w_) + size_t(x)] + shift) % 256];
      line[x] = qRgb(g, g, g);
    }
  }
  QPainter p(this);
  p.drawImage(0, 0, image);
  p.setPen(Qt::white);
  // A white line over a grey one, just above the button band, separates the pattern from the
  // buttons.
  p.drawLine(0, h_ - 2, w_, h_ - 2);
  p.setPen(QColor(0x80, 0x80, 0x80));
  p.drawLine(0, h_ - 1, w_, h_ - 1);
  program_icon().paint(&p, QRect(10, 10, 32, 32));
  QFont f = font();
  f.setBold(true);
  f.setPixelSize(24);
  p.setFont(f);
  p.setPen(QColor(0x6C, 0x8A, 0x31));
  p.drawText(QPoint(50, 10 + QFontMetrics(f).ascent()), QStringLiteral("Vellox"));
  f.setPixelSize(11);
  p.setFont(f);
  p.setPen(QColor(0x90, 0x90, 0x90));
  p.drawText(QPoint(10, 50 + QFontMetrics(f).ascent()), qs(version_title_line()));
  f.setBold(false);
  p.setFont(f);
  p.setPen(Qt::black);
  // The text wraps inside the pattern area, below the title line and above the separator.
  p.drawText(QRect(10, 80, w_ - 20, h_ - 80), Qt::TextWordWrap, QString::fromLatin1(kAboutText));
}

}  // namespace vx::ui
