#include "cluster/cluster.h"

#include <cstdio>

#include "output/fatal_error.h"

namespace redfinch {

void ICluster::Broadcast(std::string& text) {
  std::uint64_t length = text.size();
  Broadcast(length);
  text.resize(static_cast<std::size_t>(length));
  Broadcast(text.data(), text.size());
}

void ICluster::NoteError(const std::string& message) {
  if (!fault_) fault_ = message;
}

void ICluster::Agree() {
  // The lowest rank with a fault, as the highest of the ranks' negated ones.
  const std::int64_t first = -Max(fault_ ? -Rank() : -Size());
  if (first == Size()) return;
  // The message travels from the rank that met it to the first, which reports.
  std::string message = first == Rank() ? *fault_ : std::string();
  std::uint64_t length = message.size();
  BroadcastFrom(static_cast<int>(first), &length, sizeof length);
  message.resize(static_cast<std::size_t>(length));
  BroadcastFrom(static_cast<int>(first), message.data(), message.size());
  if (IsFirst()) {
    std::fflush(stdout);
    PrintError(message);
    std::fflush(stderr);
  }
  throw RunStopped{};
}

}  // namespace redfinch
