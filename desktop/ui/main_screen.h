// The main screen's three tabs: Setup (directory choice, the services'
// state with the restart countdown, sign-in), Credentials (the temporary
// user's login and password) and Security (optional end-to-end encryption).
#pragma once

#include <QMetaObject>
#include <QString>
#include <QWidget>

#include "desktop/app/box.h"
#include "desktop/app/process_supervisor.h"
#include "desktop/ui/application.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace desktop::ui {

class PasswordDisplay;
class SignInPanel;

class MainScreen : public QWidget {
  Q_OBJECT

 public:
  MainScreen(Application& app, app::Session session, QWidget* parent = nullptr);

  // The "Select directory" button: opens the folder dialog over a window
  // enlarged to 900 × 450.
  void SelectDirectory();

  // Where the services run (empty until chosen) and whether with the disk
  // password.
  const QString& Directory() const { return directory_; }
  bool Started() const { return started_; }

 private:
  QWidget* setupTab();
  QWidget* credentialsTab();
  QWidget* securityTab();
  void directoryChosen(const QString& path);
  void startServices();
  // Called on supervisor threads.
  void onStatus(const common::Context& ctx, const app::ProcessStatus& status);
  void showStatus(const common::Context& ctx, const app::ProcessStatus& status);

  Application& app_;
  const app::Session session_;
  QString directory_;
  bool e2e_ = false;
  bool started_ = false;

  QLabel* directoryLabel_ = nullptr;
  QPushButton* selectDirectory_ = nullptr;
  QLabel* starting_ = nullptr;
  QLabel* running_ = nullptr;
  QPushButton* restart_ = nullptr;
  QLabel* countdown_ = nullptr;
  QMetaObject::Connection restartAction_;
  QCheckBox* e2eCheck_ = nullptr;
};

}  // namespace desktop::ui
