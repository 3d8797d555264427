#include "common/signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace common {
namespace {

int pipeFds[2] = {-1, -1};

void onSignal(int) {
  int saved = errno;
  char c = 1;
  [[maybe_unused]] auto n = write(pipeFds[1], &c, 1);
  errno = saved;
}

}  // namespace

SignalContext::SignalContext(std::initializer_list<int> signals) : signals_(signals) {
  std::tie(ctx_, cancel_) = WithCancel(Context());
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
  fcntl(pipeFds[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : signals_) sigaction(s, &sa, nullptr);
  int rd = pipeFds[0];
  watcher_ = std::thread([this, rd] {
    char c;
    // Ends when the write end is closed by the destructor.
    while (true) {
      ssize_t n = read(rd, &c, 1);
      if (n == 1) {
        cancel_();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  });
}

SignalContext::~SignalContext() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int s : signals_) sigaction(s, &sa, nullptr);
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  if (watcher_.joinable()) watcher_.join();
  if (pipeFds[0] >= 0) close(pipeFds[0]);
  pipeFds[0] = pipeFds[1] = -1;
}

}  // namespace common
