#include "desktop/ui/theme.h"

#include <QApplication>
#include <QFile>
#include <QHash>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QSvgRenderer>

namespace desktop::ui::theme {

namespace {

// The pictures are drawn with "currentColor", which is replaced by the
// colour they are shown in.
QIcon renderSvg(const QString& resource, const QColor& color) {
  QFile file(resource);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray svg = file.readAll();
  if (color.isValid()) svg.replace("currentColor", color.name().toLatin1());
  QSvgRenderer renderer(svg);
  if (!renderer.isValid()) return {};
  QIcon icon;
  for (int size : {16, 20, 24, 32, 40, 48, 64, 128, 256}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace

QIcon Icon(const QString& name) {
  static const QHash<QString, QString> files = {
      {QStringLiteral("contentCopy"), QStringLiteral(":/ui/icons/content_copy.svg")},
      {QStringLiteral("confirm"), QStringLiteral(":/ui/icons/confirm.svg")},
      {QStringLiteral("mediaReplay"), QStringLiteral(":/ui/icons/media_replay.svg")},
  };
  // Drawn once per name and colour; widgets are all on the UI thread.
  static QHash<QString, QIcon> cache;
  auto file = files.find(name);
  if (file == files.end()) return {};
  QColor color = Color(QStringLiteral("foreground"));
  QString cacheKey = name + color.name();
  if (auto it = cache.find(cacheKey); it != cache.end()) return *it;
  QIcon icon = renderSvg(*file, color);
  cache.insert(cacheKey, icon);
  return icon;
}

QColor Color(const QString& name) {
  const QPalette palette = QApplication::palette();
  if (name == QLatin1String("inputBackground")) return palette.color(QPalette::Active, QPalette::Base);
  if (name == QLatin1String("foreground")) return palette.color(QPalette::Active, QPalette::Text);
  return {};
}

QIcon ApplicationIcon() { return renderSvg(QStringLiteral(":/ui/icons/tessora.svg"), QColor()); }

int Padding() {
  int gap = QApplication::style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing);
  return gap > 0 ? gap : 6;
}

}  // namespace desktop::ui::theme
