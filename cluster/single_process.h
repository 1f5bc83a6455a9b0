// The cluster of a run on one process: its only rank is the first, and every collective hands back
// what it is given.
#pragma once

#include "cluster/cluster.h"

namespace redfinch {

class CSingleProcess final : public ICluster {
 public:
  int Rank() const noexcept override { return 0; }
  int Size() const noexcept override { return 1; }
  bool IsSingleProcess() const noexcept override { return true; }

  std::int64_t Sum(std::int64_t value) override { return value; }
  std::int64_t Max(std::int64_t value) override { return value; }
  std::int64_t SumBefore(std::int64_t) override { return 0; }
  void SumIntoFirst(std::int64_t*, std::size_t) override {}
  void SumIntoFirst(std::uint32_t*, std::size_t) override {}
  void SumEverywhere(std::uint32_t*, std::size_t) override {}
  void SumEverywhere(std::int64_t*, std::size_t) override {}
  // A process has no peer: it lists no parcels, and sends nothing.
  void Exchange(const std::vector<Parcel>& outgoing, std::vector<Parcel>& incoming) override;
  void Send(int peer, const void* bytes, std::size_t size) override;
  std::size_t Receive(int peer, void* bytes, std::size_t capacity) override;
  // Exits with status 1.
  [[noreturn]] void Abort() override;

 protected:
  std::vector<char> GatherBytes(const void* bytes, std::size_t size) override;
  void BroadcastFrom(int, void*, std::size_t) override {}
};

}  // namespace redfinch
