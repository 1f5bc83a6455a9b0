// The smoothed log-probabilities of one class, shared by every pass that builds a model.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace redfinch {

// The smoothed logs of one class: ln((k + 1) / (lines + 2)) for a feature listed k times and
// ln((lines - k + 1) / (lines + 2)) for its absence, the integer difference formed first. Most
// features have small counts, so those logs are computed once and looked up; the results are
// the same bits either way.
class CClassLogs {
 public:
  CClassLogs(std::int64_t lines, std::size_t tableSize)
      : lines_(lines), total_(static_cast<double>(lines) + 2.0) {
    present_.reserve(tableSize);
    absent_.reserve(tableSize);
    for (std::size_t k = 0; k < tableSize; ++k) {
      present_.push_back(PresentOf(static_cast<std::int64_t>(k)));
      absent_.push_back(AbsentOf(static_cast<std::int64_t>(k)));
    }
  }
  double Present(std::int64_t k) const {
    return static_cast<std::uint64_t>(k) < present_.size() ? present_[static_cast<std::size_t>(k)]
                                                           : PresentOf(k);
  }
  double Absent(std::int64_t k) const {
    return static_cast<std::uint64_t>(k) < absent_.size() ? absent_[static_cast<std::size_t>(k)]
                                                          : AbsentOf(k);
  }

 private:
  double PresentOf(std::int64_t k) const {
    return std::log((static_cast<double>(k) + 1.0) / total_);
  }
  double AbsentOf(std::int64_t k) const {
    return std::log((static_cast<double>(lines_ - k) + 1.0) / total_);
  }

  std::int64_t lines_;
  double total_;
  std::vector<double> present_;
  std::vector<double> absent_;
};

}  // namespace redfinch
