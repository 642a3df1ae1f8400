// A request to stop a long operation early, made from another thread: a
// caller that keeps polling for Ctrl-C while the work runs elsewhere sets
// it, and the work checks it between stages and between bands of rows. The
// work then leaves by raising Cancelled, which unwinds like any other
// failure: every buffer is released and every temporary file removed.
//
// An operation that ends by committing its result (putting files in place)
// claims the token first (BeginCommit): a request and the claim exclude each
// other, so the requester learns from Request() whether it stopped the
// operation or came after the commit began, when the result goes in place.
#pragma once

#include <atomic>
#include <stdexcept>

namespace edgeseg {

// What an operation raises once its token has been set.
class Cancelled : public std::runtime_error {
 public:
  Cancelled() : std::runtime_error("cancelled") {}
};

// Read from any thread; a request is made once and never withdrawn.
class CancelToken {
 public:
  // Asks the operation to stop. True when it will (its commit had not begun,
  // and now cannot), false when the request came after BeginCommit: the
  // commit goes on, and what becomes of it is the operation's result.
  bool Request() noexcept {
    int expected = kRunning;
    return state_.compare_exchange_strong(expected, kRequested, std::memory_order_acq_rel) || expected == kRequested;
  }
  // A request came before any commit.
  bool Requested() const noexcept { return state_.load(std::memory_order_acquire) == kRequested; }
  // For the operation, right before it commits: raises Cancelled when a
  // request came first; from here on requests come too late. The token's
  // one change made by the operation, hence const.
  void BeginCommit() const {
    int expected = kRunning;
    if (!state_.compare_exchange_strong(expected, kCommitting, std::memory_order_acq_rel) && expected == kRequested) {
      throw Cancelled();
    }
  }

 private:
  static constexpr int kRunning = 0;
  static constexpr int kRequested = 1;
  static constexpr int kCommitting = 2;
  mutable std::atomic<int> state_{kRunning};
};

// Raises Cancelled when token is set; a null token is never set.
inline void ThrowIfCancelled(const CancelToken* token) {
  if (token != nullptr && token->Requested()) throw Cancelled();
}

// CancelToken::BeginCommit on token, when there is one.
inline void BeginCommit(const CancelToken* token) {
  if (token != nullptr) token->BeginCommit();
}

}  // namespace edgeseg
