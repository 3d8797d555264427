// Screenshots of every screen of the desktop program for a person to look
// at (not a test): drives the windows against the stand-in user API and
// the stand-in services beside this program, as the window tests do, and
// saves one PNG per screen into the folder given. Run it under a real X
// server, for example
//   xvfb-run -a -s "-screen 0 1280x800x24" desktop_screens <folder>
// with LANG=ru_RU.UTF-8 for the Russian texts, and SCREENS_DARK=1 for a dark
// palette such as a desktop's dark theme gives.
#include <signal.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTest>
#include <QToolTip>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "desktop/ui/main_screen.h"
#include "desktop/ui/main_window.h"
#include "desktop/ui/qr_sign_in.h"
#include "desktop/ui/sign_in.h"
#include "desktop/ui/theme.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace desktop::ui;

// Waits by running the Qt event loop, since a plain sleep would freeze the windows whose change is
// awaited. The condition is tested before the time limit, so it is checked at least once.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QTest::qWait(20);
  }
  return true;
}

class Shots {
 public:
  explicit Shots(QString dir) : dir_(std::move(dir)) {}
  // The part of the screen that holds the given windows, with a margin.
  void Take(const QString& name, std::initializer_list<QWidget*> windows) {
    QTest::qWait(400);  // let the window system draw
    QRect area;
    // Null and hidden windows are skipped, so a caller may pass a window it did not find.
    for (QWidget* w : windows)
      if (w && w->isVisible()) area = area.united(w->frameGeometry());
    // Eight pixels are added on each side: a frame of 400x300 at (200,150) becomes 416x316 at
    // (192,142). The result is then cut to the screen.
    area = area.adjusted(-8, -8, 8, 8).intersected(QGuiApplication::primaryScreen()->geometry());
    // Takes the pixels from the screen and not from one widget, so a dialog appears in place over
    // its window, with the frames of both.
    QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    const QString path = dir_ + "/" + name + ".png";
    std::printf("%s %s\n", shot.save(path) ? "saved" : "FAILED", qPrintable(path));
  }

