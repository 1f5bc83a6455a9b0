/*
 * Runs the ranks of a cluster as threads of one process, joined by one Shared object. Collectives
 * pass through Gather, where each rank fills its own slot and a barrier separates writing from
 * reading. Point-to-point messages go through mailboxes under a mutex, written by Post and emptied
 * by Take. All ranks must therefore call the same collectives in the same order. RunOnRanks owns
 * the shared state, starts the threads and joins them before that state goes away.
 */
#include "support/threaded_cluster.h"
#include "output/invariant.h"

#include <algorithm>
#include <barrier>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace redfinch {

namespace {

struct Shared {
  explicit Shared(int ranks)
      : size(ranks), meeting(ranks), slots(static_cast<std::size_t>(ranks)) {}

  int size;
  std::barrier<> meeting;
  // Not guarded by the mutex: a rank writes only its own slot, and the barrier keeps the writes
  // apart from the reads.
  std::vector<std::vector<char>> slots;  // each rank's bytes of the collective at hand
  std::mutex mutex;
  std::condition_variable posted;
  // Each ordered pair has its own queue, so messages from one rank to another are taken in the
  // order they were posted.
  std::map<std::pair<int, int>, std::deque<std::vector<char>>> mail;  // by (from, to)
};

class CThreadRank final : public ICluster {
 public:
  CThreadRank(Shared& shared, int rank) : shared_(shared), rank_(rank) {}

  int Rank() const noexcept override { return rank_; }
  int Size() const noexcept override { return shared_.size; }
  bool IsSingleProcess() const noexcept override { return false; }

  std::int64_t Sum(std::int64_t value) override {
    std::int64_t sum = 0;
    for (const std::int64_t v : All(value))
      sum += v;
    return sum;
  }
  std::int64_t Max(std::int64_t value) override {
    const std::vector<std::int64_t> all = All(value);
    return *std::max_element(all.begin(), all.end());
  }
  // An exclusive prefix sum in rank order: values 5, 7, 2 give 0, 5, 12.
  std::int64_t SumBefore(std::int64_t value) override {
    const std::vector<std::int64_t> all = All(value);
    std::int64_t sum = 0;
    for (int r = 0; r < rank_; ++r)
      sum += all[static_cast<std::size_t>(r)];
    return sum;
  }
  // Every rank has to call this, though only the first has its values replaced; the others keep
  // theirs.
  void SumIntoFirst(std::int64_t* values, std::size_t count) override {
    Add(values, count, IsFirst());
  }
  void SumIntoFirst(std::uint32_t* values, std::size_t count) override {
    Add(values, count, IsFirst());
  }
  void SumEverywhere(std::uint32_t* values, std::size_t count) override {
    Add(values, count, true);
  }
  void SumEverywhere(std::int64_t* values, std::size_t count) override { Add(values, count, true); }

  void Exchange(const std::vector<Parcel>& outgoing, std::vector<Parcel>& incoming) override {
    // All parcels are posted before any is awaited. Posting does not wait for the receiver, so two
    // ranks that send to each other cannot block one another.
    for (const Parcel& parcel : outgoing) {
      REDFINCH_ASSERT(parcel.peer != rank_);
      Post(parcel.peer, parcel.bytes);
    }
    Step([&] {
      for (Parcel& parcel : incoming)
        parcel.bytes = Take(parcel.peer);
    });
  }
  void Send(int peer, const void* bytes, std::size_t size) override {
    const char* const from = static_cast<const char*>(bytes);
    // The bytes are copied into the mailbox, so the caller may reuse its buffer as soon as this
    // returns.
    Post(peer, std::vector<char>(from, from + size));
  }
  std::size_t Receive(int peer, void* bytes, std::size_t capacity) override {
    const std::vector<char> message = Take(peer);
    REDFINCH_ASSERT(message.size() <= capacity);
    std::copy_n(message.begin(), std::min(capacity, message.size()), static_cast<char*>(bytes));
    return message.size();
  }
  [[noreturn]] void Abort() override { std::abort(); }

