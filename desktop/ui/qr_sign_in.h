// The window that shows a one-time sign-in link as a QR code for a phone
// camera, with the time left until the link expires and a button for a
// fresh code.
#pragma once

#include <QImage>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "desktop/app/box.h"
#include "desktop/ui/application.h"

class QLabel;
class QPushButton;

namespace desktop::ui {

class ActivityIndicator;

// The text as a QR code (error correction level M, a quiet zone of four
// modules) on a white square of 640 × 640 pixels, every module the same
// whole number of pixels.
common::Result<QImage> signInQRCode(const std::string& text);

// "mm:ss" until expiry, a started second counted as whole; empty once
// expired.
QString qrTimeLeft(common::Clock::time_point expiry, common::Clock::time_point now);

// Shows an image as large as fits, keeping its aspect ratio, without
// smoothing (the modules of a code keep sharp edges).
class PixelImageView : public QWidget {
  Q_OBJECT

 public:
  explicit PixelImageView(QWidget* parent = nullptr);
  void SetImage(QImage image);
  const QImage& Image() const { return image_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
};

class QRSignInWindow : public QWidget {
  Q_OBJECT

 public:
  // A window of parent's; a separate window on screen. It closes by itself
  // when the program starts closing.
  QRSignInWindow(Application& app, app::Session session, QWidget* parent);

  // Centres the window, shows it and prepares the first code.
  void Open();

  // The refresh button: a new code with a new expiry.
  void Refresh();

  bool Closed() const { return closed_; }
  common::Clock::time_point ExpiresAt() const { return expiresAt_; }

 Q_SIGNALS:
  // The window has closed (by the user or because the program is closing).
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // A preparation's result (a null image after a failure).
  void prepared(const QImage& image, common::Clock::time_point expiresAt);
  void updateTimeLeft();
  void clearImage();

  Application& app_;
  const app::Session session_;
  common::Context ctx_;  // the window's own signal, a child of the application's
  common::CancelFunc cancel_;
  common::Clock::time_point expiresAt_{};  // zero: no valid code on display
  bool closed_ = false;
  QTimer ticker_;  // updates the time left once a second

  PixelImageView* image_;
  QLabel* status_;
  ActivityIndicator* activity_;
  QPushButton* refresh_;
};

}  // namespace desktop::ui
