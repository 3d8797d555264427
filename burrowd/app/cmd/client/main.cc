// burrowd: keeps TLS streams to a tunnel server and forwards the HTTP
// requests arriving on them to the local storage server.
#include <csignal>
#include <string>
#include <vector>

#include "burrowd/app/internal/app/app.h"
#include "common/log.h"
#include "common/signal.h"
#include "common/version.h"

namespace {

std::string setVersion() { return common::VersionText(TESSORA_VERSION, TESSORA_VCS_REVISION); }

}  // namespace

int main(int argc, char** argv) {
  common::BlockStopSignals();
  const std::string version = setVersion();
  common::ExitResult result;
  {
    common::SignalContext stop({SIGINT, SIGTERM});
    result = burrowd::app::RunClient(stop.Ctx(), version, std::vector<std::string>(argv + 1, argv + argc));
  }
  return common::ExitStatus(result);
}
