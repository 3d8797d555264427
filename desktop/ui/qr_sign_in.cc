/*
 * Turns a one-time sign-in link into a QR image and runs the window that shows it with a
 * countdown. Open() starts the ticker and calls Refresh(), which hands the work to app_.Run; the
 * result comes back through a future watcher to prepared(). From there a non-zero expiresAt_ lets
 * each tick call updateTimeLeft() until the code expires and is removed. Closing cancels ctx_,
 * after which ticks, refreshes and late results change nothing.
 */
#include "desktop/ui/qr_sign_in.h"

#include <qrencode.h>

#include <QCloseEvent>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <cerrno>
#include <cstring>
#include <memory>

#include "desktop/ui/activity_indicator.h"

namespace desktop::ui {

namespace {

constexpr int kQRImageSide = 640;
constexpr int kQuietZone = 4;  // modules of white around the code
constexpr std::chrono::milliseconds kTick{1000};

}  // namespace

// The symbol is drawn at the largest whole scale that fits with its margins. For a code 29 modules
// wide, 29 + 8 = 37 modules give a scale of 640 / 37 = 17, and the code starts at (640 - 493) / 2
// = 73 pixels, more than the 68 the quiet zone needs.
common::Result<QImage> signInQRCode(const std::string& text) {
  // Cleared first, so that an error left by some earlier call is not reported as the encoder's.
  errno = 0;
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M),
                                                       &QRcode_free);
  if (!code) {
    // Saved before the message is built, since the allocations there may change errno.
    int err = errno;
    return common::Fail(
        common::Error::New(std::string("encode QR code: ") + (err ? std::strerror(err) : "unknown failure")));
  }
  const int modules = code->width + 2 * kQuietZone;
  const int scale = kQRImageSide / modules;
  if (scale < 1) return common::Fail(common::Error::New("encode QR code: the text is too long for the image"));
  const int offset = (kQRImageSide - scale * code->width) / 2;

  QImage image(kQRImageSide, kQRImageSide, QImage::Format_Grayscale8);
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < code->width; ++y)
    for (int x = 0; x < code->width; ++x)
      if (code->data[y * code->width + x] & 1)  // the lowest bit marks a dark module
        painter.fillRect(offset + x * scale, offset + y * scale, scale, scale, Qt::black);
  // The painter has to let go of the image before it is handed on.
  painter.end();
  return image;
}

// Rounding up keeps a running countdown from showing "00:00": 0.4 s left gives "00:01" and 61.2 s
// gives "01:02". Minutes do not roll over into hours, so a full hour reads "60:00".
QString qrTimeLeft(common::Clock::time_point expiry, common::Clock::time_point now) {
  const auto left = expiry - now;
  if (left <= common::Duration::zero()) return {};
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(left).count();
  return QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

PixelImageView::PixelImageView(QWidget* parent) : QWidget(parent) {
  setMinimumSize(320, 320);
  QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // The window keeps its layout while no code is shown.
  policy.setRetainSizeWhenHidden(true);
  setSizePolicy(policy);
}

void PixelImageView::SetImage(QImage image) {
  image_ = std::move(image);
  update();
}

void PixelImageView::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  // The spare space is split evenly: a square image in a 400 × 320 view becomes 320 × 320,
  // starting at x = 40.
  QSize size = image_.size().scaled(this->size(), Qt::KeepAspectRatio);
  QRect target(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), size);
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawImage(target, image_);
}

QRSignInWindow::QRSignInWindow(Application& app, app::Session session, QWidget* parent)
    : QWidget(parent, Qt::Window), app_(app), session_(std::move(session)) {
  std::tie(ctx_, cancel_) = common::WithCancel(app_.Ctx());
  setWindowTitle(app_.Text(texts::QRTitle));

  auto* instructions = new QLabel(app_.Text(texts::QRInstructions));
  instructions->setObjectName(QStringLiteral("qrInstructions"));
  instructions->setWordWrap(true);
  instructions->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  image_ = new PixelImageView;
  image_->setObjectName(QStringLiteral("qrImage"));
  image_->hide();
  status_ = new QLabel;
  status_->setObjectName(QStringLiteral("qrStatus"));
  status_->setWordWrap(true);
  activity_ = new ActivityIndicator;
  activity_->setObjectName(QStringLiteral("qrActivity"));
  activity_->hide();
  refresh_ = new QPushButton(app_.Text(texts::QRRefresh));
  refresh_->setObjectName(QStringLiteral("qrRefresh"));
  connect(refresh_, &QPushButton::clicked, this, &QRSignInWindow::Refresh);

  auto* box = new QVBoxLayout(this);
  box->addWidget(instructions);
  box->addWidget(image_, 1);
  box->addWidget(status_);
  box->addWidget(activity_, 0, Qt::AlignHCenter);
  box->addWidget(refresh_);
  resize(400, 480);

  ticker_.setInterval(kTick);
  connect(&ticker_, &QTimer::timeout, this, [this] {
    // With no code on display the tick must leave the status alone, or it would overwrite the
    // preparing, error or expired text.
    if (!ctx_.Done() && expiresAt_ != common::Clock::time_point{}) updateTimeLeft();
  });
  connect(&app_, &Application::cancelled, this, [this] {
    if (!closed_) close();
  });
}

