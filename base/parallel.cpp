#include "base/parallel.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/large_block.h"

namespace edgeseg {

int32_t ThreadsFromSetting(const char* setting, int32_t availableCpus) {
  const int32_t fallback = std::clamp(availableCpus, int32_t{1}, kMostThreads);
  if (setting == nullptr || *setting == '\0') return fallback;
  int64_t value = 0;
  for (const char* p = setting; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return fallback;
    value = std::min<int64_t>(value * 10 + (*p - '0'), kMostThreads);
  }
  return value > 0 ? static_cast<int32_t>(value) : fallback;
}

int32_t AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

int32_t DefaultThreads() { return ThreadsFromSetting(std::getenv("EDGESEG_THREADS"), AvailableCpus()); }

int32_t PartCount(int64_t count, int32_t threads, int64_t grain) {
  if (count <= 0) return 0;
  const int64_t most = std::max<int64_t>(1, count / std::max<int64_t>(grain, 1));
  return static_cast<int32_t>(std::clamp<int64_t>(threads, 1, most));
}

namespace {

// Starts a thread with SIGINT, SIGTERM and SIGHUP blocked (a new thread
// inherits its creator's mask). The program's handler for them removes the
// temporary output files; it runs on the caller's thread only, never on a
// worker that may be in the middle of a file operation.
template <typename... Args>
std::thread StartWorker(Args&&... args) {
  sigset_t block;
  sigemptyset(&block);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, s);
  sigset_t saved;
  ::pthread_sigmask(SIG_BLOCK, &block, &saved);
  try {
    std::thread thread(std::forward<Args>(args)...);
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return thread;
  } catch (...) {
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    throw;
  }
}

// Runs run(k) for k in [0, count) with k = 0 on the caller's thread and every
// other k on a new thread; all are joined before the first failure (lowest k)
// is rethrown. When no further thread can be started (a process limit), the
// remaining ks run on the caller's thread after its own: the results do not
// depend on where a k runs.
template <typename Run>
void OnThreads(int32_t count, const Run& run) {
  std::vector<std::exception_ptr> failures(static_cast<size_t>(count));
  auto guarded = [&](int32_t k) {
    try {
      run(k);
    } catch (...) {
      failures[static_cast<size_t>(k)] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  int32_t started = 1;
  try {
    threads.reserve(static_cast<size_t>(count));
    for (; started < count; ++started) threads.push_back(StartWorker(guarded, started));
  } catch (...) {
  }
  guarded(0);
  for (int32_t k = started; k < count; ++k) guarded(k);
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace

namespace {

// Runs run(k, worker) for every k in [0, count) on `workers` threads (worker
// 0 the caller's), each taking the next k not yet started as it comes free.
// After a failure no further k is started; once every thread has finished,
// the lowest failed k's failure is rethrown.
template <typename Run>
void TakeInTurn(int32_t workers, int32_t count, const Run& run) {
  std::atomic<int32_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::exception_ptr> failures(static_cast<size_t>(count));
  OnThreads(workers, [&](int32_t worker) {
    for (int32_t k = next.fetch_add(1); k < count && !failed.load(); k = next.fetch_add(1)) {
      try {
        run(k, worker);
      } catch (...) {
        failures[static_cast<size_t>(k)] = std::current_exception();
        failed.store(true);
      }
    }
  });
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// The parts count takes on threads, or 0 when it takes one part at most:
// that part, if any, has then run as body(0, count, 0) on the calling
// thread, without a thread started for it.
int32_t PartsForThreads(int64_t count, int32_t threads, int64_t grain,
                        const std::function<void(int64_t begin, int64_t end, int32_t part)>& body) {
  const int32_t parts = PartCount(count, threads, grain);
  if (parts == 1) body(0, count, 0);
  return parts > 1 ? parts : 0;
}

}  // namespace

void ParallelFor(int64_t count, int32_t threads, int64_t grain,
                 const std::function<void(int64_t begin, int64_t end, int32_t part)>& body) {
  const int32_t parts = PartsForThreads(count, threads, grain, body);
  if (parts == 0) return;
  OnThreads(parts, [&](int32_t k) { body(PartBegin(count, parts, k), PartBegin(count, parts, k + 1), k); });
}

void ParallelChunks(int64_t count, int32_t threads, int64_t grain,
                    const std::function<void(int64_t begin, int64_t end, int32_t worker)>& body) {
  const int32_t workers = PartsForThreads(count, threads, grain, body);
  if (workers == 0) return;
  const auto chunks =
      static_cast<int32_t>(std::clamp<int64_t>(count / std::max<int64_t>(grain, 1), workers, int64_t{8} * workers));
  TakeInTurn(workers, chunks, [&](int32_t k, int32_t worker) {
    body(PartBegin(count, chunks, k), PartBegin(count, chunks, k + 1), worker);
  });
}

void RunTasks(int32_t threads, const std::function<void()>* tasks, int32_t count) {
  if (count <= 0) return;
  const int32_t workers = std::clamp(threads, 1, count);
  if (workers == 1) {
    for (int32_t k = 0; k < count; ++k) tasks[k]();
    return;
  }
  TakeInTurn(workers, count, [&](int32_t k, int32_t) { tasks[k](); });
}

void ProduceInOrder(int64_t blocks, int32_t threads, std::size_t bufferBytes,
                    const std::function<std::size_t(int64_t block, char* buffer)>& produce,
                    const std::function<void(const char* data, std::size_t length)>& consume) {
  ProduceInOrder(blocks, threads, bufferBytes, produce, consume, {});
}

void ProduceInOrder(int64_t blocks, int32_t threads, std::size_t bufferBytes,
                    const std::function<std::size_t(int64_t block, char* buffer)>& produce,
                    const std::function<void(const char* data, std::size_t length)>& consume,
                    const std::function<void(int64_t block, char* buffer)>& finish) {
  if (blocks <= 0) return;
  const int32_t producers = static_cast<int32_t>(std::clamp<int64_t>(threads, 1, blocks));
  // One buffer for each producer and two to spare, so that a finished block
  // waiting for its turn holds up no producer; the caller alone reuses one.
  const int64_t slots = std::min<int64_t>(producers == 1 ? 1 : producers + 2, blocks);
  LargeArray<char> buffers(static_cast<std::size_t>(slots) * bufferBytes);
  std::vector<std::size_t> lengths(static_cast<std::size_t>(slots), 0);
  std::vector<int64_t> holds(static_cast<std::size_t>(slots), -1);  // the block a slot holds, once made
  // The consumed block a slot holds until finish has been called for it.
  std::vector<int64_t> unfinished(static_cast<std::size_t>(slots), -1);
  // Producers and the consumer wait on conditions of their own, and a side
  // signals only when the other side is waiting for what it has just done,
  // after letting the lock go: each hand-over between threads costs a wake-up
  // only when one is needed, and the woken thread does not run into the lock.
  // A producer waits on its slot's own condition, so a consumed block wakes
  // only the producer of the block that takes its slot: with one condition
  // for all, every consumed block woke every waiting producer, and with many
  // threads nearly all of them went straight back to sleep.
  std::mutex mutex;
  std::condition_variable blockReady;                                               // the consumer's
  std::vector<std::condition_variable> slotFreed(static_cast<std::size_t>(slots));  // the producers'
  std::vector<int32_t> slotWaiters(static_cast<std::size_t>(slots), 0);
  int64_t nextToMake = 0;
  int64_t consumed = 0;  // blocks handed to consume
  bool stopped = false;
  bool consumerWaits = false;
  auto slotOf = [&](int64_t block) { return static_cast<std::size_t>(block % slots); };
  auto bufferOf = [&](int64_t block) { return buffers.data() + slotOf(block) * bufferBytes; };
  auto stop = [&] {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      stopped = true;
    }
    blockReady.notify_all();
    for (std::condition_variable& freed : slotFreed) freed.notify_all();
  };
  // Makes `block` in its slot, once the slot's earlier block has been
  // consumed, finishing that one first. Called and returns under the lock.
  auto make = [&](std::unique_lock<std::mutex>& lock, int64_t block) {
    const int64_t earlier = unfinished[slotOf(block)];
    unfinished[slotOf(block)] = -1;
    lock.unlock();
    if (earlier >= 0) finish(earlier, bufferOf(earlier));
    const std::size_t length = produce(block, bufferOf(block));
    lock.lock();
    lengths[slotOf(block)] = length;
    holds[slotOf(block)] = block;
  };

  // Each producer claims the next block, waits until the slot's previous
  // block has been consumed, and fills it. Claims are in block order, so the
  // block the consumer waits for is always claimed by a producer whose slot
  // is free.
  std::exception_ptr produceFailure;
  auto producer = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopped && nextToMake < blocks) {
      const int64_t block = nextToMake++;
      while (!stopped && consumed <= block - slots) {
        ++slotWaiters[slotOf(block)];
        slotFreed[slotOf(block)].wait(lock);
        --slotWaiters[slotOf(block)];
      }
      if (stopped) break;
      try {
        make(lock, block);
      } catch (...) {
        if (!lock.owns_lock()) lock.lock();
        if (!produceFailure) produceFailure = std::current_exception();
        lock.unlock();
        stop();
        return;
      }
      if (consumerWaits && block == consumed) {
        lock.unlock();
        blockReady.notify_one();
        lock.lock();
      }
    }
  };

  // The caller is one of the producers: it consumes the blocks in order and,
  // while the next one is not ready, makes the next unclaimed block itself
  // when that block's slot is free, rather than sleep. A hand-over then costs
  // a wake-up only when the caller has nothing left to make, and `threads`
  // threads in all are busy, not one more.
  std::vector<std::thread> workers;
  std::exception_ptr failure;
  try {
    try {
      workers.reserve(static_cast<std::size_t>(producers - 1));
      for (int32_t k = 1; k < producers; ++k) workers.push_back(StartWorker(producer));
    } catch (...) {
      // No further thread could be started; the caller makes what is left.
    }
    for (int64_t block = 0; block < blocks; ++block) {
      std::unique_lock<std::mutex> lock(mutex);
      while (!stopped && holds[slotOf(block)] != block) {
        if (nextToMake < blocks && nextToMake - consumed < slots) {
          make(lock, nextToMake++);
          continue;
        }
        consumerWaits = true;
        blockReady.wait(lock);
        consumerWaits = false;
      }
      if (stopped) break;
      lock.unlock();
      consume(bufferOf(block), lengths[slotOf(block)]);
      lock.lock();
      consumed = block + 1;
      if (finish) unfinished[slotOf(block)] = block;
      const bool wake = slotWaiters[slotOf(block)] > 0;
      lock.unlock();
      if (wake) slotFreed[slotOf(block)].notify_all();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  stop();
  for (std::thread& t : workers) t.join();
  if (failure) std::rethrow_exception(failure);
  if (produceFailure) std::rethrow_exception(produceFailure);
  // The last blocks, whose slots no later block took.
  for (int64_t block = std::max<int64_t>(0, blocks - slots); block < blocks; ++block) {
    if (unfinished[slotOf(block)] == block) finish(block, bufferOf(block));
  }
}

SideTask::SideTask(bool concurrent, std::function<void()> task) : task_(std::move(task)) {
  if (!concurrent) return;
  try {
    thread_ = StartWorker([this] {
      try {
        task_();
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the task runs inside Wait() instead.
  }
}

SideTask::~SideTask() {
  if (thread_.joinable()) thread_.join();
}

void SideTask::Wait() {
  if (done_) return;
  done_ = true;
  if (thread_.joinable()) {
    thread_.join();
  } else {
    task_();
  }
  if (failure_) std::rethrow_exception(failure_);
}

}  // namespace edgeseg
