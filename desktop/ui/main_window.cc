#include "desktop/ui/main_window.h"

#include <QCloseEvent>
#include <QFutureWatcher>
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
// lock. Our two ways of handing work between threads are Qt's too: a queued
// signal's arguments are copied on the sending thread and read by the slot
// on the receiving one, and a QtConcurrent task is made on one thread and
// run on a pool thread. Qt orders both under its own futex-based locks,
// which the sanitizer cannot see either, so races whose stack passes through
// that copy or that task (its code is in QtConcurrent's header) are passed
// over. A race whose access is in our code otherwise is still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:QMetaType::construct\n"
         "race:qt6/QtConcurrent/qtconcurrentrunbase.h\n"
         "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "race:tzset_internal\n";
}
#endif

namespace desktop::ui {

namespace {

// One try of the registration, as it comes back from the pool.
struct Registration {
  common::Error err;
  app::Session session;
};

}  // namespace

MainWindow::MainWindow(Application& app, const std::string& version) : app_(app) {
  setWindowTitle(app_.Text(texts::WindowTitle, {{"Version", QString::fromStdString(version)}}));
  setWindowIcon(theme::ApplicationIcon());
  pages_ = new QStackedLayout(this);
  resize(450, 225);
  connect(&app_, &Application::cancelled, this, [this] {
    if (setup_ != SetupState::Asking) return;
    // The dialog is waiting for an answer that no longer matters.
    app_.Logger().Debug("app ctx is done, stopping box registration attempts");
    endSetup();
  });
}

MainWindow::~MainWindow() {
  app_.Cancel();
  app_.WaitAll();
  // The close sequence's task read the session last; the lock orders that
  // read before the session goes (for race checkers, which do not see the
  // pool's own wait).
  std::lock_guard lk(sessionMu_);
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
  QWidget* old = pages_->currentWidget();
  pages_->addWidget(page);
  pages_->setCurrentWidget(page);
  if (old) {
    pages_->removeWidget(old);
    // Later, from the event loop: the old page may be in one of its own
    // handlers right now.
    old->deleteLater();
  }
}

void MainWindow::Setup() {
  QProgressBar* bar = nullptr;
  QWidget* page = progressPage(texts::SetupTessora, &bar);
  page->setObjectName(QStringLiteral("setupPage"));
  setContent(page);
  app_.AddTask();
  registerBox();
}

void MainWindow::registerBox() {
  setup_ = SetupState::Registering;
  auto* watcher = new QFutureWatcher<Registration>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
    watcher->deleteLater();
    Registration r = watcher->result();
    registered(r.err, r.session);
  });
  // Counted in the group through the setup flow itself.
  watcher->setFuture(app_.RunOutside([&client = app_.Client(), ctx = app_.Ctx()] {
    Registration r;
    r.err = client.Init(ctx, r.session);
    return r;
  }));
}

void MainWindow::registered(const common::Error& err, const app::Session& session) {
  const common::Context& ctx = app_.Ctx();
  if (!err) {
    {
      std::lock_guard lk(sessionMu_);
      session_ = session;
    }
    endSetup();
    // Without a box token the services could not start: the setup screen
    // stays until the user closes the window.
    if (!session.BoxToken.empty() && !ctx.Done()) ShowMainScreen(session);
    return;
  }
  if (!ctx.Done()) askRetry(err);
  app_.Logger().Error("failed to register box", {{"err", err}});
  if (ctx.Done()) {
    app_.Logger().Debug("app ctx is done, stopping box registration attempts");
    endSetup();
    return;
  }
  setup_ = SetupState::Asking;
}

void MainWindow::askRetry(const common::Error& err) {
  // Not modal: the window's own close control keeps working while it is open.
  auto* dialog = new QMessageBox(QMessageBox::Question, app_.Text(texts::InitErrorTitle),
                                 app_.Text(texts::InitErrorMessage), QMessageBox::Yes | QMessageBox::No, this);
  dialog->setObjectName(QStringLiteral("retryDialog"));
  // What went wrong, behind the dialog's own details button.
  dialog->setDetailedText(QString::fromStdString(err.Message()));
  dialog->setWindowModality(Qt::NonModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  retryDialog_ = dialog;
  connect(dialog, &QMessageBox::finished, this, [this](int result) {
    if (app_.Ctx().Done() || setup_ != SetupState::Asking) return;
    if (result == QMessageBox::Yes) {
      app_.Logger().Debug("retrying box registration");
      registerBox();
    } else {
      CloseSequence();
    }
  });
  dialog->show();
}

void MainWindow::endSetup() {
  if (setup_ == SetupState::Ended) return;
  setup_ = SetupState::Ended;
  app_.TaskDone();
}

MainScreen* MainWindow::Screen() const { return screen_; }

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

  // Outside the task group, since it waits for the group to drain. The
  // session is read once the group is empty: the setup flow has ended.
  auto* watcher = new QFutureWatcher<void>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
    watcher->deleteLater();
    shutdownProgress_->setRange(0, 1);
    closeAllowed_ = true;
    close();
  });
  watcher->setFuture(app_.RunOutside([this] {
    // The setup flow wrote the session before it left the group.
    app_.WaitTasks();
    app::Session session;
    {
      std::lock_guard lk(sessionMu_);
      session = session_;
    }
    // The application signal has fired by now: only the client's own limit
    // bounds this request.
    if (!session.BoxToken.empty()) app_.Client().DeleteUser(common::Context(), session);
  }));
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
