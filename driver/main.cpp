#include <csignal>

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
  return edgeseg::driver::Run(argc, argv);
}
