// The ids of the compact layout's pairs of logs, handed out in the order the pairs are met: by
// count, for weights built from counts, and by the logs' bits, for weights built from logs.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "model/class_logs.h"
#include "model/weight_layouts.h"

namespace redfinch::weights_detail {

// Nearly every feature of a sparse file has a small count: those logs are looked up.
inline constexpr std::size_t kCachedLogs = 1024;

// Hands out the ids of one class's counts in the order they are met, and keeps each count's pair
// of logs under its id, so that each distinct count's logs are computed once.
class CCountIds {
 public:
  CCountIds(const CClassLogs& logs, std::vector<LogPair>& pairs, std::size_t mostIds)
      : logs_(logs), pairs_(pairs), mostIds_(mostIds), small_(kSmall, 0) {
    pairs_.clear();
  }

  // The id of count, or -1 when the ids have run out.
  std::int32_t IdOf(std::int64_t count) {
    if (static_cast<std::uint64_t>(count) < kSmall) {
      const std::uint16_t held = small_[static_cast<std::size_t>(count)];
      if (held != 0) return held - 1;
    }
    return NewId(count);
  }

 private:
  static constexpr std::size_t kSmall = std::size_t{1} << 16;

  // IdOf for a count met for the first time, or a large one.
  [[gnu::noinline]] std::int32_t NewId(std::int64_t count) {
    const bool small = static_cast<std::uint64_t>(count) < kSmall;
    if (!small) {
      const auto found = large_.find(count);
      if (found != large_.end()) return found->second;
    }
    if (pairs_.size() == mostIds_) return -1;
    const auto id = static_cast<std::int32_t>(pairs_.size());
    pairs_.push_back({logs_.Present(count), logs_.Absent(count)});
    if (small) {
      small_[static_cast<std::size_t>(count)] = static_cast<std::uint16_t>(id + 1);
    } else {
      large_.emplace(count, id);
    }
    return id;
  }

  const CClassLogs& logs_;
  std::vector<LogPair>& pairs_;
  std::size_t mostIds_;
  std::vector<std::uint16_t> small_;  // id + 1 of the counts below kSmall; 0 for none yet
  std::unordered_map<std::int64_t, std::int32_t> large_;
};

// Gives each distinct (present, absent) pair, told apart by their bits, the next id.
class CPairIds {
 public:
  explicit CPairIds(std::vector<LogPair>& pairs) : pairs_(pairs), slots_(kSlots, 0) {
    pairs_.clear();
  }

  // The id of the pair, or -1 when it would be the limit-th distinct one.
  std::int32_t IdOf(double present, double absent, std::size_t limit) {
    const auto a = std::bit_cast<std::uint64_t>(present);
    const auto b = std::bit_cast<std::uint64_t>(absent);
    std::size_t slot = ((a * 0x9E3779B97F4A7C15u) ^ (b * 0xC2B2AE3D27D4EB4Fu)) >> (64 - kSlotBits);
    for (;; slot = (slot + 1) & (kSlots - 1)) {
      const std::uint32_t held = slots_[slot];
      if (held == 0) break;
      const LogPair& pair = pairs_[held - 1];
      if (std::bit_cast<std::uint64_t>(pair.present) == a &&
          std::bit_cast<std::uint64_t>(pair.absent) == b) {
        return static_cast<std::int32_t>(held - 1);
      }
    }
    if (pairs_.size() >= limit) return -1;
    pairs_.push_back({present, absent});
    slots_[slot] = static_cast<std::uint32_t>(pairs_.size());
    return static_cast<std::int32_t>(pairs_.size() - 1);
  }

 private:
  // Twice the most pairs there can be: the probes stay short.
  static constexpr int kSlotBits = 16;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  static_assert(CompactEntry::kMostIds * 2 <= kSlots, "the slots stay half empty");

  std::vector<LogPair>& pairs_;
  std::vector<std::uint32_t> slots_;  // id + 1 of the pair in the slot, 0 for none
};

}  // namespace redfinch::weights_detail
