/*
 * Registers the client and then keeps one tunnel connection at a time, asking the registry for a
 * new server whenever the last connection ended. Three nested contexts bound the work: s1 is the
 * caller's, s2 also ends when the heartbeat fails, and s3 ends with a single connection. Within a
 * connection, each stream and two periodic checks run on their own threads, and the first to
 * report brings down the rest. streams_ is filled before the checks start and emptied after all
 * threads are joined, and shouldBeClosed_ carries the reason for an idle close from the timeouts
 * check back to Run.
 */
#include "burrowd/app/internal/client/client.h"

#include <boost/url/parse.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/sync.h"

namespace burrowd::client {

using common::Clock;
using common::Context;
using common::Error;

const Error ErrPingAwaitTimeout = Error::New("tunnel server ping await timeout exceeded");

common::Result<LocalAddr> ParseLocalAddr(const std::string& text) {
  auto u = boost::urls::parse_uri_reference(text);
  if (!u) {
    return common::Fail(
        Error::New("local addr parse error: parse " + common::Quote(text) + ": " + u.error().message()));
  }
  LocalAddr addr;
  addr.scheme = u->scheme();
  addr.host = u->host_address();
  addr.port = u->has_port() ? std::string(u->port()) : (u->scheme() == "https" ? "443" : "80");
  addr.hostPort = u->encoded_host_and_port();
  return addr;
}

// At least one stream is kept even if the count is 0. Members are initialised in declaration
// order, so streamsCount_ must stay declared before streams_, which takes its size from it.
Client::Client(Deps d)
    : id_(std::move(d.id)),
      localAddr_(std::move(d.localAddr)),
      localTimeouts_(d.localTimeouts),
      remoteTimeouts_(d.remoteTimeouts),
      logger_(std::move(d.logger)),
      streamsCount_(std::max<uint16_t>(d.streamsCount, 1)),
      tunnelOptions_(d.tunnelOptions),
      registryAPI_(std::move(d.registryAPI)),
      timeoutsCheckPeriod_(d.timeoutsCheckPeriod),
      connectionRequestCheckPeriod_(d.connectionRequestCheckPeriod),
      streams_(streamsCount_),
      tls_(std::move(d.tls)) {}

Error Client::Run(const Context& s1) {
  auto reg = registryAPI_->Register(s1, id_);
  if (!reg) return Error::Wrap("failed to register client: %w", reg.error());
  // Sent with the id in each later registry call, so those calls name this registration.
  const uint64_t epoch = reg->Epoch;
  auto [s2, cancelS2] = common::WithCancel(s1);

  Error heartbeatErr;
  // A failed heartbeat cancels s2 and thereby ends the connection and the loop below. heartbeatErr
  // is read only after the join.
  std::thread heartbeat([&, s2 = s2, cancelS2 = cancelS2] {
    heartbeatErr = periodicHeartbeat(s2, epoch);
    cancelS2();
  });

  Error fatal;
  // Holds just the latest server that failed: if A fails and then B, the next request skips B and
  // may be given A again.
  std::string skipAddr;
  for (;;) {
    logger_.Info("creating connection", {{"skip_server", skipAddr}});
    auto conn = skipAddr.empty() ? registryAPI_->CreateConnection(s2, identity(epoch))
                                 : registryAPI_->CreateConnectionSkipServer(s2, identity(epoch), skipAddr);
    if (!conn) {
      // After a stop, the error only shows that the call was cut short. Otherwise it ends the run,
      // unlike a failed tunnel connection, which the loop tries again.
      if (!s2.Done()) fatal = Error::Wrap("failed to create connection in registry: %w", conn.error());
      break;
    }
    if (auto err = processTunnelConnection(s2, epoch, conn->ServerAddr, conn->ServerName)) {
      logger_.Error("processing tunnel connection failed, restarting...", {{"err", err}});
      skipAddr = conn->ServerAddr;
    }
    if (auto err = waitForConnectionReqest(s2, epoch)) {
      logger_.Error("failed to wait for tunnel connection request", {{"err", err}});
    }
    if (s2.Done()) break;
  }
  if (!fatal) logger_.Info("tunnel client context is done, stopping");

  // Deregistration runs on every way out, also after a stop.
  {
    // Starts from a new context because s1 may already be cancelled; the timeout keeps the exit
    // from waiting without limit.
    auto [ctx, cancel] = common::WithTimeout(Context(), tunnelOptions_.DeleteTimeout);
    if (auto err = registryAPI_->DeleteClient(ctx, identity(epoch))) {
      logger_.Error("failed to delete tunnel client", {{"err", err}});
    }
    cancel();
  }
  // After a fatal error s2 is still live, and without this the join would wait on a heartbeat that
  // keeps going.
  cancelS2();
  heartbeat.join();
  // Comes first because a failed heartbeat cancels s2, which makes the loop end without a fatal
  // error of its own.
  if (heartbeatErr) return Error::Wrap("heartbeat failed: %w", heartbeatErr);
  if (fatal) return fatal;
  logger_.Info("tunnel client is stopped");
  return Error();
}

Error Client::periodicHeartbeat(const Context& s2, uint64_t epoch) {
  common::Ticker ticker(tunnelOptions_.HeartbeatInterval);
  while (ticker.Wait(s2)) {
    if (auto err = registryAPI_->Heartbeat(s2, identity(epoch))) {
      if (s2.Done()) return Error();
      return Error::Wrap("failed to send heartbeat request: %w", err);
    }
  }
  return Error();
}

common::Result<std::unique_ptr<connection::Conn>> Client::openRemoteConnection(const Context& s3,
                                                                               const std::string& addr,
                                                                               const std::string& name) {
  return connection::Conn::Dial(s3, *tls_, addr, name);
}

// Uses a new context, as the connection's is cancelled by the time this runs. A failure is only
// logged.
void Client::deleteConnection(uint64_t epoch) {
  auto [ctx, cancel] = common::WithTimeout(Context(), tunnelOptions_.DeleteTimeout);
  if (auto err = registryAPI_->DeleteConnection(ctx, identity(epoch))) {
    logger_.Error("failed to delete tunnel connection", {{"err", err}});
  }
  cancel();
}

Error Client::processTunnelConnection(const Context& s2, uint64_t epoch, const std::string& addr,
                                      const std::string& name) {
  logger_.Info("got server", {{"addr", addr}});
  auto [s3, cancelS3] = common::WithCancel(s2);
  // All streams share this pool, which keeps up to one idle local connection per stream. The local
  // read timeout also limits connecting.
  auto transport = std::make_shared<LocalTransport>(
      localAddr_.host, localAddr_.port,
      LocalTransport::Options{.connectTimeout = localTimeouts_.Read,
                              .responseHeaderTimeout = localTimeouts_.Read,
                              .maxIdle = streamsCount_});

  // What the tasks of this connection report; the first report, or the
  // stop of the run, ends the connection.
  enum class Task { Stream, TimeoutsCheck, ExistenceCheck };
  // The threads refer to this object, so each way out must pass through stopAll, which joins them.
  common::FirstOf<Task> results;
  std::vector<std::thread> tasks;
  // The order matters: cancelling lets the threads finish, and the streams may be dropped only
  // when no thread reads streams_ any more.
  auto stopAll = [&] {
    cancelS3();
    for (auto& t : tasks) t.join();
    tasks.clear();
    // The streams and their local pool end with this connection.
    for (auto& s : streams_) s.reset();
  };

  for (uint16_t i = 0; i < streamsCount_; ++i) {
    auto conn = openRemoteConnection(s3, addr, name);
    if (!conn) {
      // If the third dial fails, two streams are already running and must be joined first. The
      // registry entry exists by then too, so it is deleted.
      stopAll();
      deleteConnection(epoch);
      return Error::Wrap("failed to open remote conn: %w", conn.error());
    }
    auto st = std::make_shared<stream>(std::move(*conn), localAddr_, transport, logger_, remoteTimeouts_,
                                       localTimeouts_);
    streams_[i] = st;
    // The thread holds its own reference to the stream and its own copy of s3; i is not captured,
    // since it changes.
    tasks.emplace_back([&results, st, s3 = s3, this] { results.Add(Task::Stream, st->run(s3, id_)); });
  }
  tasks.emplace_back([&, s3 = s3] { results.Add(Task::TimeoutsCheck, periodicTimeoutsCheck(s3, epoch)); });
  tasks.emplace_back([&, s3 = s3] { results.Add(Task::ExistenceCheck, periodicConnectionExistenceCheck(s3, epoch)); });
  logger_.Info("client is running");

  Error outcome;
  auto first = results.Wait(s2);
  if (!first) {
    logger_.Info("client is stopped, shutting down");
  } else if (first->tag == Task::ExistenceCheck) {
    if (first->err) outcome = Error::Wrap("connection existence check failed: %w", first->err);
  } else if (first->tag == Task::Stream) {
    // A stream that ends without an error also ends the connection, but outcome stays empty, so
    // Run does not mark the server to be skipped.
    if (first->err) outcome = Error::Wrap("stream failed: %w", first->err);
    logger_.Info("one of connection streams failed, interrupting connection processing");
  } else if (first->err) {
    // With no error, the timeouts check has asked for an idle close, and Run then waits for a
    // connection request.
    outcome = Error::Wrap("timeouts check error: %w", first->err);
  }
  if (outcome) logger_.Error("stopping tunnel connection processing due to error");

  stopAll();
  // Complete only now, after the joins. Stream errors are logged but leave the outcome as it is.
  for (const auto& [task, err] : results.Rest()) {
    if (task == Task::Stream && err) logger_.Warn("errors from stream after stopping", {{"err", err}});
  }
  deleteConnection(epoch);
  return outcome;
}

Error Client::periodicConnectionExistenceCheck(const Context& s3, uint64_t epoch) {
  common::Ticker ticker(tunnelOptions_.ConnectionExistenceCheckInterval);
  while (ticker.Wait(s3)) {
    if (auto err = registryAPI_->CheckConnectionExistence(s3, identity(epoch))) {
      if (s3.Done()) return Error();
      return Error::Wrap("failed to check connection existence: %w", err);
    }
  }
  return Error();
}

Error Client::periodicTimeoutsCheck(const Context& s3, uint64_t epoch) {
  common::Ticker ticker(timeoutsCheckPeriod_);
  while (ticker.Wait(s3)) {
    if (auto err = checkTimeouts(s3, epoch)) return err;
    // Returning without an error is itself the report that ends the connection.
    if (shouldBeClosed_) return Error();
  }
  return Error();
}

Error Client::setIsActive(const Context& s3, uint64_t epoch, bool value) {
  if (auto err = registryAPI_->UpdateConnection(s3, models::UpdateBurrowdConnection{identity(epoch), value})) {
    return err;
  }
  // Set only once the registry has accepted the change, so the two do not drift apart on a failed
  // update.
  isActive_ = value;
  return Error();
}

// With the default flags and the last request at 5 s, the check at 15 s finds the connection
// active, the one at 30 s marks it inactive (past 25 s), those at 45 and 60 s leave it, and the
// one at 75 s closes it (past 65 s). Pings are looked at only when no request is recent.
Error Client::checkTimeouts(const Context& s3, uint64_t epoch) {
  const auto last = lastRequestTime();
  if (last + tunnelOptions_.InactivityTimeout > Clock::now()) {
    if (!isActive_) {
      if (auto err = setIsActive(s3, epoch, true)) return Error::Wrap("failed to update connection activity: %w", err);
    }
    return Error();
  }
  // Remembered before setIsActive changes it, so one check never both marks the connection
  // inactive and closes it.
  const bool wasActive = isActive_;
  if (wasActive) {
    if (auto err = setIsActive(s3, epoch, false)) return Error::Wrap("failed to update connection activity: %w", err);
  }
  if (!wasActive && last + tunnelOptions_.ConnectionCloseTimeout < Clock::now()) {
    logger_.Info("closing tunnel connection due to timeout");
    shouldBeClosed_ = true;
    return Error();
  }
  if (oldestPingTime() + tunnelOptions_.ServerPingTimeout < Clock::now()) return ErrPingAwaitTimeout;
  return Error();
}

// Takes the latest time, so one busy stream keeps the whole connection active.
Clock::time_point Client::lastRequestTime() const {
  Clock::time_point last{};
  for (const auto& s : streams_) {
    if (s) last = std::max(last, s->lastRequestTime());
  }
  return last;
}

// Takes the oldest time, so one silent stream is enough: with pings 5, 8 and 70 s ago and a limit
// of 60 s, the connection fails. Without streams it gives the current time, which never counts as
// late.
Clock::time_point Client::oldestPingTime() const {
  std::optional<Clock::time_point> oldest;
  for (const auto& s : streams_) {
    if (s) oldest = oldest ? std::min(*oldest, s->lastPingTime()) : s->lastPingTime();
  }
  return oldest.value_or(Clock::now());
}

Error Client::waitForConnectionReqest(const Context& s2, uint64_t epoch) {
  // Only an idle close waits for a request; after other endings Run reconnects at once.
  if (!shouldBeClosed_) return Error();
  common::Ticker ticker(connectionRequestCheckPeriod_);
  while (ticker.Wait(s2)) {
    auto exists = registryAPI_->ConnectionRequestExists(s2, identity(epoch));
    if (!exists) {
      if (s2.Done()) return Error();
      return Error::Wrap("failed to check connection request existence: %w", exists.error());
    }
    if (*exists) {
      logger_.Info("got connection request, establishing");
      // Cleared here, or the next connection would be closed at its first timeouts check.
      shouldBeClosed_ = false;
      return Error();
    }
  }
  return Error();
}

}  // namespace burrowd::client
