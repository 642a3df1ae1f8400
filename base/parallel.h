// Running one operation on several threads. Every call here starts its own
// threads and joins all of them before it returns or rethrows, so no thread
// outlives the call and nothing is kept between calls. When the system
// refuses a further thread, its work runs on the caller's thread instead. A
// failure raised in any thread is carried back to the caller: the whole call
// waits for the others to finish, then rethrows the failure of the
// lowest-numbered part (or task), so the failure seen does not depend on
// timing.
//
// Plain std::thread, started per call (tens of microseconds against stages
// of milliseconds): the thread pools of oneTBB and GNU OpenMP synchronise
// inside uninstrumented shared objects, so ThreadSanitizer reports races in
// correct code that uses them; std::thread and its join are fully visible
// to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>

namespace edgeseg {

// The most threads the default or the setting gives: each thread's buffers
// (a read chunk, a block of text) are counted in the program's memory budget.
inline constexpr int32_t kMostThreads = 64;

// How many threads an operation uses when the caller does not say: the
// positive integer in `setting` (the EDGESEG_THREADS text; null, empty, zero,
// negative, or anything but decimal digits is ignored) or else
// `availableCpus`, at least 1 and at most kMostThreads.
int32_t ThreadsFromSetting(const char* setting, int32_t availableCpus);

// The CPUs this process may run on (its affinity mask), at least 1.
int32_t AvailableCpus();

// ThreadsFromSetting(getenv("EDGESEG_THREADS"), AvailableCpus()).
int32_t DefaultThreads();

// Part k of [0, count) split into `parts` contiguous ranges of nearly equal
// length: [PartBegin(count, parts, k), PartBegin(count, parts, k + 1)).
inline int64_t PartBegin(int64_t count, int32_t parts, int32_t k) {
  // count * k / parts without overflow: the remainder's product is small.
  return count / parts * k + count % parts * k / parts;
}

// How many parts ParallelFor makes of count items for `threads` threads
// with at least `grain` items each (1 when count is below 2 * grain).
int32_t PartCount(int64_t count, int32_t threads, int64_t grain);

// Calls body(begin, end, part) for the PartCount(count, threads, grain)
// ranges of [0, count), each on its own thread (part 0 on the caller's).
// Returns once every call has returned.
void ParallelFor(int64_t count, int32_t threads, int64_t grain,
                 const std::function<void(int64_t begin, int64_t end, int32_t part)>& body);

// ParallelFor for work whose result does not depend on how its items are
// cut: the count items are cut into chunks of at least grain items (about
// eight for each of the PartCount(count, threads, grain) workers), which the
// workers take in turn as they come free, the caller's from the start. A
// thread that starts late (a new thread may wait a millisecond for its CPU)
// or runs slower takes fewer chunks instead of holding up the others.
// body(begin, end, worker) gets the index of the worker running it, below
// that count, for scratch or partial results of its own. After a failure no
// further chunk is started; the lowest failed chunk's failure is rethrown.
void ParallelChunks(int64_t count, int32_t threads, int64_t grain,
                    const std::function<void(int64_t begin, int64_t end, int32_t worker)>& body);

// Runs every task, at most `threads` at a time, each started in list order.
// After a failure no further task is started; the running ones finish.
void RunTasks(int32_t threads, const std::function<void()>* tasks, int32_t count);

// Output made in pieces on several threads and consumed in order on the
// caller's: produce(block, buffer) writes block `block` (of `blocks`) into a
// buffer of bufferBytes and returns its length; consume(data, length) is
// called for blocks 0, 1, ... in turn. `threads` threads produce, the
// caller's among them (between its calls of consume); at most threads + 2
// buffers exist (one for one thread), allocated before the first call. A
// failure of either stops the production; every thread is joined before it
// is rethrown.
void ProduceInOrder(int64_t blocks, int32_t threads, std::size_t bufferBytes,
                    const std::function<std::size_t(int64_t block, char* buffer)>& produce,
                    const std::function<void(const char* data, std::size_t length)>& consume);

// ProduceInOrder with a last step for each block that may run out of order
// and on any thread: finish(block, buffer) is called once for every block
// consumed, after consume has returned for it and before its buffer is
// reused (by the producer of the block that takes the buffer next, or by
// the caller at the end), so that the work of handing a block on that need
// not be serial (copying it to where consume has placed it) is shared. After
// a failure the blocks not yet finished are dropped.
void ProduceInOrder(int64_t blocks, int32_t threads, std::size_t bufferBytes,
                    const std::function<std::size_t(int64_t block, char* buffer)>& produce,
                    const std::function<void(const char* data, std::size_t length)>& consume,
                    const std::function<void(int64_t block, char* buffer)>& finish);

// One task beside the caller's own work: started at construction on a thread
// of its own when `concurrent`, otherwise run inside Wait(). Wait() returns
// once it has finished and rethrows its failure. The destructor waits too
// (and drops the failure: it runs only when Wait() was skipped by another
// failure).
class SideTask {
 public:
  SideTask(bool concurrent, std::function<void()> task);
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;
  ~SideTask();
  void Wait();

 private:
  std::function<void()> task_;
  std::thread thread_;
  std::exception_ptr failure_;
  bool done_ = false;
};

}  // namespace edgeseg
