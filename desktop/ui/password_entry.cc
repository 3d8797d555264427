#include "desktop/ui/password_entry.h"

#include <QClipboard>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include "desktop/ui/theme.h"

namespace desktop::ui {

PasswordDisplay::PasswordDisplay(QString password, QWidget* parent) : QWidget(parent), password_(std::move(password)) {
  setMinimumSize(180, 36);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
}

PasswordDisplay::Layout PasswordDisplay::LayoutFor(QSize size) {
  const int w = size.width(), h = size.height();
  return {QRect(0, 0, w, h), QRect(10, 0, w - 46, h), QRect(w - 30, 0, 20, h)};
}

QString PasswordDisplay::ShownText() const {
  if (hovered_) return password_;
  // One bullet per character as the user sees it: a surrogate pair is one.
  return QString(password_.toUcs4().size(), QChar(0x2022));
}

QString PasswordDisplay::IconName() const {
  return copied_ ? QStringLiteral("confirm") : QStringLiteral("contentCopy");
}

void PasswordDisplay::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}

void PasswordDisplay::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

void PasswordDisplay::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) tapped();
}

void PasswordDisplay::tapped() {
  if (password_.isEmpty()) return;
  QGuiApplication::clipboard()->setText(password_);
  copied_ = true;
  update();
  // Every tap has its own timer: the first to fire ends the confirmation,
  // so a second tap does not make it last longer.
  QTimer::singleShot(kCopiedFor, this, [this] {
    copied_ = false;
    update();
  });
}

void PasswordDisplay::paintEvent(QPaintEvent*) {
  const Layout layout = LayoutFor(size());
  QPainter painter(this);
  painter.fillRect(layout.background, theme::Color(QStringLiteral("inputBackground")));

  painter.setPen(theme::Color(QStringLiteral("foreground")));
  painter.setFont(font());
  const QString text = painter.fontMetrics().elidedText(ShownText(), Qt::ElideRight, layout.text.width());
  painter.drawText(layout.text, Qt::AlignLeading | Qt::AlignVCenter, text);

  // The icon keeps its aspect ratio inside its box.
  const int side = std::min(layout.icon.width(), layout.icon.height());
  const QRect iconBox(layout.icon.x() + (layout.icon.width() - side) / 2,
                      layout.icon.y() + (layout.icon.height() - side) / 2, side, side);
  theme::Icon(IconName()).paint(&painter, iconBox);
}

}  // namespace desktop::ui
