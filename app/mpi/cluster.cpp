#include "app/mpi/cluster.h"

#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace redfinch {

namespace {

// The elements of one collective call: well inside MPI's int counts, and a buffer of modest size.
constexpr std::size_t kPiece = std::size_t{1} << 22;

}  // namespace

CCluster::CCluster() {
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &size_);
}

std::int64_t CCluster::Sum(std::int64_t value) const {
  std::int64_t sum = 0;
  MPI_Allreduce(&value, &sum, 1, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
  return sum;
}

std::int64_t CCluster::Max(std::int64_t value) const {
  std::int64_t most = 0;
  MPI_Allreduce(&value, &most, 1, MPI_INT64_T, MPI_MAX, MPI_COMM_WORLD);
  return most;
}

std::int64_t CCluster::SumBefore(std::int64_t value) const {
  std::int64_t sum = 0;
  MPI_Exscan(&value, &sum, 1, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
  return rank_ == 0 ? 0 : sum;  // MPI leaves the first rank's result undefined
}

void CCluster::SumIntoFirst(std::int64_t* values, std::size_t count) const {
  for (std::size_t at = 0; at < count; at += kPiece) {
    const int n = static_cast<int>(std::min(kPiece, count - at));
    MPI_Reduce(rank_ == 0 ? MPI_IN_PLACE : values + at, values + at, n, MPI_INT64_T, MPI_SUM, 0,
               MPI_COMM_WORLD);
  }
}

void CCluster::Fault(const std::string& message) {
  if (!fault_) fault_ = message;
}

void CCluster::Agree() {
  const int mine = fault_ ? rank_ : size_;
  int first = size_;
  MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
  if (first == size_) return;
  // The message travels from the rank that met it to the first, which reports.
  std::string message = first == rank_ ? *fault_ : std::string();
  int length = static_cast<int>(message.size());
  MPI_Bcast(&length, 1, MPI_INT, first, MPI_COMM_WORLD);
  message.resize(static_cast<std::size_t>(length));
  MPI_Bcast(message.data(), length, MPI_CHAR, first, MPI_COMM_WORLD);
  if (rank_ == 0) {
    std::string text = "Error:" + message + "\n";
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  throw RunStopped{};
}

}  // namespace redfinch
