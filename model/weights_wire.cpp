/*
 * Carries weights to another process: GetShape records the table sizes and scalars, and Reshape
 * sizes another object's tables to match, whose bytes must then be filled through ForEachTable
 * before scoring.
 */
#include "model/weights_wire.h"

#include "model/weights.h"

namespace redfinch {

CWeights::Shape CWeights::GetShape() const {
  return {compact_ ? 1u : 0u,
          thinned_ ? 1u : 0u,
          dimension_,
          entries_.size(),
          thin_.blocks.size(),
          thin_.entries.size(),
          thin_.count,
          positivePairs_.size(),
          negativePairs_.size(),
          packed_.size(),
          packedMask_.size(),
          {positivePrior_, sumLogAbsentPos_, sumLogAbsentNeg_, threshold_}};
}

void CWeights::Reshape(const Shape& shape) {
  compact_ = shape.compact != 0;
  thinned_ = shape.thinned != 0;
  dimension_ = shape.dimension;
  entries_.Resize(shape.entries);
  thin_ = {};
  thin_.blocks.resize(shape.thinBlocks);
  thin_.entries.resize(shape.thinEntries);
  thin_.count = shape.thinCount;
  positivePairs_.resize(shape.positivePairs);
  negativePairs_.resize(shape.negativePairs);
  packed_.Resize(shape.packed);
  packedMask_.resize(shape.packedMask);
  // The shape does not hold start_: SetScalars derives it again from the first three scalars, so
  // their order must match GetShape's.
  SetScalars(shape.scalars[0], shape.scalars[1], shape.scalars[2], shape.scalars[3]);
}

}  // namespace redfinch
