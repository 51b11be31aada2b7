/*
 * Builds the General pane from two widgets. PieceBars paints a downloaded row (a thin progress
 * strip over per-piece had colours) and an availability row (red where no peer has the piece),
 * each with its number at the right. set_data turns the per-piece bytes into colours and repaints
 * only on a change, so the BarCache images can be reused. GeneralPane lays out three group boxes
 * and puts one label and one value per field where general_fields() says. refresh takes the shown
 * torrent's detail and show_info writes only the values that changed; with no torrent, or no
 * detail returned, the values are cleared and the bars hidden.
 */
#include "ui/general_pane.h"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QGroupBox>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "base/format.h"
#include "ui/detail_access.h"

namespace vx::ui {

namespace {
// Colours are 0xRRGGBB, split by colour() below.
constexpr uint32_t kHadColour = 0x5050FF;
constexpr uint32_t kMissingColour = 0xF0F0FF;
constexpr uint32_t kNobodyColour = 0xFF0000;
constexpr uint32_t kSomeoneColour = 0x2020FF;
constexpr int kBarLeft = 96;

// Unpacks 0xRRGGBB into its three channels, so 0x2020FF gives (32, 32, 255).
QColor colour(uint32_t c) { return QColor(int(c >> 16), int((c >> 8) & 0xFF), int(c & 0xFF)); }
}  // namespace

PieceBars::PieceBars(QWidget* parent) : QWidget(parent) {
  setMinimumHeight(54);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void PieceBars::set_data(uint32_t progress, uint32_t availability, const std::vector<uint8_t>& have,
                         const std::vector<uint8_t>& counts, bool shown) {
  std::vector<uint32_t> h(have.size());
  // Any non-zero have byte counts as had.
  for (size_t i = 0; i < have.size(); ++i) h[i] = have[i] ? kHadColour : kMissingColour;
  std::vector<uint32_t> a(counts.size());
  for (size_t i = 0; i < counts.size(); ++i) a[i] = counts[i] == 0 ? kNobodyColour : kSomeoneColour;
  // The colours are compared, not the counts, so a count going from 3 to 5 causes no repaint; only
  // a change between zero and non-zero does.
  const bool same = shown == shown_ && progress == progress_ && availability == availability_ && h == have_ && a == avail_;
  if (same) return;
  shown_ = shown;
  progress_ = progress;
  availability_ = availability;
  have_ = std::move(h);
  avail_ = std::move(a);
  update();
}

void PieceBars::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Leaves 96 px on the left for the labels and 74 px on the right for the numbers, and never goes
  // under 20 px: a 150 px widget would give -20, so 20 is used.
  const int width = std::max(QWidget::width() - kBarLeft - 74, 20);
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(QRect(6, 4, kBarLeft - 8, 22), Qt::AlignVCenter, QStringLiteral("Downloaded:"));
  p.drawText(QRect(6, 28, kBarLeft - 8, 22), Qt::AlignVCenter, QStringLiteral("Availability:"));
  // The labels are drawn even when no torrent is shown.
  if (!shown_) return;
  // Progress strip on top, the piece bar below it.
  const QRect strip(kBarLeft, 4, width, 5);
  // Progress is in thousandths, capped at 1000, and multiplied in 64 bits: 250 on a 400 px bar
  // fills 100 px.
  const int filled = int(uint64_t(std::min<uint32_t>(progress_, 1000)) * uint64_t(width) / 1000);
  p.fillRect(QRect(strip.left(), strip.top(), filled, strip.height()), colour(kHadColour));
  p.fillRect(QRect(strip.left() + filled, strip.top(), width - filled, strip.height()), colour(kMissingColour));
  // The had bar starts right under the 5 px strip (rows 9 to 25), so together they fill the frame
  // drawn from row 3.
  p.drawImage(QRect(kBarLeft, 9, width, 17), have_cache_.get(width, have_));
  p.drawImage(QRect(kBarLeft, 28, width, 22), avail_cache_.get(width, avail_));
  p.setPen(palette().color(QPalette::Mid));
  p.drawRect(QRect(kBarLeft - 1, 3, width + 1, 23));
  p.drawRect(QRect(kBarLeft - 1, 27, width + 1, 23));
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(QRect(kBarLeft + width, 4, 66, 22), Qt::AlignRight | Qt::AlignVCenter,
             to_qs(wformat(u"%:.1d %%", progress_)));
  // Availability is 16.16 fixed point: 0x00018000 gives 1 and 0x8000 * 1000 / 65536 = 500.
  p.drawText(QRect(kBarLeft + width, 28, 66, 22), Qt::AlignRight | Qt::AlignVCenter,
             to_qs(wformat(u"%d.%.3d", availability_ >> 16, (availability_ & 0xFFFF) * 1000 / 65536)));
}

GeneralPane::GeneralPane(DetailAccess& access, QWidget* parent) : DetailPane(parent), access_(access) {
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* inner = new QWidget(scroll);
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(4, 2, 4, 2);
  column->setSpacing(2);
  bars_ = new PieceBars(inner);
  column->addWidget(bars_);
  static constexpr const char* kGroups[3] = {"Transfer", "Tracker", "General"};
  QGridLayout* grids[3] = {};
  for (int g = 0; g < 3; ++g) {
    auto* box = new QGroupBox(QString::fromLatin1(kGroups[g]), inner);
    QFont bold = box->font();
    bold.setBold(true);
    box->setFont(bold);
    grids[g] = new QGridLayout(box);
    grids[g]->setHorizontalSpacing(6);
    grids[g]->setVerticalSpacing(1);
    column->addWidget(box);
  }
  column->addStretch(1);
  for (int f = 0; f < kGeneralFieldCount; ++f) {
    const GeneralFieldSpec& s = general_fields()[size_t(f)];
    QWidget* box = grids[s.group]->parentWidget();
    auto* label = new QLabel(to_qs(s.label), box);
    label->setFont(font());
    auto* value = new QLabel(box);
    value->setFont(font());
    value->setTextFormat(Qt::PlainText);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    value->setMinimumWidth(40);
    // The Ignored horizontal policy keeps a long value from widening the pane; 40 px is the least
    // it gets.
    value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    value->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(value, &QWidget::customContextMenuRequested, this, [this, value, f](const QPoint& at) {
      QMenu menu(this);
      QAction* copy = menu.addAction(QStringLiteral("&Copy"));
      // The field index is captured, so the copy takes the label's text at the moment the action
      // is chosen.
      if (menu.exec(value->mapToGlobal(at)) == copy) QApplication::clipboard()->setText(copy_text(f));
    });
    values_[size_t(f)] = value;
    // A field spanning the whole row takes every column pair.
    const int span = 6 / s.columns * 2 - 1;
    grids[s.group]->addWidget(label, s.row, s.column * (6 / s.columns) * 2);
    grids[s.group]->addWidget(value, s.row, s.column * (6 / s.columns) * 2 + 1, 1, span);
  }
  // Only the odd value columns stretch, so the labels keep their natural width.
  for (QGridLayout* g : grids)
    for (int c = 1; c < 12; c += 2) g->setColumnStretch(c, 1);
  scroll->setWidget(inner);
  // The pane starts empty with the bars hidden until the first refresh.
  show_info(nullptr);
}

QString GeneralPane::copy_text(int field) const {
  QString text = values_[size_t(field)]->text();
  if (field == kGenHash) text.remove(u' ');
  return text;
}

void GeneralPane::show_info(const GeneralInfo* info) {
  for (int f = 0; f < kGeneralFieldCount; ++f) {
    const QString text = info ? to_qs(general_field_text(*info, f)) : QString();
    QLabel* l = values_[size_t(f)];
    // Unchanged values are not set again, so nothing flickers.
    if (l->text() != text) {
      l->setText(text);
      // A tooltip is set only for texts over 40 characters, which the narrow label may cut off.
      l->setToolTip(text.size() > 40 ? text : QString());
    }
  }
  if (info)
    bars_->set_data(info->progress, info->availability, info->have, info->availability_counts, true);
  else
    bars_->set_data(0, 0, {}, {}, false);
}

void GeneralPane::refresh() {
  if (!torrent()) {
    show_info(nullptr);
    return;
  }
  const std::optional<TorrentDetail> d = access_.torrent(*torrent(), kDetailGeneral);
  // A torrent with no detail returned is shown like no torrent.
  show_info(d ? &d->general : nullptr);
}

}  // namespace vx::ui
