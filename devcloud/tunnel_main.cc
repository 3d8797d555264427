// tessora-devcloud-tunnel: the stand-in tunnel discovery API and tunnel
// server in one process, for local runs.
#include <csignal>
#include <iostream>
#include <thread>

#include "common/flags.h"
#include "common/http_server.h"
#include "common/log.h"
#include "common/signal.h"
#include "devcloud/discovery/registry.h"
#include "devcloud/tunnel/server.h"

using namespace std::chrono_literals;

// Both tunnel ports are bound before anything is announced, so a port flag of 0 still leads to a
// real port in the registry and in the log. The registry is filled before the discovery API serves
// its first request.
int main(int argc, char** argv) {
  common::FlagSet fs("tessora-devcloud-tunnel");
  auto host = fs.String("host", "127.0.0.1", "address to listen on");
  auto discoveryPort = fs.Uint("discovery-port", 8090, "port of the tunnel discovery API");
  auto tunnelPort = fs.Uint("tunnel-port", 8443, "TLS port that tunnel clients connect to");
  auto publicPort = fs.Uint("public-port", 8088, "plain HTTP port for requests to boxes");
  auto cert = fs.String("cert", "", "PEM server certificate chain (see devcloud/tunnel/gen-dev-ca.sh)");
  auto key = fs.String("key", "", "PEM server key");
  auto serverName = fs.String("server-name", "localhost", "TLS server name handed to tunnel clients");
  auto advertise = fs.String("advertise-addr", "", "tunnel address handed to clients (default host:tunnel-port)");
  auto ping = fs.DurationFlag("ping-interval", 10s, "period of pings on idle streams (0: none)");
  auto connected = fs.Bool("send-connected", false, "send the connected command after each hello");
  fs.ParseOrExit(argc, argv, std::cerr);
  if (cert->empty() || key->empty()) common::Fatal("flags -cert and -key are required", false);
  // This has to come before the casts to uint16_t below, which would turn 65536 into 0 without a
  // word. 0 itself passes.
  if (*discoveryPort > 65535 || *tunnelPort > 65535 || *publicPort > 65535) common::Fatal("bad port", false);

  auto logger = common::Logger::Text(stdout, common::Level::Info);
  common::SignalContext stop({SIGINT, SIGTERM});

  // Declared ahead of both servers, which refer to it, so that it is destroyed after them.
  devcloud::discovery::Registry registry;
  common::http::Server discovery(registry.Handler());
  if (auto err = discovery.Listen(*host, uint16_t(*discoveryPort))) common::Fatal(err.Message(), false);

  devcloud::tunnel::Options opts;
  opts.certFile = *cert;
  opts.keyFile = *key;
  opts.pingInterval = *ping;
  opts.sendConnected = *connected;
  opts.requestConnection = [&registry](const std::string& box) { registry.RequestConnection(box); };
  devcloud::tunnel::Server tunnel(opts);
  if (auto err = tunnel.ListenTunnel(*host, uint16_t(*tunnelPort))) common::Fatal(err.Message(), false);
  if (auto err = tunnel.ListenPublic(*host, uint16_t(*publicPort))) common::Fatal(err.Message(), false);
  std::string addr = advertise->empty() ? *host + ":" + std::to_string(tunnel.TunnelPort()) : *advertise;
  registry.AddServer({addr, *serverName});

  // Serve gets its own thread because main goes on to wait for a signal. A failure is only logged:
  // the process stays up until it is told to stop.
  std::thread serving([&] {
    if (auto err = discovery.Serve()) logger.Error("discovery API failed", {{"err", err}});
  });
  tunnel.Start();
  logger.Info("devcloud tunnel stand-in is running",
              {{"discovery", "http://" + *host + ":" + std::to_string(discovery.Port())},
               {"tunnel", addr},
               {"public", "http://<box-id>.localhost:" + std::to_string(tunnel.PublicPort()) + "/"}});
  stop.Ctx().Wait();
  // Stop waits for the tunnel's work to end, so requestConnection no longer calls into the
  // registry afterwards.
  tunnel.Stop();
  auto [ctx, cancel] = common::WithTimeout(common::Context(), 5s);
  // Must precede the join, which waits for Serve to return. The context limits the shutdown to 5
  // seconds.
  discovery.Shutdown(ctx);
  cancel();
  serving.join();
  logger.Info("devcloud tunnel stand-in is stopped");
  return 0;
}
