/*
 * Runs the program from the display check to the exit code. The texts and their language are set
 * before the window is built, then the event loop runs until the program ends. The locals are
 * destroyed in reverse order, so the window goes before the Application it uses.
 */
#include "desktop/ui/app.h"

#include <QApplication>
#include <QLocale>
#include <QScreen>

#include <csignal>
#include <cstdio>

#include "common/signal.h"
#include "desktop/ui/application.h"
#include "desktop/ui/main_window.h"
#include "desktop/ui/theme.h"

namespace desktop::ui {

namespace {

// Qt ends the process when it cannot reach a display; say why instead.
bool displayAvailable() {
  return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
         !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

}  // namespace

int Main(const std::string& version, const app::Config& config, const app::Client& client,
         const common::Logger& logger) {
  if (!displayAvailable()) {
    const char* why = "no display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    logger.Error(why);
    std::fprintf(stderr, "%s\n", why);
    return 1;
  }

  // QApplication keeps references to argc and argv, so both must outlive it.
  int argc = 1;
  char name[] = "tessora-desktop";
  char* argv[] = {name, nullptr};
  QApplication qapp(argc, argv);
  QApplication::setWindowIcon(theme::ApplicationIcon());

  Application app(client, config, logger);
  if (common::Error err = app.Texts().Load()) logger.Error("failed to add translations fs", {{"err", err}});
  app.Texts().SetLanguage(matchLanguage(QLocale::system(), app.Texts().Languages()));
  // Standard buttons and dialogs in the same language.
  if (common::Error err = InstallQtTranslations(app.Texts().Language(), &qapp))
    logger.Error("failed to load Qt translations", {{"err", err}});

  MainWindow window(app, version);
  // SIGINT and SIGTERM close the window as its close control does.
  common::SignalContext signals({SIGINT, SIGTERM});
  // The callback may run outside the window's thread, so the close is queued to the event loop
  // there.
  auto onSignal = signals.Ctx().OnDone([&window] {
    QMetaObject::invokeMethod(
        &window, [&window] { window.CloseSequence(); }, Qt::QueuedConnection);
  });

  window.Setup();
  if (QScreen* screen = QGuiApplication::primaryScreen())
    window.move(screen->availableGeometry().center() - window.rect().center());
  window.show();
  QApplication::exec();
  // Reached once the event loop has ended, while the window and the Application still exist.
  app.Cancel();
  return 0;
}

}  // namespace desktop::ui
