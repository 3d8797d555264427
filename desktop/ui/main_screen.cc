/*
 * Takes the user from a chosen folder to supervised services and shows what the supervision
 * reports. A folder accepted in the dialog passes through directoryChosen to startServices, which
 * creates Services, connects its signal to showStatus and only then starts it. The supervision
 * runs on a pool thread and its reports reach showStatus through the UI thread's event queue, so a
 * report can be out of date on arrival and carries a context to tell. The encryption checkbox on
 * the security tab sets e2e_, which is read once, when the services start. Closing can overtake
 * these steps, so opening the dialog, handling its result and starting the services first check
 * the application signal.
 */
#include "desktop/ui/main_screen.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include "desktop/ui/password_entry.h"
#include "desktop/ui/sign_in.h"
#include "desktop/ui/theme.h"

namespace desktop::ui {

namespace {

// The label is made without a parent; the layout it is added to gives it one, and with that an
// owner.
QLabel* wrappedLabel(const QString& text) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  return label;
}

// How long the copy button shows its confirmation.
constexpr std::chrono::milliseconds kCopiedFor{1000};

// A label whose tooltip holds details: shown on hover, and on a tap where
// there is no pointer to hover with.
class DetailsLabel : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  // The tooltip is placed in screen coordinates, hence the global position. The press still goes
  // on to QLabel, which needs it to begin a text selection where the label allows one.
  void mousePressEvent(QMouseEvent* event) override {
    if (!toolTip().isEmpty()) QToolTip::showText(event->globalPosition().toPoint(), toolTip(), this);
    QLabel::mousePressEvent(event);
  }
};

// A status text with a round mark of the state's colour before it, so the
// state shows at a glance; the text itself stays as it is.
class MarkedLabel : public QLabel {
 public:
  // The left margin keeps the text clear of the mark. With a font height of 16 the side is 8 and
  // the margin 8 + 4 + 2 = 14; the mark covers 1 to 9, which leaves 5 pixels before the text.
  MarkedLabel(const QString& text, QString colorName) : QLabel(text), colorName_(std::move(colorName)) {
    const int side = markSide();
    setContentsMargins(side + side / 2 + 2, 0, 0, 0);
  }

 protected:
  // QLabel draws the text inside the margins first, then the mark goes into the free strip on the
  // left, centred vertically: at height 20 and side 8 its top is at 6.
  void paintEvent(QPaintEvent* event) override {
    QLabel::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme::Color(colorName_));
    const int side = markSide();
    painter.drawEllipse(QRectF(1, (height() - side) / 2.0, side, side));
  }

 private:
  // Half the font's height, but at least 6 so that the mark stays visible: a height of 10 would
  // give 5 and is raised to 6.
  int markSide() const { return std::max(6, fontMetrics().height() / 2); }
  const QString colorName_;
};

// The reason a run ended, and what the child wrote last, for the tooltip.
QString reasonDetails(const app::ProcessStatus& status) {
  // The message and the output are plain text inside HTML, so both are escaped; otherwise a "<" in
  // them would be read as markup. The pre element keeps the output's line breaks.
  QString html = QStringLiteral("<p>") + QString::fromStdString(status.Err.Message()).toHtmlEscaped() +
                 QStringLiteral("</p>");
  if (!status.Output.empty())
    html += QStringLiteral("<pre>") + QString::fromStdString(status.Output).toHtmlEscaped() + QStringLiteral("</pre>");
  return html;
}

}  // namespace

Services::Services(Application& app, QObject* parent) : QObject(parent), app_(app) {
  // A queued connection copies the signal's arguments by their meta-type, and reports cross
  // threads that way.
  qRegisterMetaType<ServiceReport>();
}

