#include "output/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "output/clock.h"
#include "output/settings.h"

namespace redfinch {

namespace {

std::atomic<std::int64_t> bytesRead{0};

// Moves the cursor to the start of the line and clears the line from there on.
constexpr std::string_view kErase = "\r\033[K";

// The one bar of the process, shared by the pass that runs and every writer of the console. Never
// destroyed, so that a thread still at work while the process exits finds it whole.
struct Bar {
  std::mutex mutex;
  std::condition_variable wake;
  std::thread drawer;
  std::uint64_t pass = 0;  // the number of the pass reported, counted from 1
  bool stop = false;       // the drawer is to end
  bool shown = false;      // the line is on the terminal
  int holds = 0;           // writers of the console at work
  std::string name;        // the pass
  std::int64_t total = 0;
  std::int64_t base = 0;  // bytesRead when the pass began
  std::int64_t startMs = 0;
  std::int64_t delayMs = 0;
  bool standardOutputIsTerminal = false;
  std::atomic<bool> midLine{false};
};

Bar& TheBar() {
  // In static storage, not on the heap: the first writer of the console may come when memory has
  // run out.
  alignas(Bar) static unsigned char storage[sizeof(Bar)];
  static Bar* const bar = new (storage) Bar;
  return *bar;
}

void WriteToStandardError(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that is gone loses the bar, nothing else
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// With the bar's lock held.
void EraseLocked(Bar& bar) noexcept {
  if (!bar.shown) return;
  WriteToStandardError(kErase);
  bar.shown = false;
}

int TerminalWidth() noexcept {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

void DrawLocked(Bar& bar) {
  const std::int64_t done = bytesRead.load(std::memory_order_relaxed) - bar.base;
  const std::int64_t elapsed = MonotonicMilliseconds() - bar.startMs;
  std::string line(kErase.substr(0, 1));
  line += ProgressText(bar.name, done, bar.total, elapsed, TerminalWidth());
  line += kErase.substr(1);
  WriteToStandardError(line);
  bar.shown = true;
}

// The drawer's thread: a few times a second, once the pass has run its delay, the bar is drawn
// unless a writer of the console is at work or standard output has an unfinished line on the
// same terminal.
void Draw(Bar& bar) {
  constexpr std::int64_t kTickMs = 200;
  std::unique_lock<std::mutex> lock(bar.mutex);
  const std::int64_t firstDraw = bar.startMs + bar.delayMs;
  while (!bar.stop) {
    const std::int64_t now = MonotonicMilliseconds();
    const bool lineOpen = bar.standardOutputIsTerminal && bar.midLine.load();
    if (now >= firstDraw && bar.holds == 0 && !lineOpen) {
      try {
        DrawLocked(bar);
      } catch (const std::exception&) {
        // Out of memory for the text: this frame is skipped.
      }
    }
    const std::int64_t wait = now < firstDraw ? std::min(kTickMs, firstDraw - now) : kTickMs;
    bar.wake.wait_for(lock, std::chrono::milliseconds(wait), [&] { return bar.stop; });
  }
}

// Ends the drawer, erases the bar and leaves the bar idle; any thread, any number of times. With
// a pass other than 0, only while that pass is the one reported.
void EndPass(Bar& bar, std::uint64_t pass = 0) noexcept {
  std::thread drawer;
  {
    const std::lock_guard<std::mutex> lock(bar.mutex);
    if (pass != 0 && pass != bar.pass) return;
    bar.stop = true;
    drawer = std::move(bar.drawer);
  }
  bar.wake.notify_all();
  if (drawer.joinable()) drawer.join();
  const std::lock_guard<std::mutex> lock(bar.mutex);
  EraseLocked(bar);
}

// "m:ss", or "h:mm:ss" from an hour on.
void AppendDuration(std::string& text, std::int64_t ms) {
  const std::int64_t seconds = std::max<std::int64_t>(ms, 0) / 1000;
  char buffer[40];
  if (seconds >= 3600) {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld",
                  static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                  static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  text += buffer;
}

void AppendMegabytes(std::string& text, double bytes) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.1f", bytes / 1e6);
  text += buffer;
}

}  // namespace

void CountBytesRead(std::int64_t bytes) noexcept {
  bytesRead.fetch_add(bytes, std::memory_order_relaxed);
}

CProgressPass::CProgressPass(std::string name, std::int64_t totalBytes, std::int64_t delayMs) {
  if (!CurrentSettings().progressBar) return;
  Bar& bar = TheBar();
  EndPass(bar);
  const std::lock_guard<std::mutex> lock(bar.mutex);
  id_ = ++bar.pass;
  bar.stop = false;
  bar.name = std::move(name);
  bar.total = totalBytes;
  bar.base = bytesRead.load(std::memory_order_relaxed);
  bar.startMs = MonotonicMilliseconds();
  bar.delayMs = delayMs;
  bar.standardOutputIsTerminal = ::isatty(STDOUT_FILENO) == 1;
  try {
    bar.drawer = std::thread([&bar] { Draw(bar); });
  } catch (const std::exception&) {
    // No thread to be had: the pass runs without its bar.
  }
}

CProgressPass::~CProgressPass() {
  if (id_ != 0) EndPass(TheBar(), id_);
}

void CProgressPass::Rename(std::string name) {
  if (id_ == 0) return;
  Bar& bar = TheBar();
  const std::lock_guard<std::mutex> lock(bar.mutex);
  if (bar.pass == id_) bar.name = std::move(name);
}

void HoldProgress() noexcept {
  Bar& bar = TheBar();
  const std::lock_guard<std::mutex> lock(bar.mutex);
  ++bar.holds;
  EraseLocked(bar);
}

void ReleaseProgress() noexcept {
  Bar& bar = TheBar();
  const std::lock_guard<std::mutex> lock(bar.mutex);
  --bar.holds;
}

void NoteStandardOutputEnd(bool midLine) noexcept {
  TheBar().midLine.store(midLine);
}

void StopProgress() noexcept {
  EndPass(TheBar());
}

std::string ProgressText(std::string_view name, std::int64_t done, std::int64_t total,
                         std::int64_t elapsedMs, int width) {
  const std::size_t room = width > 1 ? static_cast<std::size_t>(width - 1) : 0;
  done = std::max<std::int64_t>(done, 0);
  const bool known = total > 0;
  const double fraction =
      known ? std::min(1.0, static_cast<double>(done) / static_cast<double>(total)) : 0.0;
  std::string head(name);
  if (known) {
    char percent[16];
    std::snprintf(percent, sizeof percent, " %3d%%", static_cast<int>(fraction * 100.0));
    head += percent;
  } else {
    head += "  ";
    AppendMegabytes(head, static_cast<double>(done));
    head += " MB";
  }
  std::string tail = "  ";
  AppendMegabytes(tail, elapsedMs > 0
                            ? static_cast<double>(done) * 1000.0 / static_cast<double>(elapsedMs)
                            : 0.0);
  tail += " MB/s  ";
  AppendDuration(tail, elapsedMs);
  tail += " elapsed";
  if (known) {
    tail += "  ";
    if (done > 0) {
      AppendDuration(tail, static_cast<std::int64_t>(static_cast<double>(elapsedMs) *
                                                     (1.0 - fraction) / fraction));
    } else {
      tail += "-:--";
    }
    tail += " left";
  }
  std::string text = head;
  // A bar of at least 10 and at most 40 cells between the two, where there is room for one.
  constexpr std::size_t kLeastCells = 10;
  constexpr std::size_t kMostCells = 40;
  const std::size_t fixed = head.size() + 3 + tail.size();
  if (known && room >= fixed + kLeastCells) {
    const std::size_t cells = std::min(room - fixed, kMostCells);
    const auto filled = static_cast<std::size_t>(fraction * static_cast<double>(cells));
    text += " [";
    text.append(filled, '#');
    text.append(cells - filled, '.');
    text += ']';
  }
  text += tail;
  if (text.size() > room) text.resize(room);
  return text;
}

}  // namespace redfinch
