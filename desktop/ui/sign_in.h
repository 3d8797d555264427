// Signing the temporary user in to the customer UI without typing: a
// one-time link opened in the browser, or shown as a QR code in a window of
// its own. Both buttons stay disabled while either way is under way.
#pragma once

#include <QPointer>
#include <QWidget>

#include "desktop/app/box.h"
#include "desktop/ui/application.h"

class QLabel;
class QPushButton;

namespace desktop::ui {

class ActivityIndicator;
class QRSignInWindow;

class SignInPanel : public QWidget {
  Q_OBJECT

 public:
  SignInPanel(Application& app, app::Session session, QWidget* parent = nullptr);

  // The QR window of the latest tap of the QR button, if any.
  QRSignInWindow* QRWindow() const;

 private:
  void openInBrowser();
  void openQRWindow();
  void setButtonsEnabled(bool on);

  Application& app_;
  const app::Session session_;
  QPushButton* browser_;
  QPushButton* qr_;
  ActivityIndicator* activity_;
  QLabel* error_;
  QPointer<QRSignInWindow> qrWindow_;
};

}  // namespace desktop::ui
