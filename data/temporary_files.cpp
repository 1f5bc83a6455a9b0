/*
 * Keeps a fixed table of paths and unlinks the live ones at normal exit or on a stop signal. A
 * slot goes from kFree through kFilling to kLive, and back to kFree when it is unregistered. The
 * first registration installs the handlers, and removal looks only at kLive slots.
 */
#include "data/temporary_files.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace redfinch {

namespace {

enum SlotState : int { kFree, kFilling, kLive };

struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};

Slot slots[kMaxTemporaryFiles];

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void RemoveLive() {
  for (Slot& slot : slots) {
    // Acquire pairs with the release store of kLive, so the path is seen complete.
    if (slot.state.load(std::memory_order_acquire) == kLive) ::unlink(slot.path);
  }
}

void RemoveAtExit() {
  RemoveLive();
  for (Slot& slot : slots)
    slot.state.store(kFree, std::memory_order_release);
}

// The signal stays blocked while its handler runs, so the raised one takes effect on return.
extern "C" void RemoveAndStop(int signal) {
  RemoveLive();
  // Dies of the signal as it would have without this handler: the parent sees the same status.
  std::signal(signal, SIG_DFL);
  ::raise(signal);
}

// A signal that is ignored (as under nohup) stays ignored.
void InstallHandlers() {
  struct sigaction action {};
  action.sa_handler = RemoveAndStop;
  sigemptyset(&action.sa_mask);
  // Blocks the other stop signals too, so none interrupts a removal under way.
  for (const int signal : kStopSignals)
    sigaddset(&action.sa_mask, signal);
  for (const int signal : kStopSignals) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
      ::sigaction(signal, &action, nullptr);
    }
  }
  std::atexit(RemoveAtExit);
}

}  // namespace

int RegisterTemporaryFile(const char* path) {
  static std::once_flag installed;
  std::call_once(installed, InstallHandlers);
  const std::size_t length = std::strlen(path);
  if (length >= PATH_MAX) return -1;
  for (int i = 0; i < kMaxTemporaryFiles; ++i) {
    int expected = kFree;
    // The exchange lets one thread claim a free slot; kFilling hides the half-copied path from
    // RemoveLive.
    if (slots[i].state.compare_exchange_strong(expected, kFilling, std::memory_order_acquire)) {
      std::memcpy(slots[i].path, path, length + 1);
      slots[i].state.store(kLive, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

void UnregisterTemporaryFile(int slot) {
  if (slot < 0 || slot >= kMaxTemporaryFiles) return;
  slots[slot].state.store(kFree, std::memory_order_release);
}

}  // namespace redfinch
