// stowd: publishes one directory over an HTTP API.
#include <malloc.h>

#include <csignal>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/signal.h"
#include "common/version.h"
#include "stowd/app/internal/app/app.h"

namespace {

std::string setVersion() { return common::VersionText(TESSORA_VERSION, TESSORA_VCS_REVISION); }

}  // namespace

int main(int argc, char** argv) {
  common::BlockStopSignals();
  // Chunks are a few MiB each and every request allocates and frees several
  // of them. By default such blocks are mapped and unmapped, or trimmed off
  // the heap, per request, so every chunk is paid for again in page faults.
  // Keeping them on the heap lets each thread reuse its memory.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // One arena: the heap trim after a burst (see the web server) can give
  // back the top of the main heap only, while each extra arena would keep
  // up to the trim threshold. Large blocks are few per request, and small
  // ones come from each thread's cache, so threads hardly wait on the lock.
  mallopt(M_ARENA_MAX, 1);
  const std::string version = setVersion();
  std::vector<std::string> args(argv + 1, argv + argc);
  common::ExitResult result;
  {
    // Lives until Main returns, so a second signal cannot cut the shutdown
    // short.
    common::SignalContext stop({SIGINT, SIGTERM});
    result = stowd::app::Main(stop.Ctx(), version, args);
  }
  return common::ExitStatus(result);
}
