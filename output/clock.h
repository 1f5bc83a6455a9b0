// The wall clock that timings and progress reports read.
#pragma once

#include <cstdint>
#include <ctime>

namespace redfinch {

// Milliseconds of a monotonic wall clock. The coarse clock costs a few nanoseconds, so passes can
// read it after every line; its resolution (a few ms) is far below anything reported.
inline std::int64_t MonotonicMilliseconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Whole seconds between two readings, the remainder dropped: 1999 ms reports 1.
inline std::int32_t ElapsedSeconds(std::int64_t startMs, std::int64_t endMs) noexcept {
  return static_cast<std::int32_t>((endMs - startMs) / 1000);
}

}  // namespace redfinch
