#include <csignal>

#include "driver/run.h"

int main(int argc, char** argv) {
  // An output that is a closed pipe must end as a failed write ("Execution
  // error"), not kill the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  return edgeseg::driver::Run(argc, argv);
}
