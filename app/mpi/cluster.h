// The processes of a run shared among machines through MPI, and what they do together: sums,
// maxima and the agreement on errors. Every rank calls the same collectives in the same order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "output/fatal_error.h"

namespace redfinch {

// Thrown on every rank once the ranks have agreed that the run stops: the first rank has printed
// the error, and the run ends with status 1.
struct RunStopped {};

// Bytes that travel between this rank and another, its peer: to it, or from it.
struct Parcel {
  int peer = 0;
  std::vector<char> bytes;
};

class CCluster {
 public:
  CCluster();

  int Rank() const noexcept { return rank_; }
  int Size() const noexcept { return size_; }
  bool IsFirst() const noexcept { return rank_ == 0; }

  // The sum and the maximum of value over the ranks, on every rank.
  std::int64_t Sum(std::int64_t value) const;
  std::int64_t Max(std::int64_t value) const;
  // The sum of value over the ranks before this one (0 on the first).
  std::int64_t SumBefore(std::int64_t value) const;
  // Adds values[0 .. count-1] of every rank element by element into those of the first rank;
  // in pieces that MPI's int counts can hold. The other ranks' values are left as they were.
  void SumIntoFirst(std::int64_t* values, std::size_t count) const;
  void SumIntoFirst(std::uint32_t* values, std::size_t count) const;  // the sums wrap

  // Adds values[0 .. count-1] of every rank element by element, into those of every rank; in
  // pieces that MPI's int counts can hold. 32-bit sums wrap.
  void SumEverywhere(std::uint32_t* values, std::size_t count) const;
  void SumEverywhere(std::int64_t* values, std::size_t count) const;
  // Every rank's values (plain records), one rank after another in rank order, on every rank.
  // The lists together must be short: their bytes are counted in ints.
  template <typename Value>
  std::vector<Value> GatherEverywhere(const std::vector<Value>& values) const {
    static_assert(std::is_trivially_copyable_v<Value>, "values travel as bytes");
    const std::vector<char> bytes = GatherBytes(values.data(), values.size() * sizeof(Value));
    std::vector<Value> all(bytes.size() / sizeof(Value));
    if (!all.empty()) std::memcpy(all.data(), bytes.data(), bytes.size());
    return all;
  }
  // Sends every parcel of outgoing to its peer, and fills every parcel of incoming with the bytes
  // its peer sends this rank; two ranks list the parcels between them in the same order. Every rank
  // calls it, with parcels or without. The sizes travel first; then the ranks agree that every
  // receiver has the memory for its parcels (Agree), and the bytes travel in pieces that MPI's int
  // counts can hold.
  void Exchange(const std::vector<Parcel>& outgoing, std::vector<Parcel>& incoming);

  // Runs work on this rank; a stop or a failed allocation is kept as this rank's fault, and then
  // the ranks agree (Agree).
  template <typename Work>
  void Step(Work&& work) {
    try {
      work();
    } catch (const StopRequest& stop) {
      Fault(stop.message());
    } catch (const std::bad_alloc&) {
      Fault(kOutOfMemory);
    }
    Agree();
  }
  // Keeps message as this rank's fault, unless it has one already.
  void Fault(const std::string& message);
  // Every rank tells whether it has a fault. When one has, the first rank prints the fault of the
  // lowest rank that has one ("Error:" and its message), and every rank throws RunStopped. The
  // ranks agree after each pass over their runs of a file, and the runs follow the file's order,
  // so that is the fault a single process reading the whole file stops with.
  void Agree();

 private:
  std::vector<char> GatherBytes(const void* bytes, std::size_t size) const;

  int rank_ = 0;
  int size_ = 1;
  std::optional<std::string> fault_;
};

}  // namespace redfinch
