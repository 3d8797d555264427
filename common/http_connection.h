// One HTTP connection, from the accept to its close: a state machine that
// runs on the connection's I/O thread.
//
//   ReadingHead -> [Gating] -> [ReadingBody] -> Handling -> Writing
//        ^                                                     |
//        +------------------ kept alive -----------------------+
//                                                              v
//                                          Lingering -> Closed (or Closed at once)
//
// Gating is the gate's second call on a worker, when it could not decide
// without blocking. A streamed body is read while its handler runs on a
// worker; a handler that returns first leaves the connection in Writing
// while it reads and drops the rest of the body. Every ending goes through
// one function, which closes the socket and logs why at debug level. A
// handler whose gate set watchClient has its socket watched while it runs
// (peeked, never read), so that its ctx fires when the client leaves. While a
// worker has the exchange nothing else touches it; the worker hands the
// connection back to its I/O thread when done.
#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_body_pipe.h"
#include "common/http_server.h"
#include "common/http_worker_pool.h"

namespace common::http {

// Each connection lives on one io_context: its socket and timer name that
// executor's type, which spares every operation a type-erased executor.
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

class Connection;

// What connections share with their server.
struct ConnectionHost {
  ConnectionHost(Handler h, Server::Options o)
      : handler(std::move(h)), options(std::move(o)), pool(options.workers, options.logger) {}
  virtual ~ConnectionHost() = default;
  // Called once by each connection as it is destroyed.
  virtual void Forget(Connection* c) = 0;

  const Handler handler;
  const Server::Options options;
  WorkerPool pool;
  Context base;                       // fires when the server is closed by force
  std::atomic<bool> stopping{false};  // no new connections or requests; set under the server's lock
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  enum class State {
    ReadingHead,  // waiting for a request, or reading its head
    Gating,       // the gate decides on a worker
    ReadingBody,  // receiving the body (a streamed one while its handler runs)
    Handling,     // the handler runs
    Writing,      // the reply is ready; the rest of a streamed body is dropped first
    Lingering,    // the last reply is out; what the client still sends is dropped
    Closed,
  };

  // address: the client's, without its port (shares of the cap count it).
  Connection(ConnectionHost& host, Socket sock, std::string address);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& Address() const { return address_; }
  boost::asio::io_context::executor_type Executor() { return sock_.get_executor(); }

  // On the connection's thread.
  void Start();
  // Shutdown: a connection between requests or reading a head ends now, the
  // others after their reply.
  void StopIfIdle();
  void ForceClose();

 private:
  using Clock = std::chrono::steady_clock;
  using Timer =
      boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, boost::asio::io_context::executor_type>;

  // The life of one request, in order.
  void nextRequest(bool afterReply);
  void readHead();
  void onHeadRead(boost::system::error_code ec, size_t n);
  void parseHead();
  void onHead(bool tooLarge);
  Admit runGate(bool mayBlock);
  void afterGate(Admit admit);
  void startBody();
  void readBody();
  void onBody(size_t n);
  void bodyDone();
  void dispatch();
  void onHandlerDone();
  void runHandler();
  void watchClient();
  void stopWatching();
  void reply();
  void write();
  bool nextPiece();
  void onWritten();
  void refuse(std::string_view canned);
  void linger(bool drain);
  void drain();
  void end(std::string_view why);

  void internalError();
  void serviceUnavailable();
  bool bodyLeftUnread() const;
  // Posts fn to run on this connection's thread from a worker; the worker's
  // reference moves with it, so the connection always ends on its thread.
  template <class Fn>
  bool onWorker(Fn fn);

  // Deadlines: the connection is closed once the deadline passes while it
  // waits for the client. Moving it costs a store: the timer is re-armed
  // only for an earlier time, and when it fires for a deadline since moved
  // later it waits again.
  void expiresAt(Clock::time_point t);
  void expiresAfter(Clock::duration d) { expiresAt(Clock::now() + d); }
  void expiresNever() { deadline_ = Clock::time_point::max(); }  // a handler at work is never cut off
  void onTimer(boost::system::error_code ec);

  ConnectionHost& host_;
  Socket sock_;
  Timer timer_;
  const std::string address_;
  std::string remote_;  // address and port, as handlers see it
  State state_ = State::ReadingHead;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point armedFor_ = Clock::time_point::max();     // when the timer fires; max: not waiting
  Clock::time_point firstHeadBy_ = Clock::time_point::max();  // the first request's head, whole
  Clock::time_point headBy_ = Clock::time_point::max();       // this head, whole, once begun
  // While a handler that asked for it runs: fires its ctx when the client
  // closes. watch_ counts the watches, so that one that ends late is ignored.
  CancelFunc clientGone_;
  uint64_t watch_ = 0;

  boost::beast::flat_buffer buf_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::unique_ptr<Exchange> ex_;
  bool keepAlive_ = false;
  // The body: of known length (bodyLeft_ bytes still to come), read into the
  // request or into the pipe, or chunked, read through the parser.
  bool chunked_ = false;
  size_t bodyLeft_ = 0;
  size_t bodyRead_ = 0;
  std::shared_ptr<BodyPipe> pipe_;
  // The reply: its head (with a small body joined), then the body, framed
  // when chunked, or the body's pieces from its source; sent_ counts the
  // bytes written of what is in these buffers.
  std::string head_;
  std::string chunkHead_;
  std::string_view body_;
  std::string_view chunkTail_;
  std::string piece_;        // of a body read from a source while it is sent
  uint64_t sourceLeft_ = 0;  // the source's bytes not read yet
  size_t sent_ = 0;
};

}  // namespace common::http
