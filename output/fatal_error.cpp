#include "output/fatal_error.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "output/progress.h"
#include "output/quiet.h"

namespace redfinch {

namespace {

// Set once, before any thread that could stop is started; read by every stop.
std::atomic<bool> stopsCaught{false};

}  // namespace

void CatchStops() {
  stopsCaught.store(true);
}

void FatalError(std::string_view message) {
  if (stopsCaught.load()) throw StopRequest(message);
  FatalErrorAlone(message);
}

void FatalErrorAlone(std::string_view message) {
  // Passes that share a file among threads may fail in two at once: the first one reports and
  // exits, the other waits here for good.
  static std::mutex stopping;
  stopping.lock();
  if (reporting) {
    // The message starts a line of its own, and no bar is drawn while the process exits.
    StopProgress();
    std::string text = "Error:";
    text.append(message);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
  std::exit(1);
}

}  // namespace redfinch
