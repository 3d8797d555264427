/*
 * Carries bytes over blocking TCP sockets, bare or under TLS, with deadlines enforced by the
 * kernel's per-call time limits. Dial resolves a name and hands back a connected Socket; a
 * TlsStream takes over a Socket and plugs it into OpenSSL through a custom BIO, so that encrypted
 * traffic still passes through Socket's Read and Write. Those record their last failure in the
 * Socket, from which TlsStream recovers the cause when OpenSSL only reports that its transport
 * failed. A TlsStream needs a successful handshake before its own Read and Write.
 */
#include "common/net.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace common::net {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

error_code sysError(int e) { return error_code(e, boost::system::system_category()); }

// Rounds up, because a limit of zero means none: 300 ns becomes 1 microsecond rather than no
// limit. Dial passes zero on purpose to lift a limit.
void setTimeout(int fd, int option, Duration d) {
  auto us = std::chrono::ceil<std::chrono::microseconds>(d).count();
  timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Asio's codes for the resolver's failures, for the same texts.
error_code lookupError(int rc) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return asio::error::host_not_found;
    case EAI_AGAIN: return asio::error::host_not_found_try_again;
    case EAI_SERVICE: return asio::error::service_not_found;
    case EAI_FAIL: return asio::error::no_recovery;
    case EAI_FAMILY: return asio::error::address_family_not_supported;
    case EAI_MEMORY: return asio::error::no_memory;
    case EAI_SYSTEM: return sysError(errno);
    default: return asio::error::invalid_argument;
  }
}

}  // namespace

// --- Socket --------------------------------------------------------------------

Socket::Socket(int fd) : fd_(fd) {
  // Read and Write retry on EAGAIN, so on a non-blocking descriptor they would spin instead of
  // waiting.
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
}

// The armed limits travel along because they describe the descriptor's own settings. A mutex
// cannot move, so each Socket keeps its own, and the source's -1 prevents a second close.
Socket::Socket(Socket&& o) noexcept : fd_(o.fd_), read_(o.read_), write_(o.write_), lastErr_(o.lastErr_) { o.fd_ = -1; }

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    read_ = o.read_;
    write_ = o.write_;
    lastErr_ = o.lastErr_;
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() { Close(); }

