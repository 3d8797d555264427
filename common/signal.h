// A Context that fires on the first of the given signals (SIGINT, SIGTERM).
// While the object lives, further signals are swallowed, so a second Ctrl+C
// cannot cut a shutdown short; destroying it restores the default actions.
#pragma once

#include <initializer_list>
#include <thread>

#include "common/context.h"

namespace common {

class SignalContext {
 public:
  explicit SignalContext(std::initializer_list<int> signals);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& Ctx() const { return ctx_; }

 private:
  std::vector<int> signals_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread watcher_;
};

}  // namespace common
