// Blocking TCP and TLS connections for code that gives each connection a
// thread of its own. A read or a write costs one system call; deadlines are
// kept with the socket's own time limits (SO_RCVTIMEO, SO_SNDTIMEO); Shutdown,
// safe from any thread, wakes the owner from a read or write at once.
//
// read_some and write_some make both kinds usable with Beast's synchronous
// HTTP reads and writes. Errors are Asio's and Beast's codes: an expired
// deadline is beast::error::timeout, the peer's close asio::error::eof, a TLS
// peer that closes without close_notify ssl::error::stream_truncated.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/ssl.h>
#include <sys/uio.h>

#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace common::net {

// What Beast's synchronous stream concepts ask for beyond Read and
// write_some(buffers, ec) of the derived class: a read into the first
// non-empty buffer, and the forms that throw.
template <class Derived>
class SyncStream {
 public:
  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size()) return self().Read(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = self().write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

class Socket : public SyncStream<Socket> {
 public:
  Socket() = default;
  explicit Socket(int fd);  // takes the descriptor; puts it in blocking mode
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  ~Socket();

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Owner thread: closes the descriptor.
  void Close();
  // Any thread: ends the connection's reads and writes, those in progress too.
  void Shutdown();

  // Deadlines bound every later read (write) until changed; nullopt: none.
  void SetReadDeadline(std::optional<Clock::time_point> t) { read_.deadline = t; }
  void SetWriteDeadline(std::optional<Clock::time_point> t) { write_.deadline = t; }

  // One receive of at most n bytes; 0 with ec set at the end or on failure.
  size_t Read(void* buf, size_t n, boost::system::error_code& ec);
  // Sends all of the buffers; on failure ec is set and the count is what went.
  size_t Write(const iovec* iov, size_t count, boost::system::error_code& ec);
  // True when the peer has neither closed the idle connection nor sent anything.
  bool LooksIdle() const;
  // What the last Read or Write failed with.
  boost::system::error_code LastError() const { return lastErr_; }

  using SyncStream::read_some;
  using SyncStream::write_some;
  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    std::array<iovec, 64> iov;
    size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < iov.size(); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size()) iov[n++] = iovec{const_cast<void*>(b.data()), b.size()};
    }
    return Write(iov.data(), n, ec);
  }

 private:
  struct Limit {
    std::optional<Clock::time_point> deadline;
    Duration armed{};  // the socket's time limit now; zero: none set yet
  };
  // Before a blocking call: false (with ec) when the deadline has passed;
  // otherwise makes the socket's limit end the call by the deadline.
  bool arm(int option, Limit& l, boost::system::error_code& ec);

  int fd_ = -1;
  Limit read_, write_;
  boost::system::error_code lastErr_;
  std::mutex closeMu_;  // Close against Shutdown from another thread
};

// Connects to host:port. The connect is bounded by timeout (zero: no limit)
// and abandoned when ctx fires. The error text is "lookup <host>: ...",
// "i/o timeout" or "connect: ...".
Result<Socket> Dial(const Context& ctx, const std::string& host, const std::string& port, Duration timeout);

// TLS over a Socket, with OpenSSL reading and writing through the socket
// (deadlines and Shutdown apply). Small buffers of one write go out as one
// record.
class TlsStream : public SyncStream<TlsStream> {
 public:
  TlsStream(SSL_CTX* ctx, Socket sock);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  Socket& Sock() { return sock_; }

  // Client side: sends name as the server name (not for an IP literal) and
  // checks the peer's certificate for it.
  boost::system::error_code ClientHandshake(const std::string& name);
  boost::system::error_code ServerHandshake();

  size_t Read(void* buf, size_t n, boost::system::error_code& ec);
  size_t Write(const void* buf, size_t n, boost::system::error_code& ec);

  using SyncStream::read_some;
  using SyncStream::write_some;
  // Gathers small buffers into one record; a large first buffer goes alone.
  template <class Buffers>
  size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (n == 0 && b.size() >= gather_.size()) return Write(b.data(), b.size(), ec);
      if (n + b.size() > gather_.size()) break;
      std::memcpy(gather_.data() + n, b.data(), b.size());
      n += b.size();
    }
    ec = {};
    return n ? Write(gather_.data(), n, ec) : 0;
  }

 private:
  boost::system::error_code failure(int ret);

  Socket sock_;
  SSL* ssl_ = nullptr;
  std::array<char, 16 << 10> gather_;
};

}  // namespace common::net
