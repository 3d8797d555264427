#include "desktop/dev_headless.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/signal.h"
#include "desktop/app/process_supervisor.h"

namespace desktop {

int devHeadlessMain(const std::string& dir, const app::Config& config, const app::Client& client,
                    const common::Logger& logger) {
  const char* e2e = std::getenv("TESSORA_DEV_HEADLESS_E2E");
  const bool encrypt = e2e && std::string(e2e) == "1";

  common::SignalContext signals({SIGINT, SIGTERM});
  const common::Context& appCtx = signals.Ctx();

  app::Session session;
  while (!appCtx.Done()) {
    auto err = client.Init(appCtx, session);
    if (!err) break;
    logger.Error("failed to register box", {{"err", err}});
    if (!common::SleepFor(appCtx, std::chrono::seconds(5))) {
      logger.Debug("app ctx is done, stopping box registration attempts");
      return 0;
    }
    logger.Debug("retrying box registration");
  }
  if (appCtx.Done()) return 0;

  if (session.BoxToken.empty()) {
    std::printf("the user API gave no box token; waiting for SIGINT\n");
    std::fflush(stdout);
    appCtx.Wait();
    return 0;
  }

  std::printf("login: %s\npassword: %s\n", session.UserLogin.c_str(), session.UserPassword.c_str());
  if (encrypt) std::printf("disk password: %s\n", session.DiskPassword.c_str());
  auto link = client.PrepareSignIn(appCtx, config.CustomerUIBaseAddr, common::Clock::now(), session);
  if (link) std::printf("sign-in link (4 minutes): %s\n", std::string(link->URL.buffer()).c_str());
  std::fflush(stdout);

  app::RunOptions options{dir, encrypt ? session.DiskPassword : ""};
  app::SuperviseProcesses(appCtx, config, session, options,
                          [&logger](const common::Context&, const app::ProcessStatus& status) {
                            if (status.Err) logger.Error("tessora utils error", {{"err", status.Err}});
                            logger.Debug("service status", {{"phase", int(status.Phase)},
                                                            {"retry_seconds", status.RetrySeconds}});
                          });
  client.DeleteUser(common::Context(), session);
  return 0;
}

}  // namespace desktop
