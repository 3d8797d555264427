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

// One status report of the services. ctx belongs to the run or countdown
// the report describes: once it has fired, the report is stale.
struct ServiceReport {
  common::Context ctx;
  app::ProcessStatus status;
};

// Runs the supervision of the services as a task of the group and reports
// every status as a signal. Its parent (the main window) outlives the
// task; receivers on the UI thread get the reports queued.
class Services : public QObject {
  Q_OBJECT

 public:
  Services(Application& app, QObject* parent);
  void Start(const app::Session& session, const app::RunOptions& options);

 Q_SIGNALS:
  // Emitted on supervisor threads.
  void statusReported(const desktop::ui::ServiceReport& report);

 private:
  Application& app_;
};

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
  // The supervision once the services have started, else null.
  Services* ServiceSupervision() const { return services_; }

 private:
  QWidget* setupTab();
  QWidget* credentialsTab();
  QWidget* securityTab();
  void directoryChosen(const QString& path);
  void startServices();
  void showStatus(const ServiceReport& report);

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
  QLabel* reason_ = nullptr;
  QMetaObject::Connection restartAction_;
  Services* services_ = nullptr;
  QCheckBox* e2eCheck_ = nullptr;
};

}  // namespace desktop::ui

Q_DECLARE_METATYPE(desktop::ui::ServiceReport)
