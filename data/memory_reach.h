// What memory the process can still get, asked before a large allocation: the system overcommits,
// so asking first is the only way to refuse instead of being killed later when the pages are
// touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace redfinch {

// The bytes the process can still get: the least of physical memory, MemAvailable, the room left
// under the memory limits of its cgroup (version 2 or 1) and the cgroups above it, and its
// address-space limit (RLIMIT_AS) less what it has mapped. root is put before /proc and /sys.
std::uint64_t MemoryWithinReach(const std::string& root = "");

// A buffer grown to fewer bytes than this is not worth the question: a reader's block is as large.
inline constexpr std::size_t kUncheckedGrowthBytes = std::size_t{1} << 20;

// Before a buffer that holds one line (its bytes, its parsed indices) grows to bytes: throws
// std::bad_alloc when they are more than MemoryWithinReach, so that one very long line stops the
// run with the out-of-memory message instead of exhausting the machine.
void CheckGrowthFits(std::size_t bytes);

// Before tables of bytesPerFeature bytes for each of dimension features: throws std::bad_alloc
// when they cannot be held, above INT_MAX features (an index is an int) or more bytes than
// MemoryWithinReach.
void CheckFeatureTablesFit(std::int64_t dimension, std::uint64_t bytesPerFeature);

}  // namespace redfinch
