#include "desktop/ui/sign_in.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "desktop/ui/activity_indicator.h"
#include "desktop/ui/qr_sign_in.h"

namespace desktop::ui {

SignInPanel::SignInPanel(Application& app, app::Session session, QWidget* parent)
    : QWidget(parent), app_(app), session_(std::move(session)) {
  browser_ = new QPushButton(app_.Text(texts::SignInOpen));
  browser_->setObjectName(QStringLiteral("signInBrowser"));
  qr_ = new QPushButton(app_.Text(texts::SignInPhone));
  qr_->setObjectName(QStringLiteral("signInQR"));
  activity_ = new ActivityIndicator;
  activity_->setObjectName(QStringLiteral("signInActivity"));
  activity_->hide();
  error_ = new QLabel;
  error_->setObjectName(QStringLiteral("signInError"));
  error_->setWordWrap(true);
  error_->hide();

  auto* row = new QHBoxLayout;
  row->addWidget(browser_);
  row->addWidget(qr_);
  row->addWidget(activity_);
  row->addStretch();
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->addLayout(row);
  box->addWidget(error_);

  connect(browser_, &QPushButton::clicked, this, &SignInPanel::openInBrowser);
  connect(qr_, &QPushButton::clicked, this, &SignInPanel::openQRWindow);
}

void SignInPanel::setButtonsEnabled(bool on) {
  browser_->setEnabled(on);
  qr_->setEnabled(on);
}

void SignInPanel::openInBrowser() {
  if (app_.Ctx().Done() || !browser_->isEnabled()) return;
  setButtonsEnabled(false);
  browser_->setText(app_.Text(texts::SignInPreparing));
  error_->hide();
  activity_->show();
  activity_->Start();

  const auto now = app_.Settings().now();
  app_.Tasks().Go([this, now] {
    const common::Context& ctx = app_.Ctx();
    auto link = app_.Client().PrepareSignIn(ctx, app_.Config().CustomerUIBaseAddr, now, session_);
    if (ctx.Done()) return;
    if (!link) app_.Logger().Error("browser sign-in failed", {{"stage", "sign_in.prepare_error"}});
    const QString url = link ? QString::fromStdString(std::string(link->URL.buffer())) : QString();
    // The browser is opened from the UI thread, where the desktop services
    // expect to be called.
    PostToUI(this, ctx, [this, url] {
      const TextKey* failure = nullptr;
      if (url.isEmpty()) {
        failure = &texts::SignInPrepareError;
      } else if (!QDesktopServices::openUrl(QUrl(url))) {
        app_.Logger().Error("browser sign-in failed", {{"stage", "sign_in.open_error"}});
        failure = &texts::SignInOpenError;
      }
      activity_->Stop();
      activity_->hide();
      browser_->setText(app_.Text(texts::SignInOpen));
      setButtonsEnabled(true);
      if (failure) {
        error_->setText(app_.Text(*failure));
        error_->show();
      }
    });
  });
}

void SignInPanel::openQRWindow() {
  if (app_.Ctx().Done() || !qr_->isEnabled()) return;
  setButtonsEnabled(false);
  error_->hide();
  // The window belongs to the main window, which outlives every task that
  // reports to it.
  qrWindow_ = new QRSignInWindow(app_, session_, window(), [this] {
    if (!app_.Ctx().Done()) setButtonsEnabled(true);
  });
  qrWindow_->Open();
}

}  // namespace desktop::ui
