#include <csignal>

#include "app/options.h"
#include "cluster/single_process.h"
#include "output/tee_log.h"

int main(int argc, char** argv) {
  redfinch::OpenClosedStandardStreams();
  // Standard output is a report: when its reader goes away, the run still finishes its files and
  // exit status, and the failed writes are left to the tee log.
  std::signal(SIGPIPE, SIG_IGN);
  // A write past the file size limit (ulimit -f) fails with EFBIG instead of ending the process,
  // so that the writer reports it and removes its temporary.
  std::signal(SIGXFSZ, SIG_IGN);
  redfinch::CSingleProcess process;
  return redfinch::RunProgram(argc, argv, process);
}
