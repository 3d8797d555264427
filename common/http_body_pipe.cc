/*
 * Passes body bytes between two threads under one mutex. Push appends pieces and Read copies them
 * out from the front, sleeping on cv_ until bytes or an ending come; state_ records who waits and
 * how the body ended. Bytes queued before a failure are still read before the error shows.
 */
#include "common/http_body_pipe.h"

#include <algorithm>
#include <cstring>

namespace common::http {

bool BodyPipe::Push(std::string piece, bool last) {
  bool more;
  {
    std::lock_guard lk(mu_);
    if (state_ == State::Dropped) return true;
    queued_ += piece.size();
    if (!piece.empty()) pieces_.push_back(std::move(piece));
    // Ended wins over Full, so a last piece that overfills the pipe never leads to a resume call.
    if (last)
      state_ = State::Ended;
    else if (queued_ >= kPipeBytes)
      state_ = State::Full;
    more = state_ == State::Receiving;
  }
  cv_.notify_all();
  return more;
}

void BodyPipe::Fail() {
  {
    std::lock_guard lk(mu_);
    if (state_ == State::Ended || state_ == State::Dropped) return;
    state_ = State::Failed;
  }
  cv_.notify_all();
}

bool BodyPipe::Drop() {
  std::lock_guard lk(mu_);
  bool wasFull = state_ == State::Full;
  state_ = State::Dropped;
  pieces_.clear();
  queued_ = 0;
  return wasFull;
}

Result<size_t> BodyPipe::Read(char* p, size_t n) {
  size_t k = 0;
  bool resume = false;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return queued_ > 0 || state_ == State::Ended || state_ == State::Failed; });
    if (queued_ == 0) {
      if (state_ == State::Ended) return size_t(0);
      return common::Fail(Error::New("connection closed before the whole request body arrived"));
    }
    while (k < n && !pieces_.empty()) {
      const std::string& piece = pieces_.front();
      size_t m = std::min(n - k, piece.size() - front_);
      std::memcpy(p + k, piece.data() + front_, m);
      k += m;
      front_ += m;
      queued_ -= m;
      if (front_ == piece.size()) {
        pieces_.pop_front();
        front_ = 0;
      }
    }
    if (state_ == State::Full && queued_ <= kPipeBytes / 2) {
      state_ = State::Receiving;
      resume = true;
    }
  }
  // Called after the lock is released, so the callback may use the pipe without deadlock.
  if (resume) resume_();
  return k;
}

}  // namespace common::http
