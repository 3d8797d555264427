// One stream of a tunnel connection: a TLS connection to the tunnel server
// that carries server commands and HTTP requests, one message at a time.
// Requests are forwarded to the local server and answered with its response.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "burrowd/app/internal/client/local_transport.h"
#include "burrowd/app/internal/connection/connection.h"
#include "common/log.h"

namespace burrowd::client {

extern const common::Error ErrServerSentShutdown;  // "server sent shutdown"
extern const common::Error ErrServerForbidden;     // "server forbidden"

// Where proxied requests go: the scheme and host of the local address.
struct LocalAddr {
  std::string scheme;
  std::string host;      // as written, without brackets for IPv6
  std::string port;      // explicit, or the scheme's default
  std::string hostPort;  // host[:port] as written in the address
};

class stream {
 public:
  stream(std::unique_ptr<connection::Conn> remoteConn, LocalAddr localAddr,
         std::shared_ptr<LocalTransport> localTransport, common::Logger logger, connection::Timeouts remoteTimeouts,
         connection::Timeouts localTimeouts);

  // Sends the hello, then serves messages until the server ends the stream,
  // a message fails or s3 fires. The connection is closed on every way out.
  common::Error run(const common::Context& s3, const std::string& clientID);

  common::Clock::time_point lastPingTime() const;
  common::Clock::time_point lastRequestTime() const;

 private:
  common::Error readLoop();
  common::Error processServerCommand();
  // One request, in its steps: read and rewrite the head, round trip to the
  // local server, relay the response, hand the local connection back.
  struct Exchange;
  common::Error proxyReq();
  common::Error readRequestHead(Exchange& ex);
  common::Error roundTrip(Exchange& ex);
  boost::system::error_code readResponseHead(Exchange& ex);
  common::Error relayResponse(Exchange& ex);
  void recycleLocal(const Exchange& ex);
  // The local connection of the request in flight: set and dropped by the
  // owner, shut down by a Close of the remote connection from any thread.
  common::Error takeLocal(bool* reused);
  void dropLocal();
  void savePingTime();
  void saveRequestTime();

  std::unique_ptr<connection::Conn> remoteConn_;
  LocalAddr localAddr_;
  std::shared_ptr<LocalTransport> localTransport_;
  common::Logger logger_;
  connection::Timeouts remoteTimeouts_;
  connection::Timeouts localTimeouts_;
  common::Clock::time_point lastPing_;
  mutable std::mutex lastPingMU_;
  common::Clock::time_point lastRequest_;
  mutable std::mutex lastRequestMU_;

  boost::beast::flat_buffer buf_;          // what arrived from the tunnel server and is not consumed yet
  const common::Context* stop_ = nullptr;  // of run()
  std::mutex localMU_;                     // local_ against the Close callback
  std::optional<common::net::Socket> local_;
  boost::beast::flat_buffer localBuf_;
  std::unique_ptr<char[]> bodyBuf_;
  std::vector<boost::asio::const_buffer> writeBufs_;  // reused by every write
};

}  // namespace burrowd::client
