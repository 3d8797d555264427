// Plain sockets on 127.0.0.1 for the fuzz targets that drive a parser
// through its real connection: a listener, and blocking reads and writes
// with a time limit so that a stuck peer ends the input instead of the run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

// Listens on 127.0.0.1 on a port of the system's choosing; aborts on failure.
int Listen(uint16_t* port);
// One connection from the listener, or -1 after timeoutMs.
int Accept(int listener, int timeoutMs);
// A connection to 127.0.0.1:port; aborts on failure.
int Connect(uint16_t port);
// Send and receive limits of a socket.
void SetTimeouts(int fd, int timeoutMs);
// Writes all of data; false when the peer is gone or the limit passed.
bool WriteAll(int fd, std::string_view data);
// Reads until the text contains stop (or until end of stream when stop is
// empty), the peer closes, the limit passes or max bytes arrived.
std::string ReadUntil(int fd, std::string_view stop, size_t max = size_t(1) << 20);
void Close(int fd);

// The one T of the process, made on first use and never destroyed. A target
// whose stand-in peers take time to start makes them in
// LLVMFuzzerInitialize, so that the set-up does not count against an input's
// time limit.
template <class T>
T& Once() {
  static T* one = new T();
  return *one;
}

}  // namespace fuzz
