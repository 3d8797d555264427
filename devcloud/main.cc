// tessora-devcloud: local stand-ins for the outside services, for tests and
// ./dev run. On loopback it serves the user API, the tunnel discovery API,
// the tunnel server (TLS port for tunnel clients, plain HTTP public port for
// browsers) and the customer web UI, each on a port of its own.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "common/flags.h"
#include "common/http_server.h"
#include "common/log.h"
#include "common/signal.h"
#include "devcloud/discovery/registry.h"
#include "devcloud/site/site.h"
#include "devcloud/tunnel/host.h"
#include "devcloud/userapi/service.h"
#include "devcloud/userapi/store.h"

using namespace std::chrono_literals;
using common::http::Exchange;

namespace {

// Writes msg on standard error; the status to exit with.
int fatal(std::string msg) {
  return common::ExitStatus(std::unexpected(common::FatalError{common::Error::New(std::move(msg)), false}));
}

// POST /_test/tunnel/restart {"after_bytes":N,"down_ms":M}: the tunnel server
// restarts once N more body bytes have gone through it (0: now) and stays
// down M ms. GET /_test/tunnel/stats tells {"restarts":N} so far.
void restartRoute(Exchange& ex, devcloud::tunnel::Host* tunnel) {
  // The pointer is null when the program runs without a certificate, and there is nothing to
  // restart.
  if (!tunnel) {
    common::http::WriteText(ex.res, 409, "the tunnel server is off (no -cert/-key)\n");
    return;
  }
  // An empty body counts as {}, so both numbers default to 0: restart now and come back without a
  // pause.
  auto body = nlohmann::json::parse(ex.req.body().empty() ? "{}" : ex.req.body(), nullptr, false);
  // Fetching the values as JSON first checks their type without a throw. A negative number, a
  // fraction or a string ends in 400 here, so the typed reads below get unsigned numbers.
  if (!body.is_object() || !body.value("after_bytes", nlohmann::json(0u)).is_number_unsigned() ||
      !body.value("down_ms", nlohmann::json(0u)).is_number_unsigned()) {
    common::http::WriteText(ex.res, 400, "expected {\"after_bytes\":N,\"down_ms\":M}\n");
    return;
  }
  tunnel->RestartAfter(body.value("after_bytes", uint64_t(0)),
                       std::chrono::milliseconds(body.value("down_ms", uint64_t(0))));
  // The 204 says that the restart is arranged, not that it is over. A caller learns that from the
  // restarts count, which grows once the new server listens.
  ex.res.result(204);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before any thread is started, because a new thread inherits the signal mask of the one
  // that creates it.
  common::BlockStopSignals();
  common::FlagSet flags("tessora-devcloud");
  auto addr = flags.String("addr", "127.0.0.1", "Address to listen on");
  auto port = flags.Uint("port", 47020, "Port of the user API (0: any free port; every port is printed at start)");
  auto discoveryPort = flags.Uint("discovery-port", 47010, "Port of the tunnel discovery API");
  auto uiPort = flags.Uint("ui-port", 47030, "Port of the customer web UI");
  auto tunnelPort = flags.Uint("tunnel-port", 47043, "TLS port that tunnel clients connect to");
  auto publicPort = flags.Uint("public-port", 47040, "Plain HTTP port through which browsers reach boxes");
  auto cert = flags.String("cert", "",
                           "PEM certificate chain of the tunnel server (devcloud/tunnel/gen-dev-ca.sh); "
                           "without -cert and -key the tunnel server is off");
  auto key = flags.String("key", "", "PEM key of the tunnel server");
  auto serverName = flags.String("server-name", "localhost", "TLS server name handed to tunnel clients");
  auto ping = flags.DurationFlag("ping-interval", 10s, "Period of pings on idle tunnel streams (0: none)");
  auto uiDir = flags.String("ui-dir", TESSORA_DEVCLOUD_UI_DIR, "Folder of the customer web UI");
  auto boxID = flags.String("box-id", "", "Box registered at start");
  auto boxToken = flags.String("box-token", "", "Token of the box registered at start");
  auto apiToken = flags.String("api-token", "", "API token issued for that box at start");
  auto logLevel = flags.String("log-level", "info", "Logging level");
  // A status here means the program should end now with that exit code, so the flag values are
  // used only past this point.
  if (auto status = flags.ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), std::cerr)) return *status;
  for (const auto& [name, value] : {std::pair{"port", *port},
                                    {"discovery-port", *discoveryPort},
                                    {"ui-port", *uiPort},
                                    {"tunnel-port", *tunnelPort},
                                    {"public-port", *publicPort}}) {
    // The casts to uint16_t further down would wrap a larger value: 70000 would become 4464, and
    // 65536 would become 0, which asks for any free port.
    if (value > 65535) return fatal(std::string("invalid -") + name + " " + std::to_string(value));
  }
  auto level = common::ParseLevel(*logLevel);
  if (!level) return fatal(level.error().Message());
  // The two tests differ exactly when one of the flags is given without the other.
  if (cert->empty() != key->empty()) return fatal("give both -cert and -key, or neither");
  auto logger = common::Logger::Text(stdout, *level);
  const std::string host = *addr;
  auto url = [&host](uint16_t p) { return "http://" + host + ":" + std::to_string(p); };

  common::SignalContext stop({SIGINT, SIGTERM});

  // Everything listens before anything serves: the services hand out each
  // other's addresses.
  std::unique_ptr<devcloud::tunnel::Host> tunnel;
  devcloud::discovery::Registry registry;
  if (!cert->empty()) {
    devcloud::tunnel::Options opts;
    opts.certFile = *cert;
    opts.keyFile = *key;
    opts.pingInterval = *ping;
    // Links the two services: a browser request for a box without a stream marks the client of the
    // same id in the registry, and the client's next poll tells it to connect.
    opts.requestConnection = [&registry](const std::string& box) { registry.RequestConnection(box); };
    tunnel = std::make_unique<devcloud::tunnel::Host>(opts);
    if (auto err = tunnel->Start(host, uint16_t(*tunnelPort), uint16_t(*publicPort)))
      return fatal("tunnel server: " + err.Message());
    // Done after Start because with -tunnel-port 0 the real port is known only then. When the
    // tunnel is off the registry has no server and answers connection calls with 503.
    registry.AddServer({host + ":" + std::to_string(tunnel->TunnelPort()), *serverName});
  }
  common::http::Server discovery(registry.Handler());
  if (auto err = discovery.Listen(host, uint16_t(*discoveryPort))) return fatal("discovery API: " + err.Message());

  auto users = std::make_shared<devcloud::userapi::Store>();
  if (!boxID->empty()) {
    users->AddBox(*boxID, *boxToken);
    // A token belongs to a box, so -api-token has no effect without -box-id.
    if (!apiToken->empty()) users->AddAPIToken(*boxID, *apiToken);
  }
  devcloud::userapi::Service userAPI(users, logger);
  // Stays empty when the tunnel is off, and then the box URL handed to the user API is empty as
  // well.
  const std::string boxBase = tunnel ? url(tunnel->PublicPort()) + "/box/" : "";
  userAPI.SetBoxURL([boxBase](const std::string& id) { return boxBase.empty() ? "" : boxBase + id; });
  common::http::Router userRouter;
  userAPI.Register(userRouter);
  // The handler looks at the pointer on each request and passes null when the tunnel is off, which
  // restartRoute answers with 409.
  userRouter.Handle("POST /_test/tunnel/restart", [&tunnel](Exchange& ex) { restartRoute(ex, tunnel.get()); });
  userRouter.Handle("GET /_test/tunnel/stats", [&tunnel](Exchange& ex) {
    ex.res.set(boost::beast::http::field::content_type, "application/json");
    ex.res.body() = nlohmann::json{{"restarts", tunnel ? tunnel->Restarts() : 0}}.dump() + "\n";
  });
  common::http::Server userServer([&userRouter](Exchange& ex) { userRouter(ex); });
  // Has to listen before the site is built, since the page's config and security policy contain
  // the port really in use, which -port 0 leaves open until now.
  if (auto err = userServer.Listen(host, uint16_t(*port))) return fatal("user API: " + err.Message());

  // Boxes are reached as <public>/box/<id>/ or http://<id>.localhost:<port>/.
  const std::string boxOrigins = tunnel ? url(tunnel->PublicPort()) +
                                              " http://*.localhost:" + std::to_string(tunnel->PublicPort())
                                        : "";
  devcloud::site::Site site(*uiDir, url(userServer.Port()), boxOrigins);
  common::http::Router uiRouter;
  site.Register(uiRouter);
  common::http::Server ui([&uiRouter](Exchange& ex) { uiRouter(ex); });
  if (auto err = ui.Listen(host, uint16_t(*uiPort))) return fatal("customer UI: " + err.Message());

  std::string lines = "tessora-devcloud listening on " + url(userServer.Port()) + "\n" +
                      "discovery API: " + url(discovery.Port()) + "\n" + "customer UI: " + url(ui.Port()) + "\n";
  if (tunnel) {
    lines += "tunnel server: " + host + ":" + std::to_string(tunnel->TunnelPort()) + " (TLS name " + *serverName +
             ")\nbox addresses: " + boxBase + "<box-id>/\n";
  } else {
    lines += "tunnel server: off (no -cert/-key)\n";
  }
  std::fputs(lines.c_str(), stdout);
  // Output to a pipe is buffered in full, so without the flush a program that starts this one and
  // waits for the port lines could wait for long.
  std::fflush(stdout);

  std::vector<std::thread> serving;
  // The threads hold pointers to servers that live in main, which is why they are joined before
  // main returns.
  for (auto* server : {&discovery, &userServer, &ui}) {
    serving.emplace_back([server, &stop, &logger] {
      auto result = common::http::ServeUntil(*server, stop.Ctx(), 5s);
      // Serving and shutting down can fail independently, so both errors are looked at.
      if (result.serve) logger.Error("server failed", {{"err", result.serve}});
      if (result.shutdown) logger.Error("shutdown failed", {{"err", result.shutdown}});
    });
  }
  stop.Ctx().Wait();
  // A restart request may still be in progress on the user API at this point. The Host object
  // stays allocated, and its stopped_ flag keeps such a request from bringing up a new server.
  if (tunnel) tunnel->Stop();
  for (auto& t : serving) t.join();
  logger.Info("stopped");
  return 0;
}
