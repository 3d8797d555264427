/*
 * Opens, fills and drains blocking TCP sockets on the loopback address. Listen hands back the port
 * that Connect then takes, and Accept picks up the other end; a descriptor belongs to the caller
 * until it goes to Close. A failure in Listen or Connect aborts the process, while the later calls
 * report trouble through what they return.
 */
#include "fuzz/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

int Listen(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  // Port 0 lets the system pick a free port, which getsockname below reads back.
  auto a = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) die("listen");
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) die("getsockname");
  *port = ntohs(a.sin_port);
  return fd;
}

int Accept(int listener, int timeoutMs) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return -1;
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  auto a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // A signal (libFuzzer's timers) may interrupt the call; the connection
    // then goes on by itself and is waited for.
    if (errno != EINTR) die("connect");
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    // POLLOUT says only that the attempt has ended; SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) die("connect");
  }
  return fd;
}

void SetTimeouts(int fd, int timeoutMs) {
  // 1500 ms becomes 1 s and 500000 µs; 0 ms sets no limit at all.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error instead of a SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

std::string ReadUntil(int fd, std::string_view stop, size_t max) {
  std::string got;
  char buf[16384];
  // The size is checked between reads, so the result can exceed max by up to 16383 bytes.
  while (got.size() < max) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, size_t(n));
    // Searches all of got, so a stop split over two reads is found; what arrived after it stays in
    // the result.
    if (!stop.empty() && got.find(stop) != std::string::npos) break;
  }
  return got;
}

void Close(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace fuzz
