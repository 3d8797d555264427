/*
 * Wraps one blocking socket, connected in the constructor and closed in the destructor. Sending
 * loops until the kernel has taken all bytes; reading treats an empty result as the end, which is
 * how ReadToEnd knows when to stop.
 */
#include "tests/support/raw_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace testing_support {

RawConn::RawConn(uint16_t port, const std::string& from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && !from.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    // The source port stays 0, so the kernel picks one and only the address is fixed.
    if (::inet_pton(AF_INET, from.c_str(), &src.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0)
      throw std::runtime_error("cannot connect from " + from);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::Send(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would kill the test program.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

std::string RawConn::ReadSome() {
  char buf[65536];
  ssize_t n;
  do n = ::recv(fd_, buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

std::string RawConn::ReadToEnd() {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // The short poll lets the deadline be checked again while the server is silent. A close also
    // wakes it, and ReadSome then returns "".
    if (::poll(&p, 1, 100) <= 0) continue;
    std::string got = ReadSome();
    if (got.empty()) return out;
    out += got;
  }
  ADD_FAILURE() << "the server kept the connection open";
  return out;
}

bool RawConn::ClosedByServer() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  // MSG_PEEK leaves a waiting byte for the next read; such a byte makes the answer false.
  return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
}

}  // namespace testing_support
