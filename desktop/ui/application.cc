#include "desktop/ui/application.h"

namespace desktop::ui {

Application::Application(const app::Client& client, app::Config config, common::Logger logger, Options options)
    : client_(client), config_(std::move(config)), logger_(std::move(logger)), options_(std::move(options)) {
  std::tie(ctx_, cancel_) = common::WithCancel(common::Context());
  // Every task of the run at once: the supervision, the setup, two
  // sign-in preparations and the close sequence's wait, with room to spare.
  pool_.setMaxThreadCount(8);
  // Each task on a thread of its own, started for it: tasks are few and the
  // supervision lasts the whole run, and a task handed over at the thread's
  // start is visible as such to race checkers, which cannot see into Qt's
  // uninstrumented hand-off to an idle pool thread.
  pool_.setExpiryTimeout(0);
}

Application::~Application() {
  cancel_();
  pool_.waitForDone();
}

void Application::Cancel() {
  cancel_();
  if (cancelled_) return;
  cancelled_ = true;
  Q_EMIT cancelled();
}

}  // namespace desktop::ui
