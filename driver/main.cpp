#include <malloc.h>
#include <pthread.h>

#include <csignal>
#include <cstddef>

#include "base/file_io.h"
#include "driver/run.h"

int main(int argc, char** argv) {
  // An output that is a closed pipe, or a file past the size limit (ulimit
  // -f), must end as a failed write ("Execution error"), not kill the
  // process silently.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  // Interrupted or terminated, the run removes its temporary output files
  // before it ends by the signal.
  edgeseg::RemoveTemporaryFilesOnSignals();
  // Blocks below 1 MiB (the buffers of a stage's threads, a few hundred KiB
  // each) come from the C heap and stay there once freed, so that the next
  // stage reuses them: glibc would otherwise map the larger ones afresh each
  // time, and touching fresh pages costs more than the work done on them.
  // Blocks of 1 MiB and more are mapped by the program itself
  // (base/large_block.h).
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  // The worker threads' deepest frames take a few KiB. glibc keeps the
  // stacks of ended threads for the next ones up to 40 MiB in all: of the
  // default 8 MiB stacks only five, so every stage with more threads mapped
  // and faulted the others afresh, while 1 MiB stacks are all kept
  // (docs/performance.md, "Thread stacks").
  pthread_attr_t threads;
  if (pthread_attr_init(&threads) == 0) {
    if (pthread_attr_setstacksize(&threads, std::size_t{1} << 20) == 0) pthread_setattr_default_np(&threads);
    pthread_attr_destroy(&threads);
  }
  return edgeseg::driver::Run(argc, argv);
}
