// tessora-devcloud: local stand-ins for the outside services, for tests and
// ./dev run. Each service is a module that registers its routes on one router.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <thread>

#include "common/flags.h"
#include "common/http_server.h"
#include "common/log.h"
#include "common/signal.h"
#include "devcloud/userapi/service.h"
#include "devcloud/userapi/store.h"

int main(int argc, char** argv) {
  common::FlagSet flags("tessora-devcloud");
  auto addr = flags.String("addr", "127.0.0.1", "Address to listen on");
  auto port = flags.Uint("port", 0, "Port to listen on (0: any free port, printed at start)");
  auto boxID = flags.String("box-id", "", "Box registered at start");
  auto boxToken = flags.String("box-token", "", "Token of the box registered at start");
  auto apiToken = flags.String("api-token", "", "API token issued for that box at start");
  auto logLevel = flags.String("log-level", "info", "Logging level");
  flags.ParseOrExit(argc, argv, std::cerr);
  auto level = common::ParseLevel(*logLevel);
  if (!level) common::Fatal(level.error().Message(), false);
  if (*port > 65535) common::Fatal("invalid -port " + std::to_string(*port), false);
  auto logger = common::Logger::Text(stdout, *level);

  auto users = std::make_shared<devcloud::userapi::Store>();
  if (!boxID->empty()) {
    users->AddBox(*boxID, *boxToken);
    if (!apiToken->empty()) users->AddAPIToken(*boxID, *apiToken);
  }
  devcloud::userapi::Service userAPI(users, logger);

  common::http::Router router;
  userAPI.Register(router);

  common::SignalContext stop({SIGINT, SIGTERM});
  common::http::Server server([&router](common::http::Exchange& ex) { router(ex); });
  if (auto err = server.Listen(*addr, uint16_t(*port))) common::Fatal(err.Message());
  std::printf("tessora-devcloud listening on http://%s:%u\n", addr->c_str(), unsigned(server.Port()));
  std::fflush(stdout);
  std::thread serving([&server] {
    if (auto err = server.Serve()) common::Fatal(err.Message());
  });
  stop.Ctx().Wait();
  auto [limit, cancel] = common::WithTimeout(common::Context(), std::chrono::seconds(5));
  server.Shutdown(limit);
  cancel();
  serving.join();
  logger.Info("stopped");
  return 0;
}
