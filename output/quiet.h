// The one process-wide setting: "-q" asks the modes for their bare results only.
#pragma once

namespace redfinch {

// Set by "-q" while the command line is scanned, read by the mode runs; the one global the
// program has.
extern bool quiet;

}  // namespace redfinch
