// Model files for weights, without the tables of a CSparrowhawk: the same text its SaveModel
// writes, and the same files its LoadModel reads and refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "data/input_file.h"
#include "model/scoring_kernel.h"

namespace redfinch {

class CWeights;

// What a model file's writer stops with.
inline constexpr char kModelWriteFailure[] = "Couldn't write model file.";
// What a model file's reader stops with.
inline constexpr char kModelLoadFailure[] = "Couldn't load model file.";

// Writes the model file of weights built from counts, as CSparrowhawk::SaveModel writes the model
// they copy to (its reserved fields are 0): byte for byte the same file. Stops with "Couldn't
// write model file." when it cannot be written.
void WriteModelFile(const CWeights& weights, const std::string& fileName);

// Reads the model file model (read as found, Reading::kAsFound) into weights: what CWeights::Build
// gives for the model CSparrowhawk::LoadModel reads from it, layout included, with the threshold 0.
// Refuses every file LoadModel refuses, with the same stop ("Couldn't load model file."), and
// throws std::bad_alloc when the weights cannot be held. A regular file is cut into at most parts
// parts read on threads of their own (0: as many as a large file and the machine call for); the
// weights are the same for any number. Every part is read from the file the first line came from: a
// file replaced or written to while it is read stops the load. afterFirstLine runs once the first
// line is read (a test replaces the file there).
void ReadModelFile(CWeights& weights, const InputFile& model, std::size_t parts = 0,
                   const std::function<void()>& afterFirstLine = {});

// What a visit of a model file is handed for each feature: its index, whether it takes part in
// scoring (its mask bit), and its logs.
using FeatureVisit =
    std::function<void(std::int32_t feature, bool takesPart, const FeatureLogs& logs)>;

// Reads the model file model (read as found) in one pass, a line at a time, and hands visit its
// features in index order; returns its dimension. Memory does not grow with the dimension, so a
// model too large to load can be visited. Refuses every file ReadModelFile refuses, with the same
// stop, once visit has seen the features before the fault.
std::int32_t VisitModelFile(const InputFile& model, const FeatureVisit& visit);

}  // namespace redfinch
