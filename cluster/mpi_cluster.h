// The cluster of an MPI run: one rank per process of MPI_COMM_WORLD. The only code that talks to
// MPI, built into a library of its own that the plain redfinch never links.
#pragma once

#include "cluster/cluster.h"

namespace redfinch {

class CMpiCluster final : public ICluster {
 public:
  // Starts MPI (with argc and argv, which it may change), for the calling thread alone to talk
  // to: the threads of a pass never do. MPI is closed by Finalize or, at the latest, at exit.
  CMpiCluster(int& argc, char**& argv);
  // Closes MPI: no collective may follow.
  void Finalize();

  int Rank() const noexcept override { return rank_; }
  int Size() const noexcept override { return size_; }
  bool IsSingleProcess() const noexcept override { return false; }

  std::int64_t Sum(std::int64_t value) override;
  std::int64_t Max(std::int64_t value) override;
  std::int64_t SumBefore(std::int64_t value) override;
  // These four travel in batches that MPI's int counts can hold.
  void SumIntoFirst(std::int64_t* values, std::size_t count) override;
  void SumIntoFirst(std::uint32_t* values, std::size_t count) override;
  void SumEverywhere(std::uint32_t* values, std::size_t count) override;
  void SumEverywhere(std::int64_t* values, std::size_t count) override;
  // The bytes travel in batches that MPI's int counts can hold.
  void Exchange(const std::vector<Parcel>& outgoing, std::vector<Parcel>& incoming) override;
  // A message is held within MPI's int counts.
  void Send(int peer, const void* bytes, std::size_t size) override;
  std::size_t Receive(int peer, void* bytes, std::size_t capacity) override;
  [[noreturn]] void Abort() override;

 protected:
  std::vector<char> GatherBytes(const void* bytes, std::size_t size) override;
  // In batches that MPI's int counts can hold.
  void BroadcastFrom(int root, void* bytes, std::size_t size) override;

 private:
  int rank_ = 0;
  int size_ = 1;
};

}  // namespace redfinch
