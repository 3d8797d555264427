// What every window of the program shares for the whole run: the user API
// client, the build's addresses, the logger, the application signal, the
// background tasks and the texts.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/log.h"
#include "common/sync.h"
#include "desktop/app/http.h"
#include "desktop/app/process_supervisor.h"
#include "desktop/ui/translations.h"

namespace desktop::ui {

// The window layer's background work, each task on a thread of its own.
// Wait returns once no task is running; the destructor waits and joins.
class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  void Go(std::function<void()> task);
  void Wait();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  common::WaitGroup running_;
  std::mutex mu_;
  std::vector<Task> tasks_;
};

// Settings that tests shorten or steer; the defaults are the program's.
struct Options {
  app::SupervisionPeriods periods;
  // The clock of the sign-in links' expiry.
  std::function<common::Clock::time_point()> now = [] { return common::Clock::now(); };
};

class Application {
 public:
  Application(const app::Client& client, app::Config config, common::Logger logger, Options options = {});
  ~Application();  // cancels the application signal and waits for the tasks
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const app::Client& Client() const { return client_; }
  const app::Config& Config() const { return config_; }
  const common::Logger& Logger() const { return logger_; }
  const Options& Settings() const { return options_; }

  // Fires when the program starts closing; every task watches it.
  const common::Context& Ctx() const { return ctx_; }
  void Cancel() { cancel_(); }

  BackgroundTasks& Tasks() { return tasks_; }

  Translations& Texts() { return texts_; }
  QString Text(const TextKey& key, TextValues values = {}) const { return texts_.Text(key, values); }

 private:
  const app::Client& client_;
  const app::Config config_;
  const common::Logger logger_;
  const Options options_;
  common::Context ctx_;
  common::CancelFunc cancel_;
  Translations texts_;
  BackgroundTasks tasks_;  // last: waited for before the rest goes
};

// Runs change on the UI thread, unless ctx has fired by the time it would
// run. target must outlive every background task (the windows do: they wait
// for the tasks before they go), and change must not outlive target.
template <class F>
void PostToUI(QObject* target, common::Context ctx, F change) {
  QMetaObject::invokeMethod(
      target,
      [ctx = std::move(ctx), change = std::move(change)]() mutable {
        if (!ctx.Done()) change();
      },
      Qt::QueuedConnection);
}

}  // namespace desktop::ui
