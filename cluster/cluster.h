// The processes of a run, its ranks, and what they do together: sums, maxima, bytes passed
// between them and the agreement on errors. Every rank calls the same collectives in the same
// order. A run of one process is a cluster of one rank, where every collective hands back what it
// is given.
#pragma once

#include <cassert>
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

class ICluster {
 public:
  virtual ~ICluster() = default;

  virtual int Rank() const noexcept = 0;
  virtual int Size() const noexcept = 0;
  bool IsFirst() const noexcept { return Rank() == 0; }
  // Whether this is the one process of an ordinary run, not a launcher's ranks (even a single
  // one): only such a process reads a pipe or standard input, whose bytes no other process sees,
  // and draws the progress bar. The ranks of a launcher each read a run of a file by its name.
  virtual bool IsSingleProcess() const noexcept = 0;

  // The sum and the maximum of value over the ranks, on every rank.
  virtual std::int64_t Sum(std::int64_t value) = 0;
  virtual std::int64_t Max(std::int64_t value) = 0;
  // The sum of value over the ranks before this one (0 on the first).
  virtual std::int64_t SumBefore(std::int64_t value) = 0;
  // Adds values[0 .. count-1] of every rank element by element into those of the first rank. The
  // other ranks' values are left as they were. 32-bit sums wrap.
  virtual void SumIntoFirst(std::int64_t* values, std::size_t count) = 0;
  virtual void SumIntoFirst(std::uint32_t* values, std::size_t count) = 0;
  // Adds values[0 .. count-1] of every rank element by element, into those of every rank. 32-bit
  // sums wrap.
  virtual void SumEverywhere(std::uint32_t* values, std::size_t count) = 0;
  virtual void SumEverywhere(std::int64_t* values, std::size_t count) = 0;

  // Every rank's values (plain records), one rank after another in rank order, on every rank.
  // The lists together must be short: their bytes are counted in ints.
  template <typename Value>
  std::vector<Value> GatherEverywhere(const std::vector<Value>& values) {
    static_assert(std::is_trivially_copyable_v<Value>, "values travel as bytes");
    const std::vector<char> bytes = GatherBytes(values.data(), values.size() * sizeof(Value));
    std::vector<Value> all(bytes.size() / sizeof(Value));
    if (!all.empty()) std::memcpy(all.data(), bytes.data(), bytes.size());
    return all;
  }

  // The first rank's size bytes at bytes, on every rank (which hold room for them).
  void Broadcast(void* bytes, std::size_t size) { BroadcastFrom(0, bytes, size); }
  // The first rank's text, on every rank.
  void Broadcast(std::string& text);
  // The first rank's value (a plain record), on every rank.
  template <typename Value>
  void Broadcast(Value& value) {
    static_assert(std::is_trivially_copyable_v<Value>, "values travel as bytes");
    Broadcast(&value, sizeof value);
  }

  // Sends every parcel of outgoing to its peer, and fills every parcel of incoming with the bytes
  // its peer sends this rank; two ranks list the parcels between them in the same order, and no
  // rank lists itself. Every rank calls it, with parcels or without. The sizes travel first; then
  // the ranks agree that every receiver has the memory for its parcels (Agree).
  virtual void Exchange(const std::vector<Parcel>& outgoing, std::vector<Parcel>& incoming) = 0;

  // Sends size bytes to peer, which takes them with Receive; the messages between two ranks
  // arrive in the order they were sent. A send may wait until the peer receives.
  virtual void Send(int peer, const void* bytes, std::size_t size) = 0;
  // Waits for the next message from peer, of at most capacity bytes, and puts it at bytes;
  // returns its size.
  virtual std::size_t Receive(int peer, void* bytes, std::size_t capacity) = 0;

  // Ends every rank at once with status 1: for a failure where the ranks can agree no more.
  [[noreturn]] virtual void Abort() = 0;

  // Runs work on this rank; a stop or a failed allocation is kept as this rank's fault, and then
  // the ranks agree (Agree). A single process agrees with itself: its errors go on as they are,
  // to the one catch at the entry point, so that code run in steps stops alike with or without a
  // cluster around it.
  template <typename Work>
  void Step(Work&& work) {
    if (IsSingleProcess()) {
      work();
      return;
    }
    try {
      work();
    } catch (const StopRequest& stop) {
      NoteError(stop.message());
    } catch (const std::bad_alloc&) {
      NoteError(kOutOfMemory);
    }
    Agree();
  }
  // Keeps message as this rank's fault, unless it has one already.
  void NoteError(const std::string& message);
  // Every rank tells whether it has a fault. When one has, the first rank prints the fault of the
  // lowest rank that has one ("Error:" and its message), and every rank throws RunStopped. The
  // ranks agree after each pass over their runs of a file, and the runs follow the file's order,
  // so that is the fault a single process reading the whole file stops with.
  void Agree();

 protected:
  // Every rank's size bytes at bytes, one rank after another, on every rank.
  virtual std::vector<char> GatherBytes(const void* bytes, std::size_t size) = 0;
  // Rank root's size bytes at bytes, on every rank.
  virtual void BroadcastFrom(int root, void* bytes, std::size_t size) = 0;

 private:
  std::optional<std::string> fault_;
};

}  // namespace redfinch
