#include "model/cluster_weights.h"

namespace redfinch {

void BroadcastWeights(CWeights& model, ICluster& cluster) {
  CWeights::Shape shape{};
  if (cluster.IsFirst()) shape = model.GetShape();
  cluster.Broadcast(shape);
  cluster.Step([&] {
    if (!cluster.IsFirst()) model.Reshape(shape);
  });
  // The first rank's tables are sent; on the others the same call fills them.
  model.ForEachTable([&](auto* bytes, std::size_t size) { cluster.Broadcast(bytes, size); });
}

}  // namespace redfinch