void QRSignInWindow::Open() {
  ticker_.start();
  if (QScreen* screen = QGuiApplication::primaryScreen()) move(screen->availableGeometry().center() - rect().center());
  show();
  Refresh();
}

void QRSignInWindow::Refresh() {
  // The disabled button doubles as the mark of a preparation under way, so at most one runs at a
  // time.
  if (ctx_.Done() || !refresh_->isEnabled()) return;
  refresh_->setEnabled(false);
  // Zeroed before the new status is set, so ticks during the preparation do not bring back the old
  // countdown.
  expiresAt_ = {};
  clearImage();
  status_->setText(app_.Text(texts::SignInPreparing));
  activity_->show();
  activity_->Start();

  struct Prepared {
    QImage image;  // null after a failure
    common::Clock::time_point expiresAt;
  };
  // The watcher belongs to the application: it lives until the result is
  // in and taken, even when this window has gone by then.
  auto* watcher = new QFutureWatcher<Prepared>(&app_);
  // Connected before the future is set, so the end of a quick task is not missed. The watcher is
  // also the context object, so this runs without the window, and the QPointer tells whether the
  // window is still there.
  connect(watcher, &QFutureWatcherBase::finished, watcher, [window = QPointer<QRSignInWindow>(this), watcher] {
    watcher->deleteLater();
    const Prepared prepared = watcher->result();
    if (window) window->prepared(prepared.image, prepared.expiresAt);
  });
  // The task gets its own copies of the context and session and does not touch the window, which
  // may be deleted while it runs.
  watcher->setFuture(app_.Run([&app = app_, ctx = ctx_, session = session_, now = app_.Settings().now()] {
    auto link = app.Client().PrepareSignIn(ctx, app.Config().CustomerUIBaseAddr, now, session);
    common::Result<QImage> image = link ? signInQRCode(std::string(link->URL.buffer()))
                                        : common::Result<QImage>(common::Fail(link.error()));
    // A failure after cancellation is the expected result of closing and is not logged.
    if (!image && !ctx.Done()) app.Logger().Error("failed to prepare QR sign-in");
    return image ? Prepared{*image, link->ExpiresAt} : Prepared{};
  }));
}

void QRSignInWindow::prepared(const QImage& image, common::Clock::time_point expiresAt) {
  // Closed, or the program closing: a late result changes nothing.
  if (ctx_.Done()) return;
  activity_->Stop();
  activity_->hide();
  refresh_->setEnabled(true);
  // expiresAt_ is still zero from Refresh(), so the error text stays until the next attempt.
  if (image.isNull()) {
    status_->setText(app_.Text(texts::QRError));
    return;
  }
  image_->SetImage(image);
  image_->show();
  expiresAt_ = expiresAt;
  // Called at once rather than at the next tick; a link that has already expired is removed here
  // too.
  updateTimeLeft();
}

void QRSignInWindow::updateTimeLeft() {
  const QString left = qrTimeLeft(expiresAt_, app_.Settings().now());
  if (!left.isEmpty()) {
    status_->setText(app_.Text(texts::QRRemaining, {{"Time", left}}));
    return;
  }
  // Stops further ticks from coming here, so the expired text is set once per code.
  expiresAt_ = {};
  clearImage();
  status_->setText(app_.Text(texts::QRExpired));
}

void QRSignInWindow::clearImage() {
  image_->SetImage(QImage());
  image_->hide();
}

void QRSignInWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  if (closed_) return;
  // Set before the steps below, so that a repeated close does not run them or emit closed() a
  // second time.
  closed_ = true;
  cancel_();
  ticker_.stop();
  activity_->Stop();
  clearImage();
  Q_EMIT closed();
}

}  // namespace desktop::ui
