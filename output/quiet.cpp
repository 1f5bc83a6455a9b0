#include "output/quiet.h"

namespace redfinch {

bool quiet = false;

}  // namespace redfinch
