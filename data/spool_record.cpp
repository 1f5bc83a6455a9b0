#include "data/spool_record.h"

#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace redfinch {

namespace {

// A mode spools at most its training and its test file.
constexpr int kMostSpools = 4;

char paths[kMostSpools][PATH_MAX];
std::atomic<int> recorded{0};

}  // namespace

bool RecordSpool(const char* path) noexcept {
  static const bool removedAtExit = std::atexit(&RemoveSpools) == 0;
  const int slot = recorded.load();
  if (!removedAtExit || slot >= kMostSpools || std::strlen(path) >= PATH_MAX) {
    ::unlink(path);
    return false;
  }
  std::strcpy(paths[slot], path);
  // The slot counts only once its path is complete.
  recorded.store(slot + 1);
  return true;
}

void RemoveSpools() noexcept {
  for (int slot = recorded.exchange(0) - 1; slot >= 0; --slot)
    ::unlink(paths[slot]);
}

}  // namespace redfinch
