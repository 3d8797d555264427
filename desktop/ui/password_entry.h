// A password shown as one bullet per character, in clear text while the
// pointer is over it, and copied to the clipboard when tapped (the copy
// icon turns into a confirmation mark for a moment).
#pragma once

#include <QIcon>
#include <QRect>
#include <QString>
#include <QWidget>

#include <chrono>

namespace desktop::ui {

class PasswordDisplay : public QWidget {
  Q_OBJECT

 public:
  // How long the confirmation mark stays after a copy.
  static constexpr std::chrono::milliseconds kCopiedFor{1200};

  explicit PasswordDisplay(QString password, QWidget* parent = nullptr);

  // Where the three parts go in a widget of the given size: the background
  // fills it, the text starts 10 from the leading edge and the icon, 20
  // wide, ends 10 before the trailing one.
  struct Layout {
    QRect background, text, icon;
  };
  static Layout LayoutFor(QSize size);

  // What is on screen now.
  QString ShownText() const;
  QString IconName() const;
  bool Hovered() const { return hovered_; }
  bool Copied() const { return copied_; }

  QSize minimumSizeHint() const override { return {180, 36}; }
  QSize sizeHint() const override { return {180, 36}; }

 protected:
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void tapped();

  const QString password_;
  bool hovered_ = false;
  bool copied_ = false;
};

}  // namespace desktop::ui
