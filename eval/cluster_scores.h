// The scores file of lines scored on the ranks of a cluster.
#pragma once

#include <string>

#include "cluster/cluster.h"
#include "eval/predictions.h"

namespace redfinch {

// Writes the scores file of every rank's predictions, the ranks' lines in rank order: the same
// bytes as CPredictions::WriteScores of all of them, replaced whole (renamed into place only when
// every rank got through), or the run stops with "Couldn't write scores file.". The first rank
// makes the file and writes its own lines; into a regular file every other rank writes its lines
// itself, at the offset that the bytes of the ranks before it give, and to a device or a pipe it
// sends them to the first rank, which writes them in rank order. Every rank calls it.
void WriteScoresOnCluster(const CPredictions& predictions, const std::string& fileName,
                          Labels labels, ICluster& cluster);

}  // namespace redfinch