// Returns at once. The task takes copies of the session and options, since it runs on after the
// caller's have gone. Run counts it in the task group, so the close sequence's WaitTasks does not
// return before SuperviseProcesses has. The future is dropped because results travel by the
// signal.
void Services::Start(const app::Session& session, const app::RunOptions& options) {
  // Nothing of this object's but the signal is touched from the task.
  static_cast<void>(app_.Run([this, &app = app_, session, options] {
    app::SuperviseProcesses(
        app.Ctx(), app.Config(), session, options,
        [this, &app](const common::Context& ctx, const app::ProcessStatus& status) {
          // The child's last lines follow the error, when it wrote any.
          if (status.Err && status.Output.empty())
            app.Logger().Error("tessora utils error", {{"err", status.Err}});
          else if (status.Err)
            app.Logger().Error("tessora utils error", {{"err", status.Err}, {"output", status.Output}});
          // Logged before it is emitted, so an error reaches the log even if showStatus later
          // drops the report as stale or the screen is gone.
          Q_EMIT statusReported(ServiceReport{ctx, status});
        },
        app.Settings().periods);
  }));
}

// session_ has to be set before the tabs are built, as they read the login and both passwords from
// it.
MainScreen::MainScreen(Application& app, app::Session session, QWidget* parent)
    : QWidget(parent), app_(app), session_(std::move(session)) {
  auto* tabs = new QTabWidget;
  tabs->setObjectName(QStringLiteral("tabs"));
  tabs->setTabPosition(QTabWidget::North);
  tabs->addTab(setupTab(), app_.Text(texts::MainTab));
  tabs->addTab(credentialsTab(), app_.Text(texts::CredTab));
  tabs->addTab(securityTab(), app_.Text(texts::E2ETab));
  auto* box = new QVBoxLayout(this);
  box->addWidget(tabs);
}

QWidget* MainScreen::setupTab() {
  directoryLabel_ = new QLabel(app_.Text(texts::DirectoryNotSelected));
  directoryLabel_->setObjectName(QStringLiteral("directoryLabel"));
  directoryLabel_->setWordWrap(true);

  selectDirectory_ = new QPushButton(app_.Text(texts::SelectDirectory));
  selectDirectory_->setObjectName(QStringLiteral("selectDirectory"));
  connect(selectDirectory_, &QPushButton::clicked, this, &MainScreen::SelectDirectory);
  starting_ = new MarkedLabel(app_.Text(texts::TessoraStarting), QStringLiteral("warning"));
  starting_->setObjectName(QStringLiteral("statusStarting"));
  running_ = new MarkedLabel(app_.Text(texts::TessoraRunning), QStringLiteral("success"));
  running_->setObjectName(QStringLiteral("statusRunning"));
  restart_ = new QPushButton(theme::Icon(QStringLiteral("mediaReplay")), app_.Text(texts::TessoraRestartNow));
  restart_->setObjectName(QStringLiteral("restartButton"));
  countdown_ = new MarkedLabel(QString(), QStringLiteral("error"));
  countdown_->setObjectName(QStringLiteral("countdownLabel"));
  // Why the last run ended, under the countdown; the child's last lines on
  // hover or tap.
  reason_ = new DetailsLabel;
  reason_->setObjectName(QStringLiteral("restartReason"));
  reason_->setWordWrap(true);
  reason_->setForegroundRole(QPalette::PlaceholderText);  // secondary to the countdown
  reason_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Hidden explicitly, because child widgets otherwise appear together with their parent.
  // showStatus brings them up as reports arrive.
  for (QWidget* w : std::initializer_list<QWidget*>{starting_, running_, restart_, countdown_, reason_}) w->hide();

  auto* statusRow = new QHBoxLayout;
  // The button and the states share one row: directoryChosen hides the button, and the states then
  // take its place.
  for (QWidget* w : std::initializer_list<QWidget*>{selectDirectory_, starting_, running_, restart_, countdown_})
    statusRow->addWidget(w);
  statusRow->addStretch();

  auto* directoryGroup = new QVBoxLayout;
  directoryGroup->addWidget(directoryLabel_);
  directoryGroup->addLayout(statusRow);
  directoryGroup->addWidget(reason_);

  auto* signInTitle = new QLabel(app_.Text(texts::SignInTitle));
  signInTitle->setObjectName(QStringLiteral("signInTitle"));
  QFont heading = signInTitle->font();
  heading.setBold(true);  // heads its group, apart from the status row above
  signInTitle->setFont(heading);
  auto* signInGroup = new QVBoxLayout;
  signInGroup->addWidget(signInTitle);
  signInGroup->addWidget(new SignInPanel(app_, session_));

  auto* tab = new QWidget;
  auto* box = new QVBoxLayout(tab);
  box->setSpacing(2 * theme::Padding());
  box->addLayout(directoryGroup);
  box->addLayout(signInGroup);
  box->addStretch();
  return tab;
}

