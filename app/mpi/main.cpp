// The entry point of redfinch-mpi: the program's modes with the lines of a file shared among the
// ranks of an MPI run, each rank reading a run of the file's bytes of its own with its threads.
#include <mpi.h>

#include <csignal>
#include <cstdlib>

#include "app/mpi/cluster.h"
#include "app/mpi/cluster_modes.h"
#include "output/fatal_error.h"
#include "output/settings.h"
#include "output/tee_log.h"

namespace {

// The help screen and the banner end the process through exit: MPI is closed on the way out.
void FinalizeAtExit() {
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (finalized == 0) MPI_Finalize();
}

}  // namespace

int main(int argc, char** argv) {
  redfinch::OpenClosedStandardStreams();
  // Standard output is a report: when its reader goes away, the run still finishes its files and
  // exit status, and the failed writes are left to the tee log.
  std::signal(SIGPIPE, SIG_IGN);
  // A write past the file size limit (ulimit -f) fails with EFBIG instead of ending the process,
  // so that the writer reports it and removes its temporary.
  std::signal(SIGXFSZ, SIG_IGN);
  int provided = 0;
  // Only the calling thread of each rank talks to MPI; the threads of a pass never do.
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  std::atexit(FinalizeAtExit);
  redfinch::CCluster cluster;
  redfinch::Settings role;
  role.reporting = cluster.IsFirst();
  redfinch::SetSettings(role);
  int status = redfinch::RunProgramOnCluster(argc, argv, cluster);
  if (status == 0) {
    // Only the first rank writes standard output; the others agree on what it found.
    try {
      cluster.Step([] {
        if (redfinch::StandardOutputFailed())
          redfinch::FatalError(redfinch::kStandardOutputFailure);
      });
    } catch (const redfinch::RunStopped&) {
      status = 1;
    }
  }
  MPI_Finalize();
  return status;
}