 protected:
  std::vector<char> GatherBytes(const void* bytes, std::size_t size) override {
    std::vector<char> all;
    for (const std::vector<char>& slot : Gather(bytes, size))
      all.insert(all.end(), slot.begin(), slot.end());
    return all;
  }
  // Every rank contributes its buffer, but only the root's bytes are used, and they must have the
  // size each receiver passes.
  void BroadcastFrom(int root, void* bytes, std::size_t size) override {
    const std::vector<std::vector<char>> all = Gather(bytes, size);
    const std::vector<char>& from = all[static_cast<std::size_t>(root)];
    REDFINCH_ASSERT(from.size() == size);
    std::copy(from.begin(), from.end(), static_cast<char*>(bytes));
  }

 private:
  // Every rank's bytes, in rank order, on every rank.
  std::vector<std::vector<char>> Gather(const void* bytes, std::size_t size) {
    const char* const from = static_cast<const char*>(bytes);
    shared_.slots[static_cast<std::size_t>(rank_)].assign(from, from + size);
    // Until all ranks have arrived, some slots may still hold the bytes of the previous
    // collective.
    shared_.meeting.arrive_and_wait();
    std::vector<std::vector<char>> all = shared_.slots;
    // No rank writes its slot again before every rank has read them all.
    shared_.meeting.arrive_and_wait();
    return all;
  }
  std::vector<std::int64_t> All(std::int64_t value) {
    std::vector<std::int64_t> all;
    for (const std::vector<char>& slot : Gather(&value, sizeof value)) {
      std::int64_t v = 0;
      std::copy(slot.begin(), slot.end(), reinterpret_cast<char*>(&v));
      all.push_back(v);
    }
    return all;
  }
  // Adds every rank's values element by element into values (where into), wrapping as unsigned.
  template <typename Value>
  void Add(Value* values, std::size_t count, bool into) {
    // Gathering comes before the test of into, because a rank that discards the sum must still
    // arrive at both barriers. All ranks must pass the same count, since that many values are read
    // from each slot.
    const std::vector<std::vector<char>> all = Gather(values, count * sizeof(Value));
    if (!into) return;
    using Unsigned = std::make_unsigned_t<Value>;
    // The sums start at zero because the gathered slots include this rank's own values. Unsigned
    // arithmetic makes overflow well defined: in 32 bits, 4294967295 + 2 gives 1.
    std::vector<Unsigned> sums(count, 0);
    std::vector<Unsigned> addend(count);
    for (const std::vector<char>& slot : all) {
      std::memcpy(addend.data(), slot.data(), count * sizeof(Value));
      for (std::size_t j = 0; j < count; ++j)
        sums[j] = static_cast<Unsigned>(sums[j] + addend[j]);
    }
    std::memcpy(values, sums.data(), count * sizeof(Value));
  }
  void Post(int to, std::vector<char> bytes) {
    {
      const std::lock_guard<std::mutex> lock(shared_.mutex);
      shared_.mail[{rank_, to}].push_back(std::move(bytes));
    }
    // One condition variable serves all mailboxes, so waking a single thread could pick a rank
    // that waits for a different sender.
    shared_.posted.notify_all();
  }
  std::vector<char> Take(int from) {
    std::unique_lock<std::mutex> lock(shared_.mutex);
    // Indexing creates an empty box if nothing was posted yet. The reference stays valid during
    // the wait, as a std::map does not move its elements when others are inserted.
    std::deque<std::vector<char>>& box = shared_.mail[{from, rank_}];
    shared_.posted.wait(lock, [&] { return !box.empty(); });
    std::vector<char> bytes = std::move(box.front());
    box.pop_front();
    return bytes;
  }

  Shared& shared_;
  int rank_;
};

}  // namespace

void RunOnRanks(int ranks, const std::function<void(ICluster& cluster)>& work) {
  REDFINCH_ASSERT(ranks >= 1);
  Shared shared(ranks);
  std::vector<std::exception_ptr> thrown(static_cast<std::size_t>(ranks));
  std::vector<std::thread> threads;
  for (int r = 0; r < ranks; ++r) {
    // r is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, r] {
      CThreadRank rank(shared, r);
      try {
        work(rank);
      } catch (...) {
        thrown[static_cast<std::size_t>(r)] = std::current_exception();
      }
    });
  }
  // All threads are joined before any exception goes on, since they use shared and thrown by
  // reference. If several ranks threw, the lowest rank's exception is the one rethrown.
  for (std::thread& thread : threads)
    thread.join();
  for (const std::exception_ptr& e : thrown) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace redfinch
