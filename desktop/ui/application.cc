#include "desktop/ui/application.h"

namespace desktop::ui {

BackgroundTasks::~BackgroundTasks() {
  Wait();
  std::lock_guard lk(mu_);
  for (auto& t : tasks_) t.thread.join();
}

void BackgroundTasks::Go(std::function<void()> task) {
  running_.Add();
  std::lock_guard lk(mu_);
  // Threads of tasks that have ended are joined here, so a long run keeps
  // only the threads of tasks still running.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.finished->load()) return false;
    t.thread.join();
    return true;
  });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([this, finished, task = std::move(task)] {
                      task();
                      finished->store(true);
                      running_.Done();
                    }),
                    finished});
}

void BackgroundTasks::Wait() { running_.Wait(); }

Application::Application(const app::Client& client, app::Config config, common::Logger logger, Options options)
    : client_(client), config_(std::move(config)), logger_(std::move(logger)), options_(std::move(options)) {
  std::tie(ctx_, cancel_) = common::WithCancel(common::Context());
}

Application::~Application() { cancel_(); }

}  // namespace desktop::ui