QWidget* MainScreen::credentialsTab() {
  auto* login = new QLabel(app_.Text(texts::LoggedInAs, {{"Login", QString::fromStdString(session_.UserLogin)}}));
  login->setObjectName(QStringLiteral("loginLabel"));
  login->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* copy = new QPushButton(theme::Icon(QStringLiteral("contentCopy")), QString());
  copy->setObjectName(QStringLiteral("copyLogin"));
  copy->setFlat(true);  // low emphasis
  connect(copy, &QPushButton::clicked, this, [this, copy] {
    QGuiApplication::clipboard()->setText(QString::fromStdString(session_.UserLogin));
    // With taps at 0 and 600 ms the copy icon returns at 1000 ms, not at 1600. The button is the
    // timer's context object, so a callback still pending when the button is destroyed is dropped.
    copy->setIcon(theme::Icon(QStringLiteral("confirm")));
    // Each tap has its own timer; the first to fire restores the icon.
    QTimer::singleShot(kCopiedFor, copy, [copy] { copy->setIcon(theme::Icon(QStringLiteral("contentCopy"))); });
  });

  auto* loginRow = new QHBoxLayout;
  loginRow->addWidget(login);
  loginRow->addWidget(copy);
  loginRow->addStretch();

  auto* password = new PasswordDisplay(QString::fromStdString(session_.UserPassword));
  password->setObjectName(QStringLiteral("userPassword"));

  auto* tab = new QWidget;
  auto* box = new QVBoxLayout(tab);
  box->addWidget(wrappedLabel(app_.Text(texts::TmpAccount)));
  box->addLayout(loginRow);
  box->addWidget(password);
  box->addStretch();
  return tab;
}

QWidget* MainScreen::securityTab() {
  auto* tls = wrappedLabel(app_.Text(texts::TLSDescription));
  e2eCheck_ = new QCheckBox(app_.Text(texts::E2EEnable));
  e2eCheck_->setObjectName(QStringLiteral("e2eCheck"));
  auto* passwordLabel = new QLabel(app_.Text(texts::E2EPasswordLabel));
  passwordLabel->setObjectName(QStringLiteral("e2ePasswordLabel"));
  auto* password = new PasswordDisplay(QString::fromStdString(session_.DiskPassword));
  password->setObjectName(QStringLiteral("diskPassword"));
  // toggled fires only on a change, so the starting state is set by hand: box unticked, password
  // hidden, e2e_ false.
  passwordLabel->hide();
  password->hide();
  connect(e2eCheck_, &QCheckBox::toggled, this, [this, passwordLabel, password](bool on) {
    e2e_ = on;
    passwordLabel->setVisible(on);
    password->setVisible(on);
  });

  auto* tab = new QWidget;
  auto* box = new QVBoxLayout(tab);
  box->addWidget(tls);
  box->addWidget(e2eCheck_);
  box->addWidget(passwordLabel);
  box->addWidget(password);
  box->addStretch();
  return tab;
}

