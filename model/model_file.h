// Model files for weights, without the tables of a CSparrowhawk: the same text its SaveModel
// writes, and the same files its LoadModel reads and refuses.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "data/input_file.h"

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

}  // namespace redfinch
