// The process-wide stop signal.
//
// SIGINT and SIGTERM are never handled asynchronously: BlockStopSignals, called
// first thing in main before any thread exists, blocks them, so every thread
// started later (ours and the libraries') inherits the mask and the kernel can
// deliver them to no thread at all. A SignalContext then takes them with
// sigwait on one watcher thread of its own and fires its Context. While the
// object lives, further signals are swallowed, so a second Ctrl+C cannot cut a
// shutdown short; after it is gone they stay blocked and pending until exit.
#pragma once

#include <pthread.h>

#include <atomic>
#include <initializer_list>
#include <thread>
#include <vector>

#include "common/context.h"

namespace common {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// starts afterwards).
void BlockStopSignals();

class SignalContext {
 public:
  // Also blocks the signals in the calling thread, so the watcher is never the
  // only thread that has them blocked.
  explicit SignalContext(std::initializer_list<int> signals);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& Ctx() const { return ctx_; }

 private:
  std::vector<int> signals_;
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> closing_{false};
  std::thread watcher_;
};

}  // namespace common
