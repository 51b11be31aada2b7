/*
 * Paints the program's icons in code rather than loading images. painted() runs a drawing callback
 * on a 16 or 24 unit grid at device pixel ratios 1, 2 and 3 and gathers the pixmaps into one
 * QIcon. status_icon and toolbar_icon choose the drawing by index, and an index with no case gives
 * a fully transparent icon. Outlines use the palette's WindowText and the document body uses Base,
 * so these icons follow the theme the palette comes from. program_icon is drawn separately at
 * fixed pixel sizes on a 32-unit design scaled to each size.
 */
#include "ui/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <functional>

namespace vx::ui {

namespace {

const QColor kGreen(0x2E, 0xA0, 0x43);
const QColor kBlue(0x2F, 0x7B, 0xE0);
const QColor kOrange(0xE8, 0x9A, 0x1C);
const QColor kRed(0xD9, 0x3A, 0x2F);
const QColor kGrey(0x8A, 0x8F, 0x96);

// Draws on a `size`-pixel square scaled to a 16 x 16 (or 24 x 24) design grid.
QIcon painted(int grid, const std::function<void(QPainter&)>& draw) {
  QIcon icon;
  // Each pixmap is grid * scale pixels; scaling the painter lets the drawing code use grid units,
  // and setDevicePixelRatio lets QIcon choose the sharp copy on high-density screens.
  for (int scale : {1, 2, 3}) {
    QPixmap pm(grid * scale, grid * scale);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(scale, scale);
    draw(p);
    p.end();
    pm.setDevicePixelRatio(scale);
    icon.addPixmap(pm);
  }
  return icon;
}

QPen outline(const QPalette& pal, qreal width = 1.0) {
  QColor c = pal.color(QPalette::WindowText);
  // An alpha of 170 out of 255 softens the outline against the fill.
  c.setAlpha(170);
  return QPen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// An arrow in a 16-grid box, pointing down or up.
QPainterPath arrow(bool down, qreal x = 8, qreal top = 1.5, qreal bottom = 14.5, qreal half = 6) {
  QPainterPath a;
  // The shaft's half-width is 45% of the head's: the default half of 6 gives 2.7. The head starts
  // midway between top and bottom, at 8 for 1.5 and 14.5.
  const qreal shaft = half * 0.45;
  const qreal head = (top + bottom) / 2 + (down ? 0 : 0);
  if (down) {
    a.moveTo(x - shaft, top);
    a.lineTo(x + shaft, top);
    a.lineTo(x + shaft, head);
    a.lineTo(x + half, head);
    // The tip is at bottom for a down arrow and at top for an up arrow; the seven points are
    // closed into one outline.
    a.lineTo(x, bottom);
    a.lineTo(x - half, head);
    a.lineTo(x - shaft, head);
  } else {
    a.moveTo(x - shaft, bottom);
    a.lineTo(x + shaft, bottom);
    a.lineTo(x + shaft, head);
    a.lineTo(x + half, head);
    a.lineTo(x, top);
    a.lineTo(x - half, head);
    a.lineTo(x - shaft, head);
  }
  a.closeSubpath();
  return a;
}

void badge(QPainter& p, const QColor& fill, qreal cx, qreal cy, qreal r) {
  // The white rim keeps the badge apart from the shape it covers.
  p.setPen(QPen(Qt::white, 1.0));
  p.setBrush(fill);
  p.drawEllipse(QPointF(cx, cy), r, r);
}

void draw_status(QPainter& p, int index, const QPalette& pal) {
  p.setPen(outline(pal));
  switch (index) {
    // 0 and 4 share the green down arrow, and 1 and 5 the blue up arrow; 4 and 5 get their badge
    // after the switch.
    case 0:
    case 4:
      p.setBrush(kGreen);
      p.drawPath(arrow(true));
      break;
    case 1:
    case 5:
      p.setBrush(kBlue);
      p.drawPath(arrow(false));
      break;
    case 2:  // stopped or checking
      p.setBrush(kGrey);
      p.drawRoundedRect(QRectF(3, 3, 10, 10), 2, 2);
      break;
    case 3:  // paused
      p.setBrush(kOrange);
      p.drawRoundedRect(QRectF(3, 2.5, 4, 11), 1, 1);
      p.drawRoundedRect(QRectF(9, 2.5, 4, 11), 1, 1);
      break;
    case 6: {  // error
      p.setBrush(kRed);
      p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
      p.setPen(QPen(Qt::white, 2.0, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(8, 4.5), QPointF(8, 8.8));
      p.drawPoint(QPointF(8, 11.5));
      break;
    }
    case 7: {  // finished
      p.setBrush(kGreen);
      p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
      p.setPen(QPen(Qt::white, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      QPainterPath tick;
      tick.moveTo(4.5, 8.2);
      tick.lineTo(7, 10.7);
      tick.lineTo(11.5, 5.3);
      p.drawPath(tick);
      break;
    }
    case 8:
    case 9: {  // queued: a hollow arrow
      // 8 is a green down arrow and 9 a blue up arrow, drawn in outline only within the narrower 2
      // to 14 box.
      QPen pen(index == 8 ? kGreen : kBlue, 1.6);
      pen.setJoinStyle(Qt::RoundJoin);
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      p.drawPath(arrow(index == 8, 8, 2, 14, 5.5));
      break;
    }
    default: break;
  }
  // Drawn after the main shape so the red badge with its cross lies on top at the lower right.
  if (index == 4 || index == 5) {  // every tracker fails
    badge(p, kRed, 12, 12, 3.5);
    p.setPen(QPen(Qt::white, 1.4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(10.6, 10.6), QPointF(13.4, 13.4));
    p.drawLine(QPointF(13.4, 10.6), QPointF(10.6, 13.4));
  }
}

void draw_document(QPainter& p, const QPalette& pal) {
  p.setPen(outline(pal, 1.2));
  p.setBrush(pal.color(QPalette::Base));
  QPainterPath doc;
  // The sheet's top-right corner is cut off, and the two lines drawn below mark the fold.
  doc.moveTo(4.5, 2.5);
  doc.lineTo(14.5, 2.5);
  doc.lineTo(19.5, 7.5);
  doc.lineTo(19.5, 21.5);
  doc.lineTo(4.5, 21.5);
  doc.closeSubpath();
  p.drawPath(doc);
  p.drawLine(QPointF(14.5, 2.5), QPointF(14.5, 7.5));
  p.drawLine(QPointF(14.5, 7.5), QPointF(19.5, 7.5));
}

void draw_plus(QPainter& p, qreal cx, qreal cy) {
  // The plus sits in a green badge of radius 5.5 that overlaps the shape beneath it.
  badge(p, kGreen, cx, cy, 5.5);
  p.setPen(QPen(Qt::white, 2.0, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(cx - 3, cy), QPointF(cx + 3, cy));
  p.drawLine(QPointF(cx, cy - 3), QPointF(cx, cy + 3));
}

void draw_toolbar(QPainter& p, int index, const QPalette& pal) {
  switch (index) {
    case kImageAdd:
      draw_document(p, pal);
      draw_plus(p, 16.5, 16.5);
      break;
    case kImageAddUrl: {
      p.setPen(outline(pal, 1.2));
      p.setBrush(kBlue);
      p.drawEllipse(QRectF(2.5, 2.5, 16, 16));
      p.setPen(QPen(QColor(255, 255, 255, 200), 1.1));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(QRectF(6.5, 2.5, 8, 16));
      p.drawLine(QPointF(2.5, 10.5), QPointF(18.5, 10.5));
      draw_plus(p, 17.5, 17.5);
      break;
    }
    case kImageCreate: {
      draw_document(p, pal);
      // a star: something new
      QPainterPath star;
      // Ten points alternate between radius 6 and 2.6, 36 degrees apart, starting straight up at
      // -pi/2, which gives a five-pointed star centred at (16.5, 16.5).
      for (int i = 0; i < 10; ++i) {
        const qreal r = i % 2 ? 2.6 : 6.0;
        const qreal a = -M_PI / 2 + i * M_PI / 5;
        const QPointF pt(16.5 + r * std::cos(a), 16.5 + r * std::sin(a));
        if (i == 0)
          star.moveTo(pt);
        else
          star.lineTo(pt);
      }
      star.closeSubpath();
      p.setPen(QPen(QColor(0x9A, 0x6A, 0x00), 1.0));
      p.setBrush(QColor(0xF5, 0xC2, 0x1B));
      p.drawPath(star);
      break;
    }
    case kImageRemove: {
      p.setPen(QPen(kRed, 4.0, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(6, 6), QPointF(18, 18));
      p.drawLine(QPointF(18, 6), QPointF(6, 18));
      break;
    }
    case kImageStart: {
      QPainterPath tri;
      tri.moveTo(7, 4);
      tri.lineTo(20, 12);
      tri.lineTo(7, 20);
      tri.closeSubpath();
      p.setPen(outline(pal, 1.2));
      p.setBrush(kGreen);
      p.drawPath(tri);
      break;
    }
    case kImagePause:
      p.setPen(outline(pal, 1.2));
      p.setBrush(kOrange);
      p.drawRoundedRect(QRectF(5.5, 4.5, 5, 15), 1.5, 1.5);
      p.drawRoundedRect(QRectF(13.5, 4.5, 5, 15), 1.5, 1.5);
      break;
    case kImageStop:
      p.setPen(outline(pal, 1.2));
      p.setBrush(kRed);
      p.drawRoundedRect(QRectF(5.5, 5.5, 13, 13), 2, 2);
      break;
    case kImageMoveUp:
    case kImageMoveDown:
      p.setPen(outline(pal, 1.2));
      p.setBrush(kBlue);
      // Scales the 16-grid arrow by 1.5 to fill the 24 grid; the scale lasts only as long as this
      // pixmap's painter.
      p.scale(1.5, 1.5);
      p.drawPath(arrow(index == kImageMoveDown, 8, 2, 14, 5.5));
      break;
    case kImageSearch:
      p.setPen(QPen(pal.color(QPalette::WindowText), 2.4, Qt::SolidLine, Qt::RoundCap));
      p.setBrush(Qt::NoBrush);
      // A lens circle with its handle running from the lower right.
      p.drawEllipse(QRectF(4, 4, 11, 11));
      p.drawLine(QPointF(13.5, 13.5), QPointF(19.5, 19.5));
      break;
    default: break;
  }
}

}  // namespace

// Status icons use the 16-unit grid.
QIcon status_icon(int index, const QPalette& palette) {
  return painted(16, [&](QPainter& p) { draw_status(p, index, palette); });
}

// Toolbar icons use the 24-unit grid.
QIcon toolbar_icon(int index, const QPalette& palette) {
  return painted(24, [&](QPainter& p) { draw_toolbar(p, index, palette); });
}

QIcon program_icon() {
  QIcon icon;
  // Fixed pixel sizes at ratio 1; the 32-unit drawing is scaled to fit, so 16 px uses 0.5.
  for (int size : {16, 24, 32, 48, 64, 128}) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 32.0, size / 32.0);
    // A rounded tile with a down arrow over a bar: receive and keep.
    QLinearGradient g(0, 0, 0, 32);
    // The tile fades from a lighter blue at the top to a darker one at the bottom, over the 32
    // units.
    g.setColorAt(0, QColor(0x3C, 0x8D, 0xF0));
    g.setColorAt(1, QColor(0x1F, 0x5F, 0xC0));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(1, 1, 30, 30), 7, 7);
    p.setBrush(Qt::white);
    QPainterPath a;
    // A down arrow with its shaft from 13 to 19 and its tip at (16, 22).
    a.moveTo(13, 6);
    a.lineTo(19, 6);
    a.lineTo(19, 14);
    a.lineTo(24, 14);
    a.lineTo(16, 22);
    a.lineTo(8, 14);
    a.lineTo(13, 14);
    a.closeSubpath();
    p.drawPath(a);
    // The bar sits under the arrow's tip.
    p.drawRoundedRect(QRectF(7, 24, 18, 3), 1.5, 1.5);
    p.end();
    icon.addPixmap(pm);
  }
  return icon;
}

}  // namespace vx::ui
