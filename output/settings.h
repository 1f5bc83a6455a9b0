// The settings of the output that every layer reads: one record for the process, read through
// CurrentSettings(). Passing them down would thread them through every layer for the sake of a
// few flags, and they never change while a pass runs.
#pragma once

namespace redfinch {

struct Settings {
  // "-q": the modes print their bare results only.
  bool quiet = false;
  // Whether this process reports the run. Off in the processes of a run shared among several that
  // do not (all but the first): they print nothing to standard output or standard error and append
  // nothing to the log, so that the run's output is that of one process.
  bool reporting = true;
  // Whether message groups go to the log file as well as to standard output. Off in a run that
  // must not write the log: one that holds data, or one that the run reads or writes.
  bool logging = true;
  // Whether passes draw the progress bar.
  bool progressBar = false;
};

// The process's settings: the defaults above until SetSettings.
const Settings& CurrentSettings() noexcept;

// Puts settings in place. Called by the entry point before any pass runs and before any thread is
// started: once, with the process's part in a shared run (reporting) before the arguments are
// read, and once more with the rest after the scan. No thread reads them while they change.
void SetSettings(const Settings& settings) noexcept;

}  // namespace redfinch
