/*
 * Gives the one-rank cluster its remaining bodies: sending and receiving assert because there is
 * no peer, Abort exits, and gathering returns a copy of the caller's own bytes.
 */
#include "cluster/single_process.h"

#include <cstdlib>

#include "output/invariant.h"

namespace redfinch {

void CSingleProcess::Exchange(const std::vector<Parcel>& outgoing, std::vector<Parcel>& incoming) {
  // Empty lists are valid, as every rank calls this even without parcels.
  REDFINCH_ASSERT(outgoing.empty() && incoming.empty());
  (void)outgoing;
  (void)incoming;
}

void CSingleProcess::Send(int, const void*, std::size_t) {
  REDFINCH_ASSERT(false && "a single process has no peer");
}

std::size_t CSingleProcess::Receive(int, void*, std::size_t) {
  REDFINCH_ASSERT(false && "a single process has no peer");
  return 0;
}

void CSingleProcess::Abort() {
  std::exit(1);
}

std::vector<char> CSingleProcess::GatherBytes(const void* bytes, std::size_t size) {
  const char* const from = static_cast<const char*>(bytes);
  return std::vector<char>(from, from + size);
}

}  // namespace redfinch
