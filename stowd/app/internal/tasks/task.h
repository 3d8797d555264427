// The background task registry. Work too long for one HTTP request runs on a
// thread of its own; the caller gets an id at once and can poll the outcome,
// which is kept for a while after the work finished.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/log.h"
#include "common/sync.h"

namespace stowd::tasks {

inline constexpr const char* kStatusInProgress = "in-progress";
inline constexpr const char* kStatusDone = "done";
inline constexpr const char* kStatusError = "error";

// What the services see of the registry.
class AsyncTask {
 public:
  virtual ~AsyncTask() = default;
  // Starts work in the background and returns its id (a fresh UUID).
  virtual std::string Do(std::function<common::Error()> work) = 0;
};

class Service final : public AsyncTask {
 public:
  struct Deps {
    common::Duration taskTTL;          // how long a finished task's outcome is kept
    common::Duration checkTaskPeriod;  // the sweeper's period
    common::Logger logger;
  };
  explicit Service(Deps d);
  // Waits for every thread the registry started.
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::string Do(std::function<common::Error()> work) override;

  // The status text of a known id; nullopt when it is unknown or swept out.
  std::optional<std::string> TaskStatus(const std::string& id);

  // Sweeps finished tasks until stop fires, then waits for the sweeper and
  // every running work; running work is never interrupted.
  void Run(const common::Context& stop);

  // One sweep pass as of now: drops finished tasks whose time is up.
  void cleanup(common::Clock::time_point now);

 private:
  struct task {
    std::string status;
    common::Clock::time_point updated;
  };
  static task taskWithStatus(std::string status);
  void worker(const std::string& id, const std::function<common::Error()>& work);

  std::mutex mu_;
  std::map<std::string, task> id2task_;
  common::WaitGroup wg_;
  common::Duration taskTTL_;
  common::Duration checkTaskPeriod_;
  common::Logger logger_;
};

}  // namespace stowd::tasks
