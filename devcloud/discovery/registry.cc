/*
 * Keeps tunnel clients in memory and answers their HTTP calls, with switches for tests to make
 * calls fail or wait. Each exchange goes through handle, which applies an injected fault or lets
 * serve answer, then logs the call and wakes waiters. A client registers with POST /burrowd first
 * and sends the epoch from that reply with its later calls. One mutex guards the clients, servers,
 * faults and call log, which HTTP threads and direct callers share.
 */
#include "devcloud/discovery/registry.h"

#include <nlohmann/json.hpp>

#include <thread>

namespace devcloud::discovery {

using common::Clock;

Registry::Registry(std::vector<TunnelServer> servers)
    : servers_(std::move(servers)),
      // Epochs grow across restarts of the stand-in, like real ones do.
      nextEpoch_(
          uint64_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                       .count())) {}

void Registry::AddServer(TunnelServer server) {
  std::lock_guard lk(mu_);
  servers_.push_back(std::move(server));
}

common::http::Handler Registry::Handler() {
  return [this](common::http::Exchange& ex) { handle(ex); };
}

// An id that has not registered is ignored rather than added. The flag lasts until a poll reads
// it, a connection is assigned or the client registers again.
void Registry::RequestConnection(const std::string& clientID) {
  std::lock_guard lk(mu_);
  auto it = clients_.find(clientID);
  if (it != clients_.end()) it->second.connectionRequested = true;
}

std::optional<ClientState> Registry::Client(const std::string& clientID) const {
  std::lock_guard lk(mu_);
  auto it = clients_.find(clientID);
  if (it == clients_.end()) return std::nullopt;
  return it->second;
}

void Registry::InjectFault(const std::string& op, Fault fault) {
  std::lock_guard lk(mu_);
  faults_[op] = fault;
}

void Registry::ClearFaults() {
  std::lock_guard lk(mu_);
  faults_.clear();
}

std::vector<Call> Registry::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

// pred runs with mu_ held, so it must not call back into the registry.
bool Registry::WaitForCalls(const std::function<bool(const std::vector<Call>&)>& pred, common::Duration timeout) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return pred(calls_); });
}

void Registry::handle(common::http::Exchange& ex) {
  std::string path = ex.path;
  std::string op = ex.Method() + " " + path;
  std::string id = ex.Header("X-Burrowd-ID"), epoch = ex.Header("X-Burrowd-Epoch");

  std::optional<Fault> fault;
  {
    std::lock_guard lk(mu_);
    if (auto it = faults_.find(op); it != faults_.end()) {
      fault = it->second;
      // The copy above still applies to this call. With times 2, the first call leaves 1 and the
      // second reaches 0 and removes the fault; a negative count is left alone and stays until
      // cleared.
      if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
    }
  }
  // The wait happens without the lock, so a delayed call does not hold up the others.
  if (fault && fault->delay.count() > 0) ex.ctx.WaitFor(fault->delay);
  unsigned status;
  if (fault && fault->status != 0) {
    status = fault->status;
    ex.res.result(status);
  } else {
    status = serve(op, ex, id, epoch);
  }
  std::lock_guard lk(mu_);
  // Logged after the answer is made, so whoever sees the call in the log also finds its effect on
  // the client.
  calls_.push_back(Call{ex.Method(), path, id, epoch, ex.req.body(), status, Clock::now()});
  cv_.notify_all();
}

// Answers one call under the lock; returns the status given.
unsigned Registry::serve(const std::string& op, common::http::Exchange& ex, const std::string& id,
                         const std::string& epoch) {
  auto reply = [&](unsigned status, std::string body = "") {
    ex.res.result(status);
    ex.res.body() = std::move(body);
    return status;
  };
  if (id.empty()) return reply(400, "missing X-Burrowd-ID\n");
  std::lock_guard lk(mu_);
  if (op == "POST /burrowd") {
    auto& c = clients_[id];
    // Registering an id again wipes its connection and pending request, and calls with the old
    // epoch get 404 from then on.
    c = ClientState{};
    c.epoch = ++nextEpoch_;
    c.lastHeartbeat = Clock::now();
    ex.res.set("X-Burrowd-Epoch", std::to_string(c.epoch));
    return reply(201);
  }
  auto it = clients_.find(id);
  // The epoch is compared as text, so a missing header matches no client.
  if (it == clients_.end() || std::to_string(it->second.epoch) != epoch) return reply(404, "unknown client\n");
  auto& c = it->second;
  if (op == "POST /burrowd/heartbeat") {
    c.lastHeartbeat = Clock::now();
    return reply(201);
  }
  if (op == "POST /burrowd/connection") {
    std::string skip;
    if (!ex.req.body().empty()) {
      // With exceptions off, broken JSON gives a discarded value, which is not an object and so
      // gets the same 400.
      auto doc = nlohmann::json::parse(ex.req.body(), nullptr, false);
      if (!doc.is_object() || !doc.contains("skip_server_address") || !doc["skip_server_address"].is_string())
        return reply(400, "bad body\n");
      skip = doc["skip_server_address"].get<std::string>();
    }
    if (servers_.empty()) return reply(503, "no tunnel servers\n");
    // Another server than the skipped one when there is one.
    const TunnelServer* pick = &servers_.front();
    // With servers a and b, skipping a gives b and skipping b gives a. With a alone, skipping a
    // still gives a.
    for (const auto& s : servers_) {
      if (s.addr != skip) {
        pick = &s;
        break;
      }
    }
    c.connection = *pick;
    c.isActive = false;
    c.connectionRequested = false;
    ex.res.set("Content-Type", "application/json");
    return reply(201, nlohmann::json{{"server_addr", pick->addr}, {"server_name", pick->name}}.dump());
  }
  if (op == "PATCH /burrowd/connection") {
    auto doc = nlohmann::json::parse(ex.req.body(), nullptr, false);
    if (!doc.is_object() || !doc.contains("is_active") || !doc["is_active"].is_boolean())
      return reply(400, "bad body\n");
    if (!c.connection) return reply(404, "no connection\n");
    c.isActive = doc["is_active"].get<bool>();
    return reply(204);
  }
  if (op == "DELETE /burrowd/connection") {
    c.connection.reset();
    c.isActive = false;
    return reply(204);
  }
  if (op == "DELETE /burrowd") {
    clients_.erase(it);
    return reply(204);
  }
  if (op == "GET /burrowd/connection/exist") return reply(c.connection ? 204 : 404);
  if (op == "GET /burrowd/actions/connection-request") {
    if (!c.connectionRequested) return reply(204);
    // Reading the request uses it up: one poll gets 200 and the next gets 204 until a new request
    // is made.
    c.connectionRequested = false;
    return reply(200);
  }
  return reply(404, "404 page not found\n");
}

}  // namespace devcloud::discovery
