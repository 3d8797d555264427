// The program's one main window: the setup screen while the box is
// registered (asking whether to retry when that fails), then the main
// screen, and the close sequence, which stops all work, stops the services
// and deletes the temporary user before the window really closes.
#pragma once

#include <QPointer>
#include <QWidget>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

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

  MainScreen* Screen() const { return screen_; }
  QMessageBox* RetryDialog() const { return retryDialog_; }
  bool Closing() const { return closing_; }
  // True once the close sequence has ended and the window has closed.
  bool Finished() const { return finished_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // The user's answer to one retry dialog.
  struct RetryAnswer {
    std::mutex mu;
    std::condition_variable cv;
    bool yes = false;
  };

  void setupTask();
  void askRetry(const std::shared_ptr<RetryAnswer>& answer);
  // Waits for yes; false when the application signal fires first.
  bool waitForYes(RetryAnswer& answer);
  QWidget* progressPage(const TextKey& text, QProgressBar** bar);
  void setContent(QWidget* page);

  Application& app_;
  QStackedLayout* pages_;
  MainScreen* screen_ = nullptr;
  QPointer<QMessageBox> retryDialog_;
  QProgressBar* shutdownProgress_ = nullptr;
  bool closing_ = false;
  bool closeAllowed_ = false;
  bool finished_ = false;

  // Written by the setup task before it ends, read by the close sequence
  // once every task has ended.
  std::mutex sessionMu_;
  app::Session session_;

  std::thread closer_;
};

}  // namespace desktop::ui
