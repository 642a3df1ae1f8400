// How far an image being decoded on one thread is final, for work on other
// threads that reads its rows as they come: the reader publishes that rows
// [0, n) hold their final samples (n only grows), and a reader of row y
// waits until n > y. A reader that fails abandons the image, and every
// waiter then raises RowsAbandoned (whatever rows it waits for) instead of
// waiting for rows that will never come; one that must write rows it
// published again (it found the data damaged after them and decodes them
// another way) retracts them, which waits until no Reading holds any.
// Publishing happens after the rows are written (release) and a waiter's
// return before it reads them (acquire), so the rows need no other
// synchronisation.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace edgeseg {

// What a waiter raises once the image's reader has given up on it.
class RowsAbandoned : public std::runtime_error {
 public:
  RowsAbandoned() : std::runtime_error("the image's rows were abandoned") {}
};

class RowsReady {
 public:
  // Rows [0, rows) are final. A count not above the last one is ignored.
  void Publish(int64_t rows) noexcept {
    int64_t seen = state_.load(std::memory_order_relaxed);
    while (rows > (seen & kRows) &&
           !state_.compare_exchange_weak(seen, (seen & kAbandoned) | rows, std::memory_order_release,
                                         std::memory_order_relaxed)) {
    }
    state_.notify_all();
  }

  // No more rows will come: every wait from here on raises, for rows
  // published before too (the work that waits is given up with the image).
  void Abandon() noexcept {
    // The flag changes the value a waiter sleeps on, which wakes it.
    state_.fetch_or(kAbandoned, std::memory_order_seq_cst);
    state_.notify_all();
  }

  // Abandons, then returns once no Reading holds any row: the rows may then
  // be written again. Readings made from here on raise.
  void Retract() noexcept {
    Abandon();
    for (int32_t n = readers_.load(std::memory_order_seq_cst); n != 0; n = readers_.load(std::memory_order_seq_cst)) {
      readers_.wait(n, std::memory_order_seq_cst);
    }
  }

  // Returns once rows [0, rows) are final; raises RowsAbandoned once the
  // reader gave up.
  void WaitFor(int64_t rows) const {
    for (int64_t seen = state_.load(std::memory_order_acquire);; seen = state_.load(std::memory_order_acquire)) {
      if ((seen & kAbandoned) != 0) throw RowsAbandoned();
      if ((seen & kRows) >= rows) return;
      state_.wait(seen, std::memory_order_acquire);
    }
  }

  // Rows [0, rows) read while it lives, held against a Retract: made once
  // they are final; raises RowsAbandoned once the reader gave up.
  class Reading {
   public:
    Reading(const RowsReady& ready, int64_t rows) : ready_(ready) {
      for (;;) {
        // Counted before the state is read, and a Retract flags before it
        // counts (both sequentially consistent): either this sees the flag
        // or the Retract sees this reading and waits for it.
        ready_.readers_.fetch_add(1, std::memory_order_seq_cst);
        const int64_t seen = ready_.state_.load(std::memory_order_seq_cst);
        if ((seen & kRows) >= rows && (seen & kAbandoned) == 0) return;
        Leave();
        if ((seen & kAbandoned) != 0) throw RowsAbandoned();
        ready_.state_.wait(seen, std::memory_order_acquire);
      }
    }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    ~Reading() { Leave(); }

   private:
    void Leave() const noexcept {
      if (ready_.readers_.fetch_sub(1, std::memory_order_seq_cst) == 1) ready_.readers_.notify_all();
    }
    const RowsReady& ready_;
  };

 private:
  // The count of final rows, with the abandonment as a bit above any count.
  static constexpr int64_t kAbandoned = int64_t{1} << 62;
  static constexpr int64_t kRows = kAbandoned - 1;
  std::atomic<int64_t> state_{0};
  mutable std::atomic<int32_t> readers_{0};  // Readings alive
};

// Abandons rows on the way out of a scope, however it is left: the side
// that fails must not leave the other waiting for rows that will not come.
class AbandonOnExit {
 public:
  explicit AbandonOnExit(RowsReady& rows) : rows_(rows) {}
  AbandonOnExit(const AbandonOnExit&) = delete;
  AbandonOnExit& operator=(const AbandonOnExit&) = delete;
  ~AbandonOnExit() { rows_.Abandon(); }

 private:
  RowsReady& rows_;
};

}  // namespace edgeseg
