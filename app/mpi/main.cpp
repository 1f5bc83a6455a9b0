// The entry point of redfinch-mpi: the program's modes with the lines of a file shared among the
// ranks of an MPI run, each rank reading a run of the file's bytes of its own with its threads.
#include <csignal>
#include <cstdlib>

#include "app/options.h"
#include "cluster/mpi_cluster.h"
#include "output/fatal_error.h"
#include "output/settings.h"
#include "output/tee_log.h"

int main(int argc, char** argv) {
  redfinch::OpenClosedStandardStreams();
  // Standard output is a report: when its reader goes away, the run still finishes its files and
  // exit status, and the failed writes are left to the tee log.
  std::signal(SIGPIPE, SIG_IGN);
  // A write past the file size limit (ulimit -f) fails with EFBIG instead of ending the process,
  // so that the writer reports it and removes its temporary.
  std::signal(SIGXFSZ, SIG_IGN);
  redfinch::CMpiCluster cluster(argc, argv);
  // The screens, printed while the arguments are read, need to know the process's part already.
  redfinch::Settings role;
  role.reporting = cluster.IsFirst();
  redfinch::SetSettings(role);
  const int status = redfinch::RunProgram(argc, argv, cluster);
  cluster.Finalize();
  return status;
}
