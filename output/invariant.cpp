#include "output/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace redfinch {

void AssertionFailed(const char* file, int line, const char* condition) noexcept {
  // stdio rather than the console's writers: they may be what broke, and they take locks.
  std::fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

}  // namespace redfinch
