/*
 * Paints a three-quarter arc that a timer turns by 24 degrees every 40 ms, so a full turn takes 15
 * steps or 600 ms. Stopping keeps the last angle, and the next start goes on from there.
 */
#include "desktop/ui/activity_indicator.h"

#include <QPainter>

#include "desktop/ui/theme.h"

namespace desktop::ui {

ActivityIndicator::ActivityIndicator(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  timer_.setInterval(40);
  connect(&timer_, &QTimer::timeout, this, [this] {
    angle_ = (angle_ + 24) % 360;
    update();
  });
}

void ActivityIndicator::Start() { timer_.start(); }

void ActivityIndicator::Stop() { timer_.stop(); }

void ActivityIndicator::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Two pixels are left on each side so that the edge of the 2.5 wide pen is not cut off.
  int side = std::min(width(), height()) - 4;
  QRectF box((width() - side) / 2.0, (height() - side) / 2.0, side, side);
  QPen pen(theme::Color(QStringLiteral("foreground")), 2.5, Qt::SolidLine, Qt::RoundCap);
  painter.setPen(pen);
  // Qt measures arcs in sixteenths of a degree, counter-clockwise.
  painter.drawArc(box, -angle_ * 16, 270 * 16);
}

}  // namespace desktop::ui