void Socket::Close() {
  // Closing and forgetting the descriptor under one lock keeps Shutdown from hitting a number the
  // system has already given to another file.
  std::lock_guard lk(closeMu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Socket::Shutdown() {
  std::lock_guard lk(closeMu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool Socket::arm(int option, Limit& l, error_code& ec) {
  // Without a deadline a limit left from earlier stays: when it ends the call
  // is started again, which costs less than a system call per change.
  if (!l.deadline) return true;
  auto remaining = *l.deadline - Clock::now();
  if (remaining <= Duration::zero()) {
    ec = boost::beast::error::timeout;
    return false;
  }
  // The socket's limit counts from the start of each call, so a limit set
  // earlier may let a call run past the deadline; by a 64th of it (at least a
  // millisecond) is allowed. A limit much shorter than what remains is set
  // anew too: each time it ends early the call is started again.
  Duration slack = std::max<Duration>(1ms, l.armed / 64);
  // With 64 s armed the slack is 1 s: at 63.5 s remaining the limit stays, at 62 s it is set anew.
  // With 10 s armed and 30 s remaining it is also replaced, as 10 is below 15.
  if (l.armed == Duration::zero() || l.armed > remaining + slack || l.armed < remaining / 2) {
    setTimeout(fd_, option, remaining);
    l.armed = remaining;
  }
  return true;
}

// n must not be zero: recv would return 0, which is reported here as the end of the stream.
size_t Socket::Read(void* buf, size_t n, error_code& ec) {
  lastErr_ = {};
  if (fd_ < 0) {
    ec = lastErr_ = asio::error::bad_descriptor;
    return 0;
  }
  for (;;) {
    if (!arm(SO_RCVTIMEO, read_, ec)) {
      lastErr_ = ec;
      return 0;
    }
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r > 0) {
      ec = {};
      return size_t(r);
    }
    if (r == 0) {
      ec = lastErr_ = asio::error::eof;
      return 0;
    }
    // The socket's limit ended: arm tells whether the deadline has passed.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    ec = lastErr_ = sysError(errno);
    return 0;
  }
}

size_t Socket::Write(const iovec* iov, size_t count, error_code& ec) {
  lastErr_ = {};
  ec = {};
  if (fd_ < 0) {
    ec = lastErr_ = asio::error::bad_descriptor;
    return 0;
  }
  size_t total = 0, i = 0, off = 0;
  std::array<iovec, 64> cur;
  for (;;) {
    while (i < count && off == iov[i].iov_len) {
      ++i;
      off = 0;
    }
    if (i == count) return total;
    size_t n = 0;
    for (size_t j = i; j < count && n < cur.size(); ++j, ++n) {
      cur[n] = iov[j];
      if (j == i) {
        cur[n].iov_base = static_cast<char*>(iov[j].iov_base) + off;
        cur[n].iov_len -= off;
      }
    }
    if (!arm(SO_SNDTIMEO, write_, ec)) {
      lastErr_ = ec;
      return total;
    }
    msghdr msg{};
    msg.msg_iov = cur.data();
    msg.msg_iovlen = n;
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could end
    // the process.
    ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      ec = lastErr_ = sysError(errno);
      return total;
    }
    total += size_t(r);
    // Moves the position past what was sent. For buffers of 10 and 20 bytes and 15 sent, it ends
    // at i = 1, off = 5, and the next round sends the last 15 bytes.
    for (size_t left = size_t(r); left > 0;) {
      size_t step = std::min(left, iov[i].iov_len - off);
      off += step;
      left -= step;
      if (off == iov[i].iov_len && left > 0) {
        ++i;
        off = 0;
      }
    }
  }
}

bool Socket::LooksIdle() const {
  char c;
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Tries the resolver's addresses in order under one common deadline; if none connects, the last
// failure is reported. The deadline starts after the lookup, so timeout covers the connects alone.
Result<Socket> Dial(const Context& ctx, const std::string& host, const std::string& port, Duration timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return Fail(Error::New("lookup " + host + ": " + lookupError(rc).message()));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);
  const bool limited = timeout > Duration::zero();
  const auto deadline = limited ? Clock::now() + timeout : Clock::time_point::max();
  std::string failure = "connect: " + asio::error::make_error_code(asio::error::host_not_found).message();
  for (auto* ai = list; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      failure = "connect: " + sysError(errno).message();
      continue;
    }
    Socket s(fd);
    if (limited) {
      auto remaining = deadline - Clock::now();
      if (remaining <= Duration::zero()) return Fail(Error::New("i/o timeout"));
      setTimeout(fd, SO_SNDTIMEO, remaining);
    }
    int rc, e;
    {
      // A shutdown wakes a connect in progress.
      auto stop = ctx.OnDone([&s] { s.Shutdown(); });
      rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      e = errno;
    }
    // Asked before rc: the callback may have shut down a socket that had just connected.
    if (ctx.Done()) return Fail(Error::New("connect: " + error_code(asio::error::operation_aborted).message()));
    if (rc == 0) {
      // The Socket's write_ still says that no limit is armed, so the kernel's setting is cleared
      // to match.
      if (limited) setTimeout(fd, SO_SNDTIMEO, Duration::zero());
      int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return s;
    }
    // An expired send limit makes connect fail this way; the shared deadline is spent, so further
    // addresses are not tried.
    if (e == EINPROGRESS || e == EAGAIN) return Fail(Error::New("i/o timeout"));
    failure = "connect: " + sysError(e).message();
  }
  return Fail(Error::New(failure));
}

// --- TLS -------------------------------------------------------------------------

namespace {

// OpenSSL reads and writes through the Socket, so its deadlines, errors and
// shutdown apply.
BIO_METHOD* socketBio() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tessora socket");
    BIO_meth_set_write(m, [](BIO* b, const char* data, int n) -> int {
      BIO_clear_retry_flags(b);
      error_code ec;
      iovec v{const_cast<char*>(data), size_t(n)};
      size_t w = static_cast<Socket*>(BIO_get_data(b))->Write(&v, 1, ec);
      return ec ? -1 : int(w);
    });
    BIO_meth_set_read(m, [](BIO* b, char* data, int n) -> int {
      BIO_clear_retry_flags(b);
      error_code ec;
      size_t r = static_cast<Socket*>(BIO_get_data(b))->Read(data, size_t(n), ec);
      if (ec == asio::error::eof) return 0;
      return ec ? -1 : int(r);
    });
    // OpenSSL flushes during the handshake and takes 0 as failure; this BIO buffers nothing, so
    // answering 1 is enough.
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(m, [](BIO* b) -> int {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

bool isIPLiteral(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, name.c_str(), buf) == 1 || ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

TlsStream::TlsStream(SSL_CTX* ctx, Socket sock) : sock_(std::move(sock)), ssl_(SSL_new(ctx)) {
  if (!ssl_) return;
  BIO* bio = BIO_new(socketBio());
  // The BIO keeps a bare pointer to sock_, so the object must stay where it is; copying is
  // deleted, which rules out moving too.
  BIO_set_data(bio, &sock_);
  SSL_set_bio(ssl_, bio, bio);
  // Whole records, and what follows them, in one read.
  SSL_set_read_ahead(ssl_, 1);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

// Translates a failed OpenSSL call into an error code. SSL_get_error has to come first, as it
// consults the error queue that is cleared at the end.
error_code TlsStream::failure(int ret) {
  int e = SSL_get_error(ssl_, ret);
  error_code ec;
  if (e == SSL_ERROR_ZERO_RETURN) {
    ec = asio::error::eof;
  } else if (e == SSL_ERROR_SSL) {
    unsigned long code = ERR_peek_last_error();
    ec = ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING
             ? error_code(asio::ssl::error::stream_truncated)
             : error_code(int(code), asio::error::get_ssl_category());
  } else {
    // The socket failed: a peer gone without close_notify is a truncation.
    ec = sock_.LastError();
    // Without this, a connection cut midway would look like a proper end, and a partial message
    // could pass as complete.
    if (!ec || ec == asio::error::eof) ec = asio::ssl::error::stream_truncated;
  }
  ERR_clear_error();
  return ec;
}

error_code TlsStream::ClientHandshake(const std::string& name) {
  if (!ssl_) return asio::error::no_memory;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  // An address is matched against the certificate's IP entries; a host name also goes out as SNI,
  // which does not allow address literals.
  if (isIPLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, name.c_str());
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  // The checks run inside SSL_connect, so name and verify mode must be set before it; with
  // SSL_VERIFY_PEER a bad certificate fails the handshake.
  SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
  ERR_clear_error();
  int r = SSL_connect(ssl_);
  return r == 1 ? error_code() : failure(r);
}

error_code TlsStream::ServerHandshake() {
  if (!ssl_) return asio::error::no_memory;
  ERR_clear_error();
  int r = SSL_accept(ssl_);
  return r == 1 ? error_code() : failure(r);
}

size_t TlsStream::Read(void* buf, size_t n, error_code& ec) {
  ERR_clear_error();
  size_t got = 0;
  if (SSL_read_ex(ssl_, buf, n, &got) == 1) {
    ec = {};
    return got;
  }
  // SSL_read_ex reports failure as 0, and that return value is what SSL_get_error needs.
  ec = failure(0);
  return 0;
}

size_t TlsStream::Write(const void* buf, size_t n, error_code& ec) {
  ERR_clear_error();
  size_t wrote = 0;
  if (SSL_write_ex(ssl_, buf, n, &wrote) == 1) {
    ec = {};
    return wrote;
  }
  ec = failure(0);
  return 0;
}

}  // namespace common::net
