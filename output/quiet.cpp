/*
 * Defines the process-wide output flags, plain bools that must not change while other threads read
 * them.
 */
#include "output/quiet.h"

namespace redfinch {

bool quiet = false;
bool reporting = true;
bool logging = true;

}  // namespace redfinch
