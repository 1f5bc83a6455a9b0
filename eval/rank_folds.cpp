/*
 * Works out which runs overlap a fold, turns sparse counts into bytes and back, cuts merged counts
 * down to one holder's features, and repairs totals that were added in 32 bits. EncodeCounts and
 * DecodeCounts define the inner format; the holder versions put the absent sums in front of it.
 * Structs are copied as raw memory, so both ends need the same byte order and struct layout.
 */
#include "eval/rank_folds.h"

#include <algorithm>
#include <cstring>

namespace redfinch {

namespace {

// A delta travels as this header, an entry per feature, then the counts too large for an entry.
struct WireHeader {
  std::int64_t positiveLines;
  std::int64_t negativeLines;
  std::uint64_t entries;
  // How many WireCounts follow the entries, in the order of the marked entries they belong to.
  std::uint64_t wide;
};
struct WireEntry {
  std::uint32_t feature;
  std::uint16_t positive;
  std::uint16_t negative;
};
struct WireCounts {
  std::int64_t positive;
  std::int64_t negative;
};
// Both counts of an entry at this mark: the counts are the next WireCounts.
constexpr std::uint16_t kMarked = UINT16_MAX;

// A count of 65535 itself has to go wide, because that value is the mark: (65534, 3) fits, (65535,
// 0) does not.
bool FitsEntry(std::int64_t positive, std::int64_t negative) {
  return positive < kMarked && negative < kMarked;
}

}  // namespace

std::vector<int> HoldersOf(LineRange fold, std::span<const LineRange> runs) {
  std::vector<int> holders;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    // The ends are exclusive, so fold [10, 20) and run [20, 30) give 20 < 20 and share nothing. An
    // empty fold or run fails the test too.
    if (std::max(fold.first, runs[r].first) < std::min(fold.last, runs[r].last)) {
      holders.push_back(static_cast<int>(r));
    }
  }
  return holders;
}

LineRange ShareOf(LineRange fold, LineRange run) {
  const std::int64_t first = std::max(fold.first, run.first);
  const std::int64_t last = std::min(fold.last, run.last);
  if (first >= last) return {fold.first, fold.first};
  return {first, last};
}

std::vector<char> EncodeCounts(const CSparseCounts& delta) {
  WireHeader header{delta.positiveLines, delta.negativeLines, delta.size(), 0};
  delta.ForEach([&](std::uint32_t, std::int64_t positive, std::int64_t negative) {
    header.wide += FitsEntry(positive, negative) ? 0 : 1;
  });
  // The first pass counted the wide features, so the buffer gets its exact size and the wide
  // counts' start is known before anything is written. Three features, one of them wide, take 32 +
  // 3 * 8 + 16 = 72 bytes.
  std::vector<char> bytes(sizeof(WireHeader) + header.entries * sizeof(WireEntry) +
                          header.wide * sizeof(WireCounts));
  std::memcpy(bytes.data(), &header, sizeof header);
  char* entry = bytes.data() + sizeof(WireHeader);
  char* wide = entry + header.entries * sizeof(WireEntry);
  delta.ForEach([&](std::uint32_t t, std::int64_t positive, std::int64_t negative) {
    WireEntry e{t, kMarked, kMarked};
    if (FitsEntry(positive, negative)) {
      e.positive = static_cast<std::uint16_t>(positive);
      e.negative = static_cast<std::uint16_t>(negative);
    } else {
      const WireCounts counts{positive, negative};
      std::memcpy(wide, &counts, sizeof counts);
      wide += sizeof counts;
    }
    std::memcpy(entry, &e, sizeof e);
    entry += sizeof e;
  });
  return bytes;
}

