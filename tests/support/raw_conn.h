// A plain TCP connection to a server on loopback, for tests that must send
// exactly the bytes they choose (partial heads, stalled bodies, oversized
// fields) and see exactly what comes back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

class RawConn {
 public:
  // Connects from the loopback address `from` (127.0.0.1 when empty);
  // throws when the connection is refused.
  explicit RawConn(uint16_t port, const std::string& from = "");
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // False once the server no longer takes bytes.
  bool Send(std::string_view data);
  // What the server has sent or sends next (blocks until some bytes or the
  // end); "" at the end.
  std::string ReadSome();
  // Everything until the server closes the connection; adds a test failure
  // and returns what came when that takes more than 10 s.
  std::string ReadToEnd();
  // True once the server has closed its side (no reply bytes expected).
  bool ClosedByServer();

 private:
  int fd_ = -1;
};

}  // namespace testing_support