// Does not block: the dialog is opened and its outcome arrives in the finished handler.
void MainScreen::SelectDirectory() {
  if (app_.Ctx().Done()) return;
  QWidget* win = window();
  win->resize(900, 450);
  // The desktop's own folder chooser where it offers one, Qt's otherwise.
  auto* dialog = new QFileDialog(win);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOptions(QFileDialog::ShowDirsOnly);
  // The deletion goes through the event loop, so the dialog can still be asked for its selection
  // in the finished handler.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->resize(900, 450);
  // Runs for a cancelled dialog as well, so the window shrinks back before the result is looked
  // at. Once closing has begun nothing is touched, as the close sequence sets the window's size
  // itself.
  connect(dialog, &QFileDialog::finished, this, [this, dialog](int result) {
    if (app_.Ctx().Done()) return;
    window()->resize(450, 225);
    if (result != QDialog::Accepted) return;
    const QStringList chosen = dialog->selectedFiles();
    // The count is tested first, which keeps front() from being called on an empty list. After a
    // rejected choice the button is still visible, so the user can try again.
    if (chosen.size() != 1 || !QFileInfo(chosen.front()).isDir()) {
      app_.Logger().Error(
          "directory select error",
          {{"err", common::Error::New("not one folder: " + chosen.join(QStringLiteral(", ")).toStdString())}});
      return;
    }
    // Qt's paths use forward slashes; on Windows C:/data becomes C:\data. The label and the
    // services both get this converted form.
    directoryChosen(QDir::toNativeSeparators(chosen.front()));
  });
  dialog->open();
}

void MainScreen::directoryChosen(const QString& path) {
  directory_ = path;
  directoryLabel_->setText(app_.Text(texts::DirectorySelected, {{"Path", path}}));
  selectDirectory_->hide();
  // Locked before the services start: startServices reads e2e_ once, so a later change would show
  // a setting that the running services do not have.
  e2eCheck_->setEnabled(false);
  startServices();
}

// started_ is never reset, so a screen starts at most one supervision.
void MainScreen::startServices() {
  if (app_.Ctx().Done() || started_) return;
  started_ = true;
  app::RunOptions options{directory_.toStdString(), e2e_ ? session_.DiskPassword : std::string()};
  // Owned by the window, which outlives the task; this screen may not.
  services_ = new Services(app_, window());
  // Connected before Start, since the first report may be emitted from another thread straight
  // away. With this screen as the receiver, the connection ends when the screen is destroyed,
  // while the supervision may go on.
  connect(services_, &Services::statusReported, this, &MainScreen::showStatus);
  services_->Start(session_, options);
}

void MainScreen::showStatus(const ServiceReport& report) {
  const common::Context& ctx = report.ctx;
  const app::ProcessStatus& status = report.status;
  // A report may have waited in the event queue while its run or countdown ended; showing it then
  // would replace a newer state with an older one.
  if (ctx.Done()) return;
  // Clearing all four first means no phase has to know which one came before. reason_ is left out
  // because it has its own rule below.
  for (QWidget* w : std::initializer_list<QWidget*>{starting_, running_, countdown_, restart_}) w->hide();
  // The reason stays for the whole countdown; its first report brings it.
  if (status.Phase != app::PhaseRestarting) reason_->hide();
  switch (status.Phase) {
    case app::PhaseStarting: starting_->show(); break;
    case app::PhaseRunning: running_->show(); break;
    case app::PhaseRestarting:
      countdown_->setText(app_.Text(texts::TessoraRestarting, {{"Seconds", QString::number(status.RetrySeconds)}}));
      countdown_->show();
      // A report without an error leaves the reason as an earlier report of the countdown set it.
      if (status.Err) {
        reason_->setText(QString::fromStdString(status.Err.Message()));
        reason_->setToolTip(reasonDetails(status));
        reason_->show();
      }
      // The button acts on the countdown of the latest report only.
      disconnect(restartAction_);
      // The old connection has to go first: after three reports of one countdown, a single click
      // would otherwise call restart three times. On the first report there is nothing to
      // disconnect, which is harmless. The context is checked again at the click, because the
      // countdown may have ended since the report was shown.
      restartAction_ = connect(restart_, &QPushButton::clicked, this, [this, ctx, restart = status.Restart] {
        if (ctx.Done()) return;
        // Disabled before the call so that a second click cannot ask again; the next countdown
        // report enables it.
        restart_->setEnabled(false);
        if (restart) restart();
      });
      restart_->setEnabled(true);
      restart_->show();
      break;
  }
}

}  // namespace desktop::ui
