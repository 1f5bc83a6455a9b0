/*
 * Carries the cluster's collectives and messages over MPI_COMM_WORLD. The constructor starts MPI
 * and stores the rank and size that later calls read, and nothing may communicate after Finalize.
 * Long arrays are cut into batches because MPI counts are ints, so all ranks must pass the same
 * length to a batched collective, or they would make different numbers of calls. Exchange runs in
 * two rounds, sizes and then bytes, with an agreement on memory between them.
 */
#include "cluster/mpi_cluster.h"
#include "output/invariant.h"

#include <mpi.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <vector>

namespace redfinch {

namespace {

// The elements of one collective call: well inside MPI's int counts, and a buffer of modest size.
constexpr std::size_t kBatch = std::size_t{1} << 22;
// The bytes of one message: a parcel travels in as many as it needs.
constexpr std::size_t kParcelBatch = std::size_t{1} << 30;
// The bytes of one broadcast.
constexpr std::size_t kBroadcastBatch = std::size_t{64} << 20;
// Parcels and plain messages share one communicator; separate tags keep a Receive from matching a
// piece of an Exchange.
constexpr int kParcelTag = 3;
constexpr int kMessageTag = 1;

// The help screen and the banner end the process through exit: MPI is closed on the way out.
void FinalizeAtExit() {
  // MPI may be finalized only once, so a run that already called Finalize is left alone here.
  int finalized = 0;
  MPI_Finalized(&finalized);
  if (finalized == 0) MPI_Finalize();
}

template <typename Value>
void SumInBatches(Value* values, std::size_t count, MPI_Datatype type) {
  // With 10,000,000 values the batches hold 4,194,304, 4,194,304 and 1,611,392; a count of 0 makes
  // no call.
  for (std::size_t at = 0; at < count; at += kBatch) {
    const int n = static_cast<int>(std::min(kBatch, count - at));
    MPI_Allreduce(MPI_IN_PLACE, values + at, n, type, MPI_SUM, MPI_COMM_WORLD);
  }
}

template <typename Value>
void SumInBatchesOnFirst(Value* values, std::size_t count, MPI_Datatype type, bool first) {
  for (std::size_t at = 0; at < count; at += kBatch) {
    const int n = static_cast<int>(std::min(kBatch, count - at));
    // MPI accepts MPI_IN_PLACE only from the root here: its values are both its share and the
    // result. The other ranks' receive argument is ignored, so their values stay unchanged.
    MPI_Reduce(first ? MPI_IN_PLACE : values + at, values + at, n, type, MPI_SUM, 0,
               MPI_COMM_WORLD);
  }
}

}  // namespace

CMpiCluster::CMpiCluster(int& argc, char**& argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  std::atexit(FinalizeAtExit);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &size_);
}

void CMpiCluster::Finalize() {
  MPI_Finalize();
}

