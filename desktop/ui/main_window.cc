#include "desktop/ui/main_window.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "desktop/ui/main_screen.h"
#include "desktop/ui/theme.h"

#if defined(__SANITIZE_THREAD__)
// Qt comes as a build without ThreadSanitizer's instrumentation: its locks,
// atomics and thread pool hand-offs are invisible to the sanitizer, so what
// Qt's own threads allocate, copy and free looks like a race. Calls made
// from Qt's libraries are passed over, as is the C library's time-zone state
// that its mktime and our log timestamps both read under the C library's own
// lock. A race whose access is in our code is still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "race:tzset_internal\n";
}
#endif

namespace desktop::ui {

MainWindow::MainWindow(Application& app, const std::string& version) : app_(app) {
  setWindowTitle(app_.Text(texts::WindowTitle, {{"Version", QString::fromStdString(version)}}));
  setWindowIcon(theme::ApplicationIcon());
  pages_ = new QStackedLayout(this);
  resize(450, 225);
}

MainWindow::~MainWindow() {
  app_.Cancel();
  app_.Tasks().Wait();
  if (closer_.joinable()) closer_.join();
}

QWidget* MainWindow::progressPage(const TextKey& text, QProgressBar** bar) {
  auto* page = new QWidget;
  auto* box = new QVBoxLayout(page);
  box->addStretch();
  box->addWidget(new QLabel(app_.Text(text)), 0, Qt::AlignHCenter);
  *bar = new QProgressBar;
  (*bar)->setRange(0, 0);  // no known end: the bar keeps moving
  (*bar)->setTextVisible(false);
  box->addWidget(*bar);
  box->addStretch();
  return page;
}

void MainWindow::setContent(QWidget* page) {
  // Earlier pages stay (hidden) until the window goes: changes queued for
  // them before their signal fired may still be on their way.
  pages_->addWidget(page);
  pages_->setCurrentWidget(page);
}

void MainWindow::Setup() {
  QProgressBar* bar = nullptr;
  QWidget* page = progressPage(texts::SetupTessora, &bar);
  page->setObjectName(QStringLiteral("setupPage"));
  setContent(page);
  app_.Tasks().Go([this] { setupTask(); });
}

void MainWindow::setupTask() {
  const common::Context& ctx = app_.Ctx();
  for (;;) {
    app::Session session;
    common::Error err = app_.Client().Init(ctx, session);
    if (!err) {
      {
        std::lock_guard lk(sessionMu_);
        session_ = session;
      }
      // Without a box token the services could not start: the setup
      // screen stays until the user closes the window.
      if (session.BoxToken.empty()) return;
      PostToUI(this, ctx, [this, session] { ShowMainScreen(session); });
      return;
    }
    auto answer = std::make_shared<RetryAnswer>();
    PostToUI(this, ctx, [this, answer] { askRetry(answer); });
    app_.Logger().Error("failed to register box", {{"err", err}});
    if (!waitForYes(*answer)) {
      app_.Logger().Debug("app ctx is done, stopping box registration attempts");
      return;
    }
    app_.Logger().Debug("retrying box registration");
  }
}

bool MainWindow::waitForYes(RetryAnswer& answer) {
  const common::Context& ctx = app_.Ctx();
  auto wake = ctx.OnDone([&answer] {
    std::lock_guard lk(answer.mu);
    answer.cv.notify_all();
  });
  std::unique_lock lk(answer.mu);
  answer.cv.wait(lk, [&] { return answer.yes || ctx.Done(); });
  return !ctx.Done();
}

void MainWindow::askRetry(const std::shared_ptr<RetryAnswer>& answer) {
  // Not modal: the window's own close control keeps working while it is open.
  auto* dialog = new QMessageBox(QMessageBox::Question, app_.Text(texts::InitErrorTitle),
                                 app_.Text(texts::InitErrorMessage), QMessageBox::Yes | QMessageBox::No, this);
  dialog->setWindowModality(Qt::NonModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  retryDialog_ = dialog;
  connect(dialog, &QMessageBox::finished, this, [this, answer](int result) {
    if (app_.Ctx().Done()) return;
    if (result == QMessageBox::Yes) {
      std::lock_guard lk(answer->mu);
      answer->yes = true;
      answer->cv.notify_all();
    } else {
      CloseSequence();
    }
  });
  dialog->show();
}

void MainWindow::ShowMainScreen(const app::Session& session) {
  screen_ = new MainScreen(app_, session);
  setContent(screen_);
}

void MainWindow::CloseSequence() {
  if (closing_) return;
  closing_ = true;
  app_.Cancel();
  if (retryDialog_) retryDialog_->hide();

  QWidget* page = progressPage(texts::ShutdownTessora, &shutdownProgress_);
  page->setObjectName(QStringLiteral("shutdownPage"));
  setContent(page);
  resize(450, 225);

  // Outside the task group, since it waits for the group to drain.
  closer_ = std::thread([this] {
    app_.Tasks().Wait();
    app::Session session;
    {
      std::lock_guard lk(sessionMu_);
      session = session_;
    }
    // The application signal has fired by now: only the client's own limit
    // bounds this request.
    if (!session.BoxToken.empty()) app_.Client().DeleteUser(common::Context(), session);
    QMetaObject::invokeMethod(
        this,
        [this] {
          shutdownProgress_->setRange(0, 1);
          closeAllowed_ = true;
          close();
        },
        Qt::QueuedConnection);
  });
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (!closeAllowed_) {
    event->ignore();
    CloseSequence();
    return;
  }
  finished_ = true;
  event->accept();
}

}  // namespace desktop::ui
