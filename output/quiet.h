// The process-wide output settings: "-q" asks the modes for their bare results only, and a process
// of a run shared among several may leave the reporting to another.
#pragma once

namespace redfinch {

// Set by "-q" while the command line is scanned, read by the mode runs.
extern bool quiet;

// Cleared in the processes of a run shared among several that do not report (all but the first):
// they print nothing to standard output or standard error and append nothing to the log, so that
// the run's output is that of one process. A setting of the output itself, read by every writer,
// like quiet: passing it down would thread it through every layer for the sake of one flag.
extern bool reporting;

// Cleared once, before the first message group, in a run that must not write the log file: one
// that holds data, or one that the run reads or writes. The groups then go to standard output
// alone.
extern bool logging;

}  // namespace redfinch
