#include "common/signal.h"

#include <signal.h>

namespace common {

void BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalContext::SignalContext(std::initializer_list<int> signals) : signals_(signals) {
  std::tie(ctx_, cancel_) = WithCancel(Context());
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals_) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (signals_.empty()) return;
  watcher_ = std::thread([this, set] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // The destructor wakes us with one of the signals after setting the
      // flag; a real signal taken at the same moment changes nothing then.
      if (closing_.load()) return;
      cancel_();
    }
  });
}

SignalContext::~SignalContext() {
  closing_.store(true);
  // Directed at the watcher, which has the signal blocked and is (or soon
  // will be) waiting for it, so nothing else ever sees this one. The thread
  // cannot have ended yet: it only returns once the flag is set and a signal
  // taken, and join below is what releases its id.
  if (!watcher_.joinable()) return;
  pthread_kill(watcher_.native_handle(), signals_.front());
  watcher_.join();
}

}  // namespace common
