// What every window of the program shares for the whole run: the user API
// client, the build's addresses, the logger, the application signal, the
// background tasks and the texts.
#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <functional>
#include <type_traits>
#include <utility>

#include "common/context.h"
#include "common/log.h"
#include "common/sync.h"
#include "desktop/app/http.h"
#include "desktop/app/process_supervisor.h"
#include "desktop/ui/translations.h"

namespace desktop::ui {

// Settings that tests shorten or steer; the defaults are the program's.
struct Options {
  app::SupervisionPeriods periods;
  // The clock of the sign-in links' expiry.
  std::function<common::Clock::time_point()> now = [] { return common::Clock::now(); };
};

// Lives on the UI thread. Background work runs on its own thread pool (the
// supervision task blocks for the whole run, so Qt's shared pool, sized to
// the cores, is no place for it) and reports back through the QFuture it
// returns, watched by the widget that started it: a widget that is gone
// gets nothing.
class Application : public QObject {
  Q_OBJECT

 public:
  Application(const app::Client& client, app::Config config, common::Logger logger, Options options = {});
  ~Application() override;  // cancels the application signal and waits for every task
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  const app::Client& Client() const { return client_; }
  const app::Config& Config() const { return config_; }
  const common::Logger& Logger() const { return logger_; }
  const Options& Settings() const { return options_; }

  // Fires when the program starts closing; every task watches it.
  const common::Context& Ctx() const { return ctx_; }
  // On the UI thread: fires the signal, then emits cancelled() (once).
  void Cancel();

  // Runs work on the pool as a task of the task group.
  template <class F>
  QFuture<std::invoke_result_t<F>> Run(F work) {
    group_.Add();
    return QtConcurrent::run(&pool_, [this, work = std::move(work)]() mutable {
      struct Done {
        common::WaitGroup& group;
        ~Done() { group.Done(); }
      } done{group_};
      return work();
    });
  }
  // Runs work on the pool outside the task group (for what waits for it).
  template <class F>
  QFuture<std::invoke_result_t<F>> RunOutside(F work) {
    return QtConcurrent::run(&pool_, std::move(work));
  }
  // A task of the group that is not work on the pool: the setup flow, which
  // waits on the UI thread for the user between its tries.
  void AddTask() { group_.Add(); }
  void TaskDone() { group_.Done(); }

  // Returns once the task group is empty.
  void WaitTasks() { group_.Wait(); }
  // Returns once nothing runs on the pool, the tasks outside the group too.
  void WaitAll() { pool_.waitForDone(); }

  Translations& Texts() { return texts_; }
  QString Text(const TextKey& key, TextValues values = {}) const { return texts_.Text(key, values); }

 Q_SIGNALS:
  // The application signal has fired: the program is closing.
  void cancelled();

 private:
  const app::Client& client_;
  const app::Config config_;
  const common::Logger logger_;
  const Options options_;
  common::Context ctx_;
  common::CancelFunc cancel_;
  bool cancelled_ = false;
  Translations texts_;
  common::WaitGroup group_;
  QThreadPool pool_;  // last: waited for before the rest goes
};

}  // namespace desktop::ui
