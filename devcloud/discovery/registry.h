// Stand-in for the tunnel discovery API: an in-memory registry of tunnel
// clients (id and epoch), their assigned tunnel server, their reported
// activity and pending connection requests, served over HTTP under /burrowd.
//
// For tests it records every call and can be told to answer an operation
// with a given status or after a delay.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/http_server.h"

namespace devcloud::discovery {

// A tunnel server that connections can be assigned to.
struct TunnelServer {
  std::string addr;  // host:port dialled by the client
  std::string name;  // TLS server name
};

// One call as the registry saw it.
struct Call {
  std::string method;
  std::string path;  // after the base, e.g. "/burrowd/heartbeat"
  std::string clientID;
  std::string epoch;
  std::string body;
  unsigned status = 0;  // the answer given
  common::Clock::time_point at;
  std::string Op() const { return method + " " + path; }
};

// Makes the next `times` calls of an operation ("POST /burrowd/heartbeat")
// answer status (when not 0) after waiting delay. times < 0: every call.
struct Fault {
  unsigned status = 0;
  common::Duration delay{};
  int times = -1;
};

struct ClientState {
  uint64_t epoch = 0;
  common::Clock::time_point lastHeartbeat;
  std::optional<TunnelServer> connection;
  bool isActive = false;
  bool connectionRequested = false;
};

class Registry {
 public:
  explicit Registry(std::vector<TunnelServer> servers = {});

  void AddServer(TunnelServer server);

  // The HTTP handler of the API.
  common::http::Handler Handler();

  // Called by a tunnel server when a request arrives for a client that has no
  // connection: the client's next poll learns about it.
  void RequestConnection(const std::string& clientID);
  std::optional<ClientState> Client(const std::string& clientID) const;

  void InjectFault(const std::string& op, Fault fault);
  void ClearFaults();
  std::vector<Call> Calls() const;
  // Waits until pred holds for the calls so far; false on timeout.
  bool WaitForCalls(const std::function<bool(const std::vector<Call>&)>& pred, common::Duration timeout) const;

 private:
  void handle(common::http::Exchange& ex);
  unsigned serve(const std::string& op, common::http::Exchange& ex, const std::string& id, const std::string& epoch);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<TunnelServer> servers_;
  std::map<std::string, ClientState> clients_;
  uint64_t nextEpoch_;
  std::map<std::string, Fault> faults_;
  std::vector<Call> calls_;
};

}  // namespace devcloud::discovery
