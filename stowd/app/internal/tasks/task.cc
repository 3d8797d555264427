#include "stowd/app/internal/tasks/task.h"

#include <thread>

#include "common/uuid.h"

namespace stowd::tasks {

Service::Service(Deps d) : taskTTL_(d.taskTTL), checkTaskPeriod_(d.checkTaskPeriod), logger_(std::move(d.logger)) {}

Service::~Service() { wg_.Wait(); }

Service::task Service::taskWithStatus(std::string status) { return task{std::move(status), common::Clock::now()}; }

std::string Service::Do(std::function<common::Error()> work) {
  // The worker takes mu_ before recording the outcome, so the in-progress
  // record below is always in place first, however fast the work is.
  std::lock_guard lk(mu_);
  std::string id = common::NewUUID();
  wg_.Add();
  std::thread([this, id, work = std::move(work)]() mutable {
    worker(id, work);
    work = nullptr;  // release what the work holds before the registry may go away
    wg_.Done();
  }).detach();
  id2task_[id] = taskWithStatus(kStatusInProgress);
  return id;
}

void Service::worker(const std::string& id, const std::function<common::Error()>& work) {
  // The work logs its own failures; only the outcome is kept here.
  common::Error err = work();
  std::lock_guard lk(mu_);
  auto it = id2task_.find(id);
  if (it == id2task_.end()) {
    logger_.Warn("failed to find task after processing", {{"id", id}});
    return;
  }
  it->second = taskWithStatus(err ? kStatusError : kStatusDone);
}

std::optional<std::string> Service::TaskStatus(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = id2task_.find(id);
  if (it == id2task_.end()) return std::nullopt;
  return it->second.status;
}

void Service::Run(const common::Context& stop) {
  wg_.Add();
  std::thread([this, stop] {
    common::Ticker ticker(checkTaskPeriod_);
    while (ticker.Wait(stop)) cleanup(common::Clock::now());
    wg_.Done();
  }).detach();
  stop.Wait();
  logger_.Info("tasks ctx is done, stopping...");
  wg_.Wait();
}

void Service::cleanup(common::Clock::time_point now) {
  std::lock_guard lk(mu_);
  std::erase_if(id2task_, [&](const auto& kv) {
    return kv.second.status != kStatusInProgress && kv.second.updated + taskTTL_ <= now;
  });
}

}  // namespace stowd::tasks
