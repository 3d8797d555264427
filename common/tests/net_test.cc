/*
 * Checks sockets, dialling and TLS streams over real loopback connections. tcpPair supplies two
 * connected sockets, and TlsPair puts a TLS stream on each end of such a pair. Most cases look at
 * how a blocked call ends: by a deadline, a shutdown from another thread, or the peer closing.
 * Where both ends must act at once, one of them runs on a helper thread that is joined before its
 * results are read.
 */
#include "common/net.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/files.h"

namespace {

using common::Clock;
using common::net::Socket;
using common::net::TlsStream;
using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the system choose a free one, which getsockname reads back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The backlog lets a connection complete before Accept is called; tcpPair relies on this to
    // dial and accept on one thread.
    EXPECT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  Socket Accept() { return Socket(::accept(fd, nullptr, nullptr)); }
  int fd;
  uint16_t port;
};

// A connected pair of TCP sockets on loopback.
std::pair<Socket, Socket> tcpPair() {
  Listener l;
  auto c = common::net::Dial(common::Context(), "127.0.0.1", std::to_string(l.port), 5s);
  EXPECT_TRUE(c) << c.error().Message();
  // The first socket is the dialling end, the second the accepted one. The listener closes on
  // return, which leaves the accepted connection open.
  return {std::move(*c), l.Accept()};
}

