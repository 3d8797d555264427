// The program's one main window: the setup screen while the box is
// registered (asking whether to retry when that fails), then the main
// screen, and the close sequence, which stops all work, stops the services
// and deletes the temporary user before the window really closes.
#pragma once

#include <QPointer>
#include <QWidget>

#include <mutex>

#include "desktop/app/box.h"
#include "desktop/ui/application.h"

class QMessageBox;
class QProgressBar;
class QStackedLayout;

namespace desktop::ui {

class MainScreen;

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  // Titled with the version, 450 × 225.
  MainWindow(Application& app, const std::string& version);
  // Cancels the application signal and waits for the background tasks, so
  // that none of them outlives the windows it reports to.
  ~MainWindow() override;

  // Makes closing the window run the close sequence, shows the setup screen
  // and starts registering the box.
  void Setup();

  // The three tabs for the session; on the UI thread.
  void ShowMainScreen(const app::Session& session);

  // Runs once; later calls do nothing. The window closes by itself at its end.
  void CloseSequence();

  MainScreen* Screen() const;
  QMessageBox* RetryDialog() const { return retryDialog_; }
  bool Closing() const { return closing_; }
  // True once the close sequence has ended and the window has closed.
  bool Finished() const { return finished_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // The setup flow, on the UI thread: registering (Init on the pool) →
  // registered, or → asking (the retry dialog) → registering again, or →
  // ended by the close sequence. It counts as one task of the group from
  // Setup until it ends.
  enum class SetupState { Registering, Asking, Ended };
  void registerBox();
  void registered(const common::Error& err, const app::Session& session);
  void askRetry(const common::Error& err);
  void endSetup();

  QWidget* progressPage(const TextKey& text, QProgressBar** bar);
  // Shows page in place of the current one, which is freed.
  void setContent(QWidget* page);

  Application& app_;
  QStackedLayout* pages_;
  QPointer<MainScreen> screen_;
  QPointer<QMessageBox> retryDialog_;
  QProgressBar* shutdownProgress_ = nullptr;
  SetupState setup_ = SetupState::Ended;
  bool closing_ = false;
  bool closeAllowed_ = false;
  bool finished_ = false;
  // Written by the setup flow on the UI thread before it leaves the task
  // group; read by the close sequence once the group is empty.
  std::mutex sessionMu_;
  app::Session session_;
};

}  // namespace desktop::ui
