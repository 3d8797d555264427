// A tunnel stream as burrowd reads it: server commands and HTTP requests that
// it forwards to the local server. A stand-in tunnel server on loopback (TLS,
// with the development certificates) sends the input after the client's hello,
// in pieces split at "\n#next\n", waiting for the client's answer between
// pieces as the real server does. A stand-in local server answers every
// request it gets with a short reply and closes.
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "burrowd/app/internal/client/local_transport.h"
#include "burrowd/app/internal/client/stream.h"
#include "burrowd/app/internal/connection/connection.h"
#include "common/net.h"
#include "fuzz/loopback.h"

namespace {

constexpr std::string_view kSplit = "\n#next\n";

struct Stand {
  std::string certs;
  SSL_CTX* serverTLS = nullptr;
  std::unique_ptr<boost::asio::ssl::context> clientTLS;
  int tunnelListener = -1, localListener = -1;
  uint16_t tunnelPort = 0, localPort = 0;
  std::shared_ptr<burrowd::client::LocalTransport> transport;

  Stand() {
    certs = (std::filesystem::temp_directory_path() / ("fuzz-dev-ca-" + std::to_string(::getpid()))).string();
    std::string cmd = std::string(FUZZ_SOURCE_DIR) + "/devcloud/tunnel/gen-dev-ca.sh " + certs + " > /dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
    serverTLS = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(serverTLS, (certs + "/server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(serverTLS, (certs + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1)
      std::abort();
    clientTLS = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    clientTLS->load_verify_file(certs + "/ca.pem");
    clientTLS->set_verify_mode(boost::asio::ssl::verify_peer);
    std::filesystem::remove_all(certs);

    tunnelListener = fuzz::Listen(&tunnelPort);
    localListener = fuzz::Listen(&localPort);
    std::thread([this] { serveLocal(); }).detach();
    burrowd::client::LocalTransport::Options opts;
    opts.connectTimeout = std::chrono::seconds(1);
    opts.responseHeaderTimeout = std::chrono::seconds(1);
    transport = std::make_shared<burrowd::client::LocalTransport>("127.0.0.1", std::to_string(localPort), opts);
  }

  void serveLocal() const {
    for (;;) {
      int fd = fuzz::Accept(localListener, -1);
      if (fd < 0) continue;
      fuzz::SetTimeouts(fd, 300);
      fuzz::ReadUntil(fd, "\r\n\r\n", 1 << 16);
      fuzz::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
      fuzz::ReadUntil(fd, "");
      fuzz::Close(fd);
    }
  }

  // The tunnel server's side of one stream.
  void serveTunnel(std::string_view input) const {
    int fd = fuzz::Accept(tunnelListener, 3000);
    if (fd < 0) return;
    common::net::TlsStream tls(serverTLS, common::net::Socket(fd));
    tls.Sock().SetReadDeadline(common::Clock::now() + std::chrono::milliseconds(1500));
    tls.Sock().SetWriteDeadline(common::Clock::now() + std::chrono::seconds(3));
    if (tls.ServerHandshake()) return;
    char buf[4096];
    boost::system::error_code ec;
    tls.Read(buf, sizeof buf, ec);  // the hello
    while (!ec) {
      size_t cut = input.find(kSplit);
      std::string_view piece = input.substr(0, cut);
      if (!piece.empty()) tls.Write(piece.data(), piece.size(), ec);
      if (cut == std::string_view::npos || ec) break;
      input.remove_prefix(cut + kSplit.size());
      tls.Read(buf, sizeof buf, ec);  // the answer to the piece (none: the stream ended)
    }
    // Nothing more to send: the client reads the end of the stream and
    // whatever it still writes is taken in.
    ::shutdown(tls.Sock().Fd(), SHUT_WR);
    while (!ec) tls.Read(buf, sizeof buf, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Once<Stand>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Stand* stand = &fuzz::Once<Stand>();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::thread server([&] { stand->serveTunnel(input); });

  common::Context stop;
  auto conn = burrowd::connection::Conn::Dial(stop, *stand->clientTLS, "127.0.0.1:" + std::to_string(stand->tunnelPort),
                                              "localhost");
  if (!conn) std::abort();
  std::string port = std::to_string(stand->localPort);
  burrowd::client::LocalAddr local{"http", "127.0.0.1", port, "127.0.0.1:" + port};
  burrowd::connection::Timeouts timeouts{std::chrono::seconds(1), std::chrono::seconds(1)};
  burrowd::client::stream s(std::move(*conn), local, stand->transport, common::Logger(), timeouts, timeouts);
  static_cast<void>(s.run(stop, "fuzz-client"));
  server.join();
  return 0;
}
