// stowd: publishes one directory over an HTTP API.
#include <csignal>
#include <string>
#include <vector>

#include "common/signal.h"
#include "stowd/app/internal/app/app.h"
#include "stowd/app/internal/app/version.h"

#ifndef TESSORA_VERSION
#define TESSORA_VERSION ""
#endif
#ifndef TESSORA_VCS_REVISION
#define TESSORA_VCS_REVISION ""
#endif

int main(int argc, char** argv) {
  const std::string version = stowd::app::versionText(TESSORA_VERSION, TESSORA_VCS_REVISION, "");
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = 0;
  {
    // Stays installed until Main returns, so a second signal cannot cut the
    // shutdown short.
    common::SignalContext stop({SIGINT, SIGTERM});
    status = stowd::app::Main(stop.Ctx(), version, args);
  }
  return status;
}
