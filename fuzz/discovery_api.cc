// The discovery API's responses as burrowd reads them: a stand-in server on
// loopback answers each call with the input, byte for byte, then closes. The
// first byte picks the call.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "burrowd/app/internal/discovery/client_api.h"
#include "fuzz/loopback.h"

namespace {

struct Stand {
  int listener = -1;
  uint16_t port = 0;
  std::unique_ptr<burrowd::discovery::ClientAPI> api;

  Stand() {
    listener = fuzz::Listen(&port);
    auto http = std::make_shared<const burrowd::discovery::RetryClient>(std::chrono::seconds(2), 0);
    api = std::make_unique<burrowd::discovery::ClientAPI>("http://127.0.0.1:" + std::to_string(port), http);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Once<Stand>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Stand* stand = &fuzz::Once<Stand>();
  if (size == 0) return 0;
  const uint8_t call = data[0];
  std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);

  std::thread server([&] {
    int fd = fuzz::Accept(stand->listener, 3000);
    if (fd < 0) return;
    fuzz::SetTimeouts(fd, 2000);
    std::string req = fuzz::ReadUntil(fd, "\r\n\r\n");
    // A request body is at most a short JSON object; it fits one read.
    fuzz::WriteAll(fd, reply);
    fuzz::Close(fd);
  });

  common::Context stop;
  burrowd::models::BurrowdIdentity id{"c0ffee00-0000-4000-8000-000000000001", 7};
  auto& api = *stand->api;
  switch (call % 5) {
    case 0: static_cast<void>(api.Register(stop, id.ClientID)); break;
    case 1: static_cast<void>(api.CreateConnection(stop, id)); break;
    case 2: static_cast<void>(api.CreateConnectionSkipServer(stop, id, "127.0.0.1:1")); break;
    case 3: static_cast<void>(api.ConnectionRequestExists(stop, id)); break;
    default: static_cast<void>(api.Heartbeat(stop, id)); break;
  }
  server.join();
  return 0;
}