CSparseCounts DecodeCounts(std::span<const char> bytes) {
  WireHeader header;
  // Copied out rather than read in place, since the bytes need not be aligned for a WireHeader.
  std::memcpy(&header, bytes.data(), sizeof header);
  CSparseCounts delta;
  delta.positiveLines = header.positiveLines;
  delta.negativeLines = header.negativeLines;
  delta.Reserve(header.entries);
  const char* entry = bytes.data() + sizeof(WireHeader);
  const char* wide = entry + header.entries * sizeof(WireEntry);
  for (std::uint64_t j = 0; j < header.entries; ++j, entry += sizeof(WireEntry)) {
    WireEntry e;
    std::memcpy(&e, entry, sizeof e);
    if (e.positive == kMarked && e.negative == kMarked) {
      WireCounts counts;
      std::memcpy(&counts, wide, sizeof counts);
      wide += sizeof counts;
      delta.Append(e.feature, counts.positive, counts.negative);
    } else {
      delta.Append(e.feature, e.positive, e.negative);
    }
  }
  return delta;
}

std::vector<char> EncodeHolderCounts(AbsentSums sums, const CSparseCounts& share) {
  std::vector<char> bytes(sizeof sums);
  std::memcpy(bytes.data(), &sums, sizeof sums);
  const std::vector<char> delta = EncodeCounts(share);
  bytes.insert(bytes.end(), delta.begin(), delta.end());
  return bytes;
}

CSparseCounts DecodeHolderCounts(std::span<const char> bytes, AbsentSums& sums) {
  std::memcpy(&sums, bytes.data(), sizeof sums);
  return DecodeCounts(bytes.subspan(sizeof sums));
}

CSparseCounts Restrict(const CSparseCounts& merged, const CSparseCounts& part) {
  CSparseCounts restricted;
  restricted.positiveLines = merged.positiveLines;
  restricted.negativeLines = merged.negativeLines;
  restricted.Reserve(part.size());
  CSparseCounts::CCursor cursor(merged);
  part.ForEach([&](std::uint32_t t, std::int64_t, std::int64_t) {
    // Needs both sides in increasing feature order, so that one cursor passes over merged once.
    // With merged at 2, 5, 9 and part at 5, 9, it skips 2 and takes the other two.
    while (cursor.Feature() < t)
      cursor.Take();
    const auto [positive, negative] =
        cursor.Feature() == t ? cursor.Take() : std::pair<std::int64_t, std::int64_t>{0, 0};
    restricted.Append(t, positive, negative);
  });
  return restricted;
}

void MendSummedCounts(TotalCounts& summed, std::vector<WideCount> wide, std::int64_t positiveLines,
                      std::int64_t negativeLines) {
  // Brings the entries of one feature together, whichever process sent them, so the loop below
  // sets each feature once.
  std::sort(wide.begin(), wide.end(),
            [](const WideCount& a, const WideCount& b) { return a.feature < b.feature; });
  summed.ForgetCounts();
  for (auto at = wide.begin(); at != wide.end();) {
    const std::uint32_t t = at->feature;
    std::int64_t exact[2] = {0, 0};
    std::uint32_t low[2] = {0, 0};  // of the listed counts, wrapping
    for (; at != wide.end() && at->feature == t; ++at) {
      exact[0] += at->positive;
      exact[1] += at->negative;
      low[0] += static_cast<std::uint32_t>(at->positive);
      low[1] += static_cast<std::uint32_t>(at->negative);
    }
    const TotalCounts::Pair pair = summed.Pairs()[t];
    // The subtraction wraps, leaving the sum of the processes that did not list t. With counts
    // 5000000000 (listed), 7 and 3, the pair holds 705032714 and low 705032704; the difference 10
    // brings exact to 5000000010.
    exact[0] += static_cast<std::uint32_t>(pair.positive - low[0]);
    exact[1] += static_cast<std::uint32_t>(pair.negative - low[1]);
    summed.Set(t, exact[0], exact[1]);
  }
  summed.SortCarries();
  summed.positiveLines = positiveLines;
  summed.negativeLines = negativeLines;
}

}  // namespace redfinch
