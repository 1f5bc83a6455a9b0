#include <csignal>

#include "app/options.h"
#include "output/tee_log.h"

int main(int argc, char** argv) {
  redfinch::OpenClosedStandardStreams();
  // Standard output is a report: when its reader goes away, the run still finishes its files and
  // exit status, and the failed writes are left to the tee log.
  std::signal(SIGPIPE, SIG_IGN);
  return redfinch::RunProgram(argc, argv);
}
