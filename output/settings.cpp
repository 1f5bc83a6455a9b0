#include "output/settings.h"

namespace redfinch {

namespace {

// The one record; written by SetSettings alone.
Settings current;

}  // namespace

const Settings& CurrentSettings() noexcept {
  return current;
}

void SetSettings(const Settings& settings) noexcept {
  current = settings;
}

}  // namespace redfinch
