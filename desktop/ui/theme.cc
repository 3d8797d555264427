#include "desktop/ui/theme.h"

#include <QApplication>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QSvgRenderer>

namespace desktop::ui::theme {

namespace {

// Draws an SVG picture at whatever size and pixel density it is asked for,
// so icons stay sharp on high-density screens. A tinted picture is drawn
// with "currentColor" replaced by the palette's text colour at the time of
// drawing (the disabled one for a disabled icon), so it follows a dark
// palette too.
class SvgIconEngine : public QIconEngine {
 public:
  SvgIconEngine(QByteArray svg, bool tinted) : svg_(std::move(svg)), tinted_(tinted) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
    QByteArray svg = svg_;
    if (tinted_) {
      const QPalette palette = QApplication::palette();
      const QColor color = palette.color(mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active,
                                         QPalette::Text);
      svg.replace("currentColor", color.name().toLatin1());
    }
    QSvgRenderer renderer(svg);
    renderer.setAspectRatioMode(Qt::KeepAspectRatio);
    renderer.render(painter, QRectF(rect));
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }

  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
    QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    paint(&painter, image.rect(), mode, state);
    painter.end();
    QPixmap out = QPixmap::fromImage(image);
    out.setDevicePixelRatio(scale);
    return out;
  }

  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
  QIconEngine* clone() const override { return new SvgIconEngine(svg_, tinted_); }
  QString key() const override { return QStringLiteral("tessora-svg"); }

 private:
  const QByteArray svg_;
  const bool tinted_;
};

QIcon svgIcon(const QString& resource, bool tinted) {
  QFile file(resource);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray svg = file.readAll();
  if (!QSvgRenderer(svg).isValid()) return {};
  return QIcon(new SvgIconEngine(std::move(svg), tinted));
}

// How light a colour looks, 0 (black) to 1 (white).
double lightness(const QColor& c) { return (0.299 * c.redF() + 0.587 * c.greenF() + 0.114 * c.blueF()); }

}  // namespace

QIcon Icon(const QString& name) {
  static const QHash<QString, QString> files = {
      {QStringLiteral("contentCopy"), QStringLiteral(":/ui/icons/content_copy.svg")},
      {QStringLiteral("confirm"), QStringLiteral(":/ui/icons/confirm.svg")},
      {QStringLiteral("mediaReplay"), QStringLiteral(":/ui/icons/media_replay.svg")},
  };
  // One icon per name (it picks its colour when drawn); widgets are all on
  // the UI thread.
  static QHash<QString, QIcon> cache;
  auto file = files.find(name);
  if (file == files.end()) return {};
  if (auto it = cache.find(name); it != cache.end()) return *it;
  QIcon icon = svgIcon(*file, true);
  cache.insert(name, icon);
  return icon;
}

QColor Color(const QString& name) {
  const QPalette palette = QApplication::palette();
  if (name == QLatin1String("inputBackground")) return palette.color(QPalette::Active, QPalette::Base);
  if (name == QLatin1String("foreground")) return palette.color(QPalette::Active, QPalette::Text);
  // The state marks: lighter shades on a dark palette, so they stand out
  // on either.
  const bool dark = lightness(palette.color(QPalette::Active, QPalette::Window)) < 0.5;
  if (name == QLatin1String("success")) return dark ? QColor(0x57, 0xc7, 0x6e) : QColor(0x1e, 0x8e, 0x3e);
  if (name == QLatin1String("warning")) return dark ? QColor(0xf2, 0xb8, 0x4b) : QColor(0xc7, 0x7c, 0x02);
  if (name == QLatin1String("error")) return dark ? QColor(0xf2, 0x70, 0x66) : QColor(0xc5, 0x22, 0x1f);
  return {};
}

QIcon ApplicationIcon() { return svgIcon(QStringLiteral(":/ui/icons/tessora.svg"), false); }

int Padding() {
  int gap = QApplication::style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing);
  return gap > 0
             ? gap
             : QApplication::style()->layoutSpacing(QSizePolicy::DefaultType, QSizePolicy::DefaultType, Qt::Vertical);
}

}  // namespace desktop::ui::theme
