// A request to stop a long operation early, made from another thread: a
// caller that keeps polling for Ctrl-C while the work runs elsewhere sets
// it, and the work checks it between stages and between bands of rows. The
// work then leaves by raising Cancelled, which unwinds like any other
// failure: every buffer is released and every temporary file removed.
#pragma once

#include <atomic>
#include <stdexcept>

namespace edgeseg {

// What an operation raises once its token has been set.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("cancelled") {}
};

// Set once, never cleared; read from any thread.
class CancelToken {
 public:
  void Request() noexcept { requested_.store(true, std::memory_order_relaxed); }
  bool Requested() const noexcept { return requested_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> requested_{false};
};

// Raises Cancelled when token is set; a null token is never set.
inline void ThrowIfCancelled(const CancelToken* token) {
  if (token != nullptr && token->Requested()) throw Cancelled();
}

}  // namespace edgeseg
