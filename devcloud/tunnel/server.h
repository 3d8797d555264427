// Stand-in tunnel server. Tunnel clients open TLS streams to it and say
// hello with their box id; it pings idle streams, and relays each HTTP
// request that arrives on its public (plain HTTP) port to an idle stream of
// the box the request names:
//   http://<box-id>.localhost:<public-port>/path   (Host header), or
//   http://127.0.0.1:<public-port>/box/<box-id>/path (prefix stripped).
// A request for a box without streams asks the discovery API for a
// connection and waits for the box to connect.
//
// For tests: leases of a box's stream to speak the stream protocol by hand,
// refused streams, and the hellos received.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/net.h"
#include "common/sync.h"

namespace devcloud::tunnel {

struct Options {
  std::string certFile, keyFile;                             // PEM server certificate (chain) and key
  common::Duration pingInterval = std::chrono::seconds(10);  // zero: no pings
  common::Duration pingReplyTimeout = std::chrono::seconds(5);
  common::Duration streamWait = std::chrono::seconds(30);  // a public request waiting for a stream
  common::Duration ioTimeout = std::chrono::seconds(60);   // one read or write of a relay
  // Public connections beyond this are answered 503 and closed.
  size_t maxPublicConnections = 1024;
  bool sendConnected = false;  // "server_message connected" after each hello
  // Asks for a connection of a box that has no streams (the discovery API).
  std::function<void(const std::string& boxID)> requestConnection;
  // Told the size of each piece of a message body relayed between a public
  // connection and a stream, either way (tests cut transfers with it).
  std::function<void(size_t bytes)> onRelayed;
};

struct Stream;
struct PublicConn;

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  common::Error ListenTunnel(const std::string& host, uint16_t port);
  common::Error ListenPublic(const std::string& host, uint16_t port);
  uint16_t TunnelPort() const;
  uint16_t PublicPort() const;
  // Starts accepting and pinging; Stop ends everything and waits.
  void Start();
  void Stop();

  // Exclusive use of one idle stream of a box.
  class Lease {
   public:
    ~Lease();  // an intact stream goes back to the idle ones
    common::Error Write(std::string_view bytes);
    // What arrives within timeout (at least one byte); an error at the end
    // of the stream ("EOF") or when nothing came.
    common::Result<std::string> Read(common::Duration timeout);
    // Sends a raw HTTP request and returns the raw response once complete.
    common::Result<std::string> RoundTrip(std::string_view request, bool headRequest = false);
    // True when the client closed the stream within timeout.
    bool WaitClosed(common::Duration timeout);
    void Close();

   private:
    friend class Server;
    Lease(Server* s, std::shared_ptr<Stream> st) : server_(s), st_(std::move(st)) {}
    Server* server_;
    std::shared_ptr<Stream> st_;
  };
  common::Result<std::unique_ptr<Lease>> Take(const std::string& boxID, common::Duration timeout);

  // The next n tunnel connections are closed before the TLS handshake.
  void RefuseStreams(int n);
  std::vector<std::string> Hellos() const;
  size_t IdleStreams(const std::string& boxID) const;
  bool WaitForIdleStreams(const std::string& boxID, size_t n, common::Duration timeout) const;

 private:
  void acceptTunnel();
  void acceptPublic();
  void serveTunnelConn(int fd);
  void servePublicConn(int fd);
  // One request of a public connection; false when the connection is done.
  bool servePublicRequest(PublicConn& pc);
  void pingLoop();
  // An idle stream of the box, waiting up to timeout; nullptr when none came.
  // Waiters are served in the order they came, so that a busy client cannot
  // keep taking the stream another one waits for.
  std::shared_ptr<Stream> takeStream(const std::string& boxID, common::Duration timeout, bool requestIfNone);
  void giveBack(const std::shared_ptr<Stream>& st);
  void drop(const std::shared_ptr<Stream>& st);
  // Runs f on a thread of its own; false when no thread can be started.
  template <class F>
  bool spawn(F&& f);

  Options opts_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  boost::asio::io_context acceptIo_;
  boost::asio::ip::tcp::acceptor tunnelAcceptor_, publicAcceptor_;
  std::thread acceptThread_, pingThread_;
  common::Context stop_;
  common::CancelFunc cancel_;
  common::WaitGroup tasks_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  int refuse_ = 0;
  std::vector<std::string> hellos_;
  std::map<std::string, std::deque<std::shared_ptr<Stream>>> idle_;
  std::map<std::string, size_t> live_;                   // streams per box, idle or busy
  std::map<std::string, std::deque<uint64_t>> waiting_;  // tickets of takeStream's callers, in order
  uint64_t nextTicket_ = 0;
  std::vector<std::weak_ptr<Stream>> all_;
  std::map<uint64_t, common::net::Socket*> publicConns_;  // shut down by Stop
  uint64_t nextConn_ = 0;
  size_t publicCount_ = 0;  // public connections accepted and not yet ended
};

}  // namespace devcloud::tunnel
