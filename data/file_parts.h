// Passes that share one file among threads: the file is cut into parts at line starts, each part
// is read by a thread of its own with its own reader, and the parts' results are put together in
// file order by the pass. Memory grows with the number of parts, never with the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "data/line_reader.h"

namespace redfinch {

// A part smaller than this is not worth a thread.
inline constexpr std::int64_t kMinPartBytes = std::int64_t{8} << 20;
// Beyond this many, parts bring less than their per-part tables cost.
inline constexpr std::size_t kMostParts = 8;

// How many parts a pass over fileName should use: one per hardware thread (at most kMostParts),
// fewer when parts would be smaller than minPartBytes; 1 for anything but a regular file.
std::size_t PartCountFor(const std::string& fileName, std::int64_t minPartBytes = kMinPartBytes);

// Cuts fileName into at most parts runs of nearly equal size that cover it in order. Each starts
// at a line start (byte 0, or right after a line feed), so every line lies whole in one part; the
// last runs to the end of the file, whatever it has grown to. Fewer parts come back when lines are
// longer than a part; a file that cannot be cut (not a regular file) is one part.
std::vector<FilePart> SplitFile(const std::string& fileName, std::size_t parts);

// Runs work(j) for j = 0 .. count-1: part 0 on the calling thread, every other on a thread of its
// own, and returns when all are done. An exception that escapes a work is rethrown here, the one
// of the lowest j when several do.
void RunParts(std::size_t count, const std::function<void(std::size_t)>& work);

// RunParts over the parts of fileName with the zero-based number of each part's first line in the
// file: work(j, firstLine). The thread of part j counts the line feeds of part j - 1 at memory
// speed and adds them to that part's number, so part 0 starts at once and no thread counts more
// than one part.
void RunNumberedParts(const std::string& fileName, const std::vector<FilePart>& parts,
                      const std::function<void(std::size_t, std::int64_t)>& work);

}  // namespace redfinch