TEST(NetSocket, ReadDeadlineEndsAWaitWithTimeoutAndLaterReadsWork) {
  auto [a, b] = tcpPair();
  char buf[16];
  boost::system::error_code ec;
  auto start = Clock::now();
  // Deadlines are points in time, not durations, so this one still applies to the second Read
  // below.
  a.SetReadDeadline(start + 100ms);
  EXPECT_EQ(a.Read(buf, sizeof buf, ec), 0u);
  EXPECT_EQ(ec, boost::beast::error::timeout);
  EXPECT_GE(Clock::now() - start, 100ms);
  EXPECT_LT(Clock::now() - start, 2s);
  // A passed deadline fails at once; a cleared one waits for the data.
  EXPECT_EQ(a.Read(buf, sizeof buf, ec), 0u);
  EXPECT_EQ(ec, boost::beast::error::timeout);
  a.SetReadDeadline(std::nullopt);
  std::thread writer([&b] {
    std::this_thread::sleep_for(50ms);
    boost::system::error_code wec;
    // iovec has no const form; writing only reads from the buffer.
    iovec v{const_cast<char*>("hi"), 2};
    b.Write(&v, 1, wec);
  });
  EXPECT_EQ(a.Read(buf, sizeof buf, ec), 2u);
  EXPECT_FALSE(ec);
  writer.join();
  // The writer has been joined, so nobody else uses b. Its data was already read, so a sees a
  // plain end of stream.
  b.Close();
  EXPECT_EQ(a.Read(buf, sizeof buf, ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST(NetSocket, ShutdownFromAnotherThreadWakesABlockedRead) {
  auto [a, b] = tcpPair();
  std::thread stopper([&a] {
    std::this_thread::sleep_for(50ms);
    a.Shutdown();
  });
  char buf[16];
  boost::system::error_code ec;
  auto start = Clock::now();
  // No deadline is set, so only the Shutdown can end this read.
  EXPECT_EQ(a.Read(buf, sizeof buf, ec), 0u);
  EXPECT_TRUE(ec);
  EXPECT_LT(Clock::now() - start, 2s);
  stopper.join();
}

TEST(NetSocket, GatheredWriteOfManyPiecesArrivesWholeAndInOrder) {
  auto [a, b] = tcpPair();
  // More pieces than one sendmsg takes, and more bytes than the socket
  // buffers hold, so writes are partial.
  std::vector<std::string> pieces;
  std::string expected;
  for (int i = 0; i < 150; ++i) {
    // Every seventh piece, from i = 0 on, has 200000 bytes, 22 pieces or 4.4 MB in all; the others
    // are small, such as 13 bytes for i = 1. The changing letter makes swapped pieces visible.
    pieces.push_back(std::string(size_t(i % 7 == 0 ? 200000 : i * 13), char('a' + i % 26)));
    expected += pieces.back();
  }
  std::vector<iovec> iov;
  // The pointers are taken only once pieces is complete, since growing the vector could move the
  // strings.
  for (auto& p : pieces) iov.push_back(iovec{p.data(), p.size()});
  std::string got;
  // Has to read while Write runs; otherwise the socket buffers fill and Write never finishes.
  std::thread reader([&b, &got, n = expected.size()] {
    std::vector<char> buf(1 << 16);
    boost::system::error_code ec;
    while (got.size() < n) {
      size_t r = b.Read(buf.data(), buf.size(), ec);
      if (ec) break;
      got.append(buf.data(), r);
    }
  });
  boost::system::error_code ec;
  EXPECT_EQ(a.Write(iov.data(), iov.size(), ec), expected.size());
  EXPECT_FALSE(ec);
  reader.join();
  // Compared as a bool so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(got == expected);
}

TEST(NetSocket, WriteDeadlineEndsAWriteThePeerDoesNotRead) {
  auto [a, b] = tcpPair();
  // 64 MiB, more than the socket buffers take while b stays open and unread.
  std::string big(64 << 20, 'x');
  iovec v{big.data(), big.size()};
  boost::system::error_code ec;
  a.SetWriteDeadline(Clock::now() + 200ms);
  size_t n = a.Write(&v, 1, ec);
  EXPECT_EQ(ec, boost::beast::error::timeout);
  // Write still reports how much it sent before the deadline.
  EXPECT_LT(n, big.size());
}

TEST(NetDial, FailuresHaveGoLikeTexts) {
  int port;
  {
    Listener l;  // closed again: nothing listens there
    port = l.port;
  }
  auto r = common::net::Dial(common::Context(), "127.0.0.1", std::to_string(port), 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "connect: Connection refused");
  // The .invalid domain is reserved and never resolves. The rest of the message comes from the
  // resolver, so only the prefix is compared.
  r = common::net::Dial(common::Context(), "no-such-host.invalid", "80", 2s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("lookup no-such-host.invalid: ")) << r.error().Message();
}

// --- TLS -----------------------------------------------------------------------------

struct TlsPair {
  // The server presents the development certificate, and the client trusts the CA file loaded
  // here. These OpenSSL calls return 1 on success.
  TlsPair() {
    server = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(server, (testing_support::DevCertificates() + "/server.pem").c_str()),
              1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(server, (testing_support::DevCertificates() + "/server.key").c_str(),
                                          SSL_FILETYPE_PEM),
              1);
    client = SSL_CTX_new(TLS_client_method());
    EXPECT_EQ(SSL_CTX_load_verify_locations(client, (testing_support::DevCertificates() + "/ca.pem").c_str(), nullptr),
              1);
  }
  ~TlsPair() {
    // c and s are destroyed after this body; an OpenSSL connection holds its own reference to its
    // context.
    SSL_CTX_free(server);
    SSL_CTX_free(client);
  }
  // Handshakes both ends; the client checks the certificate for name.
  boost::system::error_code Connect(const std::string& name) {
    auto [a, b] = tcpPair();
    c = std::make_unique<TlsStream>(client, std::move(a));
    s = std::make_unique<TlsStream>(server, std::move(b));
    boost::system::error_code serverEc;
    // Each side waits for messages from the other, so the handshakes cannot run one after the
    // other on a single thread.
    std::thread t([&] { serverEc = s->ServerHandshake(); });
    auto ec = c->ClientHandshake(name);
    // After a client failure the server may still wait for a message; shutting its socket down
    // wakes it so that join returns.
    if (ec) s->Sock().Shutdown();
    t.join();
    return ec ? ec : serverEc;
  }
  SSL_CTX* server;
  SSL_CTX* client;
  std::unique_ptr<TlsStream> c, s;
};

TEST(NetTls, RoundTripDeadlineAndTruncation) {
  TlsPair p;
  ASSERT_FALSE(p.Connect("localhost"));
  // Pieces gathered into one record by write_some, read back whole.
  std::vector<asio::const_buffer> pieces{asio::buffer("GET / HTTP/1.1\r\n", 16), asio::buffer("Host: x\r\n\r\n", 11)};
  boost::system::error_code ec;
  // 16 + 11 bytes; the explicit buffer sizes leave out the literals' closing NULs.
  EXPECT_EQ(p.c->write_some(pieces, ec), 27u);
  EXPECT_FALSE(ec);
  std::string got(64, '\0');
  size_t n = p.s->Read(got.data(), got.size(), ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(got.substr(0, n), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");

  // The deadline is set on the socket underneath and has to surface through the TLS read.
  p.c->Sock().SetReadDeadline(Clock::now() + 100ms);
  EXPECT_EQ(p.c->Read(got.data(), got.size(), ec), 0u);
  EXPECT_EQ(ec, boost::beast::error::timeout);

  // The peer goes away without close_notify.
  p.c->Sock().SetReadDeadline(std::nullopt);
  p.s->Sock().Close();
  EXPECT_EQ(p.c->Read(got.data(), got.size(), ec), 0u);
  // Told apart from a normal end of stream, so a cut connection cannot pass for complete data.
  EXPECT_EQ(ec, asio::ssl::error::stream_truncated);
}

TEST(NetTls, CertificateMustMatchTheName) {
  TlsPair p;
  // Same certificate and CA as in the passing case below; only the expected name differs.
  EXPECT_TRUE(p.Connect("wrong.example"));
  TlsPair q;
  EXPECT_FALSE(q.Connect("localhost"));
}

}  // namespace