 private:
  QString dir_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: desktop_screens <folder for the PNG files>\n");
    return 2;
  }
  QApplication qapp(argc, argv);
  // It is enough that the variable is set; its value is not read.
  if (qEnvironmentVariableIsSet("SCREENS_DARK")) {
    QApplication::setStyle(QStringLiteral("Fusion"));
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    dark.setColor(QPalette::WindowText, QColor(0xe8, 0xe8, 0xe8));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::AlternateBase, QColor(0x33, 0x33, 0x33));
    dark.setColor(QPalette::Text, QColor(0xe8, 0xe8, 0xe8));
    dark.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3a));
    dark.setColor(QPalette::ButtonText, QColor(0xe8, 0xe8, 0xe8));
    dark.setColor(QPalette::ToolTipBase, QColor(0x3a, 0x3a, 0x3a));
    dark.setColor(QPalette::ToolTipText, QColor(0xe8, 0xe8, 0xe8));
    dark.setColor(QPalette::PlaceholderText, QColor(0x9a, 0x9a, 0x9a));
    dark.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
    dark.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
    QApplication::setPalette(dark);
  }
  Shots shots(QString::fromLocal8Bit(argv[1]));
  testing_support::TempDir tmp("desktop-screens"), disk("desktop-screens-disk"), tunnel("desktop-screens-tunnel");
  // Set before the cloud and the application start, so that whatever honours TMPDIR, child
  // processes included, writes into this folder.
  setenv("TMPDIR", tmp.path().c_str(), 1);
  std::ofstream(disk / "readme.txt") << "hello\n";

  // Owns the cloud process, so it has to live as long as the windows that talk to it.
  std::unique_ptr<testing_support::Process> cloud;
  const std::string base = testing_support::StartDevCloud(cloud);
  if (base.empty()) {
    std::fprintf(stderr, "no stand-in cloud\n");
    return 1;
  }
  // Makes the cloud answer a route with the given status, after a delay if one is given. Below,
  // status 0 with a delay slows a route without making it fail.
  auto fault = [&](const std::string& route, unsigned status, int delayMs = 0) {
    static_cast<void>(common::HttpClient(10s).Do(
        common::Context(), {"PUT",
                            base + "/_test/userapi/faults",
                            {},
                            nlohmann::json{{"route", route}, {"status", status}, {"delay_ms", delayMs}}.dump()}));
  };

  common::Logger logger;
  desktop::app::Client client(base, logger, 10s);
  Options options;
  options.periods.runningAfter = 2s;  // long enough to see "starting"
  Application app(client, desktop::app::Config{tunnel.path(), base, "http://localhost:47030"}, logger, options);
  // The texts are loaded first, as the language is matched against those available, and both steps
  // come before the window is built.
  static_cast<void>(app.Texts().Load());
  app.Texts().SetLanguage(matchLanguage(QLocale::system(), app.Texts().Languages()));
  static_cast<void>(InstallQtTranslations(app.Texts().Language(), &qapp));
  QApplication::setWindowIcon(desktop::ui::theme::ApplicationIcon());

  MainWindow window(app, "569a1320");
  // Set before Setup, so that the very first registration fails and brings up the retry dialog.
  fault("POST /box", 500);
  window.Setup();
  window.move(200, 150);
  window.show();

  // The retry dialog, its details open.
  eventually([&] { return window.RetryDialog() && window.RetryDialog()->isVisible(); });
  QMessageBox* dialog = window.RetryDialog();
  // The details button is found by its role, because its label changes with the language.
  for (QAbstractButton* b : dialog->buttons())
    if (dialog->buttonRole(b) == QMessageBox::ActionRole) b->click();
  shots.Take("02-retry-dialog-details", {&window, dialog});

  // Setup, while the next try is slow.
  fault("POST /box", 0, 2500);
  // The delay of 2500 ms leaves time for the 400 ms that Take waits. The numbers in the file names
  // give the viewing order, so 01 is taken after 02.
  dialog->button(QMessageBox::Yes)->click();
  shots.Take("01-setup", {&window});

  // The tabs are looked up only once the main screen exists, which needs a successful
  // registration.
  eventually([&] { return window.Screen() != nullptr; });
  auto* tabs = window.findChild<QTabWidget*>("tabs");
  shots.Take("03-tab-setup", {&window});
  tabs->setCurrentIndex(1);
  shots.Take("04-tab-credentials", {&window});
  tabs->setCurrentIndex(2);
  window.findChild<QCheckBox*>("e2eCheck")->click();
  shots.Take("05-tab-security", {&window});
  tabs->setCurrentIndex(0);

  window.findChild<QPushButton*>("selectDirectory")->click();
  QFileDialog* chooser = nullptr;
  // The dialog appears some time after the click, so it is searched for anew on each pass.
  eventually([&] { return (chooser = window.findChild<QFileDialog*>()) && chooser->isVisible(); });
  chooser->setDirectory(QString::fromStdString(disk.path()));
  shots.Take("06-folder-chooser", {&window, chooser});
  // QFileDialog makes accept protected, but it is public in QDialog; the call is virtual and still
  // runs the file dialog's own version.
  static_cast<QDialog*>(chooser)->accept();

  eventually([&] { return window.findChild<QLabel*>("statusStarting")->isVisible(); });
  shots.Take("07-starting", {&window});
  eventually([&] { return window.findChild<QLabel*>("statusRunning")->isVisible(); });
  shots.Take("08-running", {&window});

  // stowd killed: the countdown with its reason, then the details.
  std::ifstream pids(disk / "stowd.pids");
  pid_t pid = 0;
  for (pid_t p; pids >> p;) pid = p;
  kill(pid, SIGKILL);
  auto* reason = window.findChild<QLabel*>("restartReason");
  eventually([&] { return reason->isVisible(); });
  shots.Take("09-restarting", {&window});
  // No mouse rests on the label, so its tooltip is shown by hand.
  QToolTip::showText(reason->mapToGlobal(QPoint(10, reason->height())), reason->toolTip(), reason);
  QTest::qWait(300);
  QWidget* tip = nullptr;
  // Qt shows tooltips in a private widget class, which can only be recognised by name. If none is
  // found, tip stays null and Take leaves it out.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && QLatin1String(w->metaObject()->className()) == QLatin1String("QTipLabel")) tip = w;
  shots.Take("10-restarting-details", {&window, tip});
  QToolTip::hideText();

  window.findChild<QPushButton*>("signInQR")->click();
  QRSignInWindow* qr = window.Screen()->findChild<SignInPanel*>()->QRWindow();
  // The picture is awaited and not just the window, as the code needs a sign-in link first.
  eventually([&] { return qr->findChild<PixelImageView*>("qrImage")->isVisible(); });
  shots.Take("11-qr-window", {qr});
  qr->close();

  // The slow deletion keeps the closing screen up: the shot is done about 600 ms after the close,
  // well within the 2500.
  fault("DELETE /box/customer", 0, 2500);
  window.close();
  QTest::qWait(200);
  shots.Take("12-closing", {&window});
  // Stopping the services and the delayed deletion both have to end first, hence a longer limit
  // than the usual 20 seconds.
  eventually([&] { return window.Finished(); }, 40s);
  return 0;
}
