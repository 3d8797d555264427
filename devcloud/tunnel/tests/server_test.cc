#include "devcloud/tunnel/server.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/net.h"
#include "tests/support/files.h"

namespace {

using common::Clock;
using common::net::Socket;
using common::net::TlsStream;
using namespace std::chrono_literals;
using boost::system::error_code;

constexpr char kBox[] = "box-1";

Socket dial(uint16_t port) {
  auto s = common::net::Dial(common::Context(), "127.0.0.1", std::to_string(port), 5s);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : Socket();
}

void writeAll(auto& stream, std::string_view bytes) {
  error_code ec;
  boost::asio::write(stream, boost::asio::buffer(bytes.data(), bytes.size()), ec);
  EXPECT_FALSE(ec) << ec.message();
}

// Reads until want has arrived (true) or the connection fails or times out.
bool readUntil(auto& stream, Socket& sock, std::string_view want, error_code& ec) {
  sock.SetReadDeadline(Clock::now() + 10s);
  std::string got;
  char buf[4096];
  while (got.find(want) == std::string::npos) {
    size_t n = stream.read_some(boost::asio::buffer(buf), ec);
    if (ec) return false;
    got.append(buf, n);
  }
  return true;
}

// A tunnel client speaking the stream protocol by hand.
struct Client {
  Client(SSL_CTX* ctx, uint16_t port) : tls(std::make_unique<TlsStream>(ctx, dial(port))) {
    EXPECT_FALSE(tls->ClientHandshake("localhost"));
    writeAll(*tls, std::string("client_message id=") + kBox);
  }
  bool ReadUntil(std::string_view want, error_code& ec) { return readUntil(*tls, tls->Sock(), want, ec); }
  std::unique_ptr<TlsStream> tls;
};

class TunnelServer : public ::testing::Test {
 protected:
  void start(devcloud::tunnel::Options opts) {
    opts.certFile = testing_support::DevCertificates() + "/server.pem";
    opts.keyFile = testing_support::DevCertificates() + "/server.key";
    server_ = std::make_unique<devcloud::tunnel::Server>(opts);
    ASSERT_FALSE(server_->ListenTunnel("127.0.0.1", 0));
    ASSERT_FALSE(server_->ListenPublic("127.0.0.1", 0));
    server_->Start();
    clientCtx_ = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(
        SSL_CTX_load_verify_locations(clientCtx_, (testing_support::DevCertificates() + "/ca.pem").c_str(), nullptr),
        1);
  }
  void TearDown() override {
    if (server_) server_->Stop();
    SSL_CTX_free(clientCtx_);
  }
  std::unique_ptr<devcloud::tunnel::Server> server_;
  SSL_CTX* clientCtx_ = nullptr;
};

TEST_F(TunnelServer, PingsKeepAnsweringStreamsAndCloseSilentOnes) {
  // A stream is out of the idle set while it is pinged, and neither client
  // answers before both are seen idle: the first ping must not come before
  // both handshakes are done, and an answer must not miss its time, however
  // busy the machine.
  devcloud::tunnel::Options opts;
  opts.pingInterval = 2s;
  opts.pingReplyTimeout = 3s;
  start(opts);
  Client answering(clientCtx_, server_->TunnelPort()), silent(clientCtx_, server_->TunnelPort());
  ASSERT_TRUE(server_->WaitForIdleStreams(kBox, 2, 10s));

  error_code ec;
  for (int i = 0; i < 2; ++i) {  // a second ping: the stream was kept
    ASSERT_TRUE(answering.ReadUntil("server_message ping", ec)) << i << ": " << ec.message();
    writeAll(*answering.tls, "client_message ping ok");
  }
  ASSERT_TRUE(silent.ReadUntil("server_message ping", ec)) << ec.message();
  EXPECT_FALSE(silent.ReadUntil("anything", ec));
  EXPECT_NE(ec, boost::beast::error::timeout) << "the silent stream was not closed";
}

TEST_F(TunnelServer, StreamsGoToWaitersInTheOrderTheyCame) {
  devcloud::tunnel::Options opts;
  opts.pingInterval = {};
  start(opts);
  Client client(clientCtx_, server_->TunnelPort());
  ASSERT_TRUE(server_->WaitForIdleStreams(kBox, 1, 10s));

  // The one stream is busy; another request waits for it. The holder then
  // gives it back and at once asks again, as a busy client does: the waiter
  // must get it first.
  auto held = server_->Take(kBox, 5s);
  ASSERT_TRUE(held);
  std::mutex mu;
  std::vector<std::string> order;
  std::thread waiter([&] {
    auto lease = server_->Take(kBox, 5s);
    ASSERT_TRUE(lease);
    std::lock_guard lk(mu);
    order.push_back("waiter");
  });
  std::this_thread::sleep_for(200ms);  // the waiter is in line
  held->reset();
  auto again = server_->Take(kBox, 5s);
  EXPECT_TRUE(again);
  {
    std::lock_guard lk(mu);
    order.push_back("holder");
  }
  waiter.join();
  EXPECT_EQ(order, (std::vector<std::string>{"waiter", "holder"}));
}

TEST_F(TunnelServer, StopWakesEveryConnectionAtOnce) {
  start({});  // the default time limits are far longer than the bound below
  // A tunnel connection that never starts its handshake.
  Socket stuck = dial(server_->TunnelPort());
  Client client(clientCtx_, server_->TunnelPort());
  ASSERT_TRUE(server_->WaitForIdleStreams(kBox, 1, 10s));

  // A kept-alive public connection, idle after one exchange.
  Socket pub = dial(server_->PublicPort());
  writeAll(pub, std::string("GET /box/") + kBox + "/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  error_code ec;
  ASSERT_TRUE(client.ReadUntil("GET /x HTTP/1.1\r\n", ec)) << ec.message();
  writeAll(*client.tls, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_TRUE(readUntil(pub, pub, "\r\n\r\nok", ec)) << ec.message();

  auto start = Clock::now();
  server_->Stop();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_FALSE(readUntil(pub, pub, "anything", ec));
  EXPECT_EQ(ec, boost::asio::error::eof);
  EXPECT_FALSE(client.ReadUntil("anything", ec));
  EXPECT_NE(ec, boost::beast::error::timeout);
}

TEST_F(TunnelServer, PublicConnectionsBeyondTheCapAreRefusedUntilOneEnds) {
  devcloud::tunnel::Options opts;
  opts.maxPublicConnections = 1;
  start(opts);
  const std::string noBox = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";  // answered 404 by the server itself
  error_code ec;
  {
    Socket held = dial(server_->PublicPort());  // idle: holds the only place
    // Accepted before the next dial is answered.
    writeAll(held, "GET");
    Socket refused = dial(server_->PublicPort());
    writeAll(refused, noBox);
    EXPECT_TRUE(readUntil(refused, refused, "HTTP/1.1 503 ", ec)) << ec.message();
  }
  // The held connection is gone once the server sees it closed.
  for (int i = 0; i < 100; ++i) {
    Socket next = dial(server_->PublicPort());
    writeAll(next, noBox);
    if (readUntil(next, next, "HTTP/1.1 404 ", ec)) return;
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "no connection taken after the held one closed";
}

}  // namespace