std::int64_t CMpiCluster::Sum(std::int64_t value) {
  std::int64_t sum = 0;
  MPI_Allreduce(&value, &sum, 1, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
  return sum;
}

std::int64_t CMpiCluster::Max(std::int64_t value) {
  std::int64_t most = 0;
  MPI_Allreduce(&value, &most, 1, MPI_INT64_T, MPI_MAX, MPI_COMM_WORLD);
  return most;
}

std::int64_t CMpiCluster::SumBefore(std::int64_t value) {
  std::int64_t sum = 0;
  // Values 5, 7 and 2 on three ranks give 0, 5 and 12.
  MPI_Exscan(&value, &sum, 1, MPI_INT64_T, MPI_SUM, MPI_COMM_WORLD);
  return rank_ == 0 ? 0 : sum;  // MPI leaves the first rank's result undefined
}

void CMpiCluster::SumIntoFirst(std::int64_t* values, std::size_t count) {
  SumInBatchesOnFirst(values, count, MPI_INT64_T, rank_ == 0);
}

void CMpiCluster::SumIntoFirst(std::uint32_t* values, std::size_t count) {
  SumInBatchesOnFirst(values, count, MPI_UINT32_T, rank_ == 0);
}

void CMpiCluster::SumEverywhere(std::uint32_t* values, std::size_t count) {
  SumInBatches(values, count, MPI_UINT32_T);
}

void CMpiCluster::SumEverywhere(std::int64_t* values, std::size_t count) {
  SumInBatches(values, count, MPI_INT64_T);
}

std::vector<char> CMpiCluster::GatherBytes(const void* bytes, std::size_t size) {
  REDFINCH_ASSERT(size <= static_cast<std::size_t>(INT_MAX));
  const int mine = static_cast<int>(size);
  std::vector<int> counts(static_cast<std::size_t>(size_));
  // Ranks may bring different sizes, so each must learn every count before the blocks can be
  // placed.
  MPI_Allgather(&mine, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
  std::vector<int> offsets(static_cast<std::size_t>(size_), 0);
  // Counts 3, 0 and 5 give offsets 0, 3 and 3, and 8 bytes in all.
  for (std::size_t r = 1; r < offsets.size(); ++r)
    offsets[r] = offsets[r - 1] + counts[r - 1];
  std::vector<char> all(static_cast<std::size_t>(offsets.back() + counts.back()));
  MPI_Allgatherv(bytes, mine, MPI_BYTE, all.data(), counts.data(), offsets.data(), MPI_BYTE,
                 MPI_COMM_WORLD);
  return all;
}

void CMpiCluster::BroadcastFrom(int root, void* bytes, std::size_t size) {
  auto* const data = static_cast<char*>(bytes);
  for (std::size_t at = 0; at < size; at += kBroadcastBatch) {
    MPI_Bcast(data + at, static_cast<int>(std::min(kBroadcastBatch, size - at)), MPI_BYTE, root,
              MPI_COMM_WORLD);
  }
}

void CMpiCluster::Exchange(const std::vector<Parcel>& outgoing, std::vector<Parcel>& incoming) {
  std::vector<MPI_Request> requests;
  // Sized in full up front: MPI reads these elements until the wait below, so the vector must not
  // reallocate meanwhile.
  std::vector<std::uint64_t> sizes(outgoing.size());
  for (std::size_t j = 0; j < outgoing.size(); ++j) {
    sizes[j] = outgoing[j].bytes.size();
    requests.emplace_back();
    MPI_Isend(&sizes[j], 1, MPI_UINT64_T, outgoing[j].peer, kParcelTag, MPI_COMM_WORLD,
              &requests.back());
  }
  std::vector<std::uint64_t> incomingSizes(incoming.size());
  for (std::size_t j = 0; j < incoming.size(); ++j) {
    requests.emplace_back();
    MPI_Irecv(&incomingSizes[j], 1, MPI_UINT64_T, incoming[j].peer, kParcelTag, MPI_COMM_WORLD,
              &requests.back());
  }
  MPI_Waitall(static_cast<int>(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
  // A failed allocation on one rank makes every rank throw before any parcel bytes are posted, so
  // none is left waiting for a peer that stopped.
  Step([&] {
    for (std::size_t j = 0; j < incoming.size(); ++j)
      incoming[j].bytes.resize(incomingSizes[j]);
  });
  requests.clear();
  const auto post = [&](char* bytes, std::size_t size, int peer, bool send) {
    // Both sides cut a parcel at the same steps, and MPI keeps the order between two ranks, so the
    // pieces match up. A parcel of 2.5 GiB travels as 1, 1 and 0.5 GiB; an empty one posts nothing
    // on either side.
    for (std::size_t at = 0; at < size; at += kParcelBatch) {
      const int n = static_cast<int>(std::min(kParcelBatch, size - at));
      requests.emplace_back();
      if (send) {
        MPI_Isend(bytes + at, n, MPI_BYTE, peer, kParcelTag, MPI_COMM_WORLD, &requests.back());
      } else {
        MPI_Irecv(bytes + at, n, MPI_BYTE, peer, kParcelTag, MPI_COMM_WORLD, &requests.back());
      }
    }
  };
  for (const Parcel& parcel : outgoing) {
    // The cast only lets sends and receives share post; the sending branch just reads the bytes.
    post(const_cast<char*>(parcel.bytes.data()), parcel.bytes.size(), parcel.peer, true);
  }
  for (Parcel& parcel : incoming)
    post(parcel.bytes.data(), parcel.bytes.size(), parcel.peer, false);
  MPI_Waitall(static_cast<int>(requests.size()), requests.data(), MPI_STATUSES_IGNORE);
}

void CMpiCluster::Send(int peer, const void* bytes, std::size_t size) {
  REDFINCH_ASSERT(size <= static_cast<std::size_t>(INT_MAX));
  MPI_Send(bytes, static_cast<int>(size), MPI_BYTE, peer, kMessageTag, MPI_COMM_WORLD);
}

std::size_t CMpiCluster::Receive(int peer, void* bytes, std::size_t capacity) {
  MPI_Status status;
  // Clamping a larger capacity loses nothing, since Send keeps each message within INT_MAX bytes.
  MPI_Recv(bytes, static_cast<int>(std::min<std::size_t>(capacity, INT_MAX)), MPI_BYTE, peer,
           kMessageTag, MPI_COMM_WORLD, &status);
  int count = 0;
  // The message may be shorter than the capacity, so its real size comes from the status.
  MPI_Get_count(&status, MPI_BYTE, &count);
  return static_cast<std::size_t>(count);
}

void CMpiCluster::Abort() {
  MPI_Abort(MPI_COMM_WORLD, 1);
  // MPI_Abort is not declared as never returning; the exit keeps this function's own promise.
  std::exit(1);
}

}  // namespace redfinch
