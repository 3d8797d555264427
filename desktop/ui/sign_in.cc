#include "desktop/ui/sign_in.h"

#include <QDesktopServices>
#include <QFutureWatcher>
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

QRSignInWindow* SignInPanel::QRWindow() const { return qrWindow_; }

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

  // The link's address, empty after a failure.
  // The watcher belongs to the application: it lives until the result is
  // in and taken, even when this panel has gone by then.
  auto* watcher = new QFutureWatcher<QString>(&app_);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
    const QString url = watcher->result();
    if (app_.Ctx().Done()) return;
    // The browser is opened from the UI thread, where the desktop services
    // expect to be called.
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
  connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher] {
    static_cast<void>(watcher->result());  // taken here even when the panel has gone
    watcher->deleteLater();
  });
  watcher->setFuture(app_.Run([&app = app_, session = session_, now = app_.Settings().now()] {
    const common::Context& ctx = app.Ctx();
    auto link = app.Client().PrepareSignIn(ctx, app.Config().CustomerUIBaseAddr, now, session);
    if (ctx.Done()) return QString();
    if (!link) {
      app.Logger().Error("browser sign-in failed", {{"stage", "sign_in.prepare_error"}});
      return QString();
    }
    return QString::fromStdString(std::string(link->URL.buffer()));
  }));
}

void SignInPanel::openQRWindow() {
  if (app_.Ctx().Done() || !qr_->isEnabled()) return;
  setButtonsEnabled(false);
  error_->hide();
  // The window of an earlier tap has closed: the new one takes its place.
  if (qrWindow_) qrWindow_->deleteLater();
  qrWindow_ = new QRSignInWindow(app_, session_, window());
  connect(qrWindow_, &QRSignInWindow::closed, this, [this] {
    if (!app_.Ctx().Done()) setButtonsEnabled(true);
  });
  qrWindow_->Open();
}

}  // namespace desktop::ui
