// A request body on its way from the connection, which receives it on its
// I/O thread, to the handler, which reads it on a worker thread.
//
// The connection pushes what arrives; the handler reads it in order. At most
// kPipeBytes wait unread: past that the connection is told to stop reading,
// and is resumed once the handler has taken half of it. When the handler
// returns, the pipe drops what it holds and whatever still arrives, so the
// connection can read the rest of the body and reply. A connection that ends
// early fails the handler's next read.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "common/error.h"

namespace common::http {

class BodyPipe {
 public:
  // At most this much of a body waits for its handler.
  static constexpr size_t kPipeBytes = size_t(2) << 20;

  // size: the whole body's; resume: called (on the handler's thread) when a
  // connection that stopped reading may read again.
  BodyPipe(size_t size, std::function<void()> resume) : size_(size), resume_(std::move(resume)) {}

  size_t Size() const { return size_; }

  // The connection's side. Push adds bytes received (last: the body is
  // whole) and answers whether the connection may go on reading; when it may
  // not, resume is called later. Fail tells the reader the body will not
  // come whole. Drop ends the reader's side: what is held and what still
  // arrives is thrown away; it answers whether the connection was waiting
  // for room (and so must be started again).
  bool Push(std::string piece, bool last);
  void Fail();
  bool Drop();

  // The handler's side: the next bytes, at most n; 0 at the end of the body;
  // an error when the connection ended first. Waits for bytes to arrive.
  Result<size_t> Read(char* p, size_t n);

 private:
  enum class State {
    Receiving,  // bytes are on their way
    Full,       // bytes are on their way; the connection waits for room
    Ended,      // every byte has arrived
    Failed,     // the connection ended before the last byte
    Dropped,    // the handler is done; nothing more is kept
  };

  const size_t size_;
  const std::function<void()> resume_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Receiving;
  std::deque<std::string> pieces_;
  size_t front_ = 0;   // bytes of pieces_.front() already read
  size_t queued_ = 0;  // bytes received and not read
};

}  // namespace common::http
