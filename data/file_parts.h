// Passes that share one file among threads: the file is cut into parts at line starts, each part
// is read by a thread of its own with its own reader, and the parts' results are put together in
// file order by the pass. Memory grows with the number of parts, never with the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/input_file.h"
#include "data/line_reader.h"
#include "output/fatal_error.h"

namespace redfinch {

// A part smaller than this is not worth a thread.
inline constexpr std::int64_t kMinPartBytes = std::int64_t{8} << 20;
// Beyond this many, parts bring less than their per-part tables cost.
inline constexpr std::size_t kMostParts = 8;

// How many parts a pass over input should use: one per hardware thread (at most kMostParts),
// fewer when parts would be smaller than minPartBytes; 1 for anything but a regular file.
std::size_t PartCountFor(const InputFile& input, std::int64_t minPartBytes = kMinPartBytes);
// The same for the bytes of within alone, as if they were the file.
std::size_t PartCountFor(const InputFile& input, FilePart within);

// Cuts input (of the size its first look found) into at most parts runs of nearly equal size that
// cover it in order. Each starts at a line start (byte 0, or right after a line feed), so every
// line lies whole in one part; the last runs to the end of the file, whatever it has grown to.
// Fewer parts come back when lines are longer than a part; a file that cannot be cut (not a regular
// file) is one part. Given within (a run of the file that starts at a line start and ends after a
// line feed or at the end of the file), cuts those bytes alone in the same way: for a run shared
// among processes, each of which reads a run of its own.
std::vector<FilePart> SplitFile(const InputFile& input, std::size_t parts, FilePart within = {});

// A part's reader that did not open or could not reach the part's start: the stop with "Couldn't
// read file (<name>).", which a pass that can read the file another way catches.
class UnreadablePart : public StopRequest {
 public:
  explicit UnreadablePart(const InputFile& input) : StopRequest(CouldntReadFile(input.shownName)) {}
};

// The reader of part of input, for the work of RunParts; throws UnreadablePart when it cannot
// be had, so that no part is ever read as if it were empty.
LineReader OpenPart(const InputFile& input, FilePart part,
                    std::size_t blockSize = LineReader::kBlockSize);

// The buffers of the readers of parts of one file read in turn from a few places at once (the
// pieces of one fold after another): a reader done with hands its buffer on to the next one at its
// place, so that many short parts fault in no fresh memory each. Each place is used by one thread
// at a time.
class PartReaders {
 public:
  explicit PartReaders(InputFile input, std::size_t blockSize = LineReader::kBlockSize)
      : input_(std::move(input)), blockSize_(blockSize) {}
  // Makes places 0 .. count-1; called before any thread uses them.
  void MakePlaces(std::size_t count);
  // The reader of part, as OpenPart gives it, in the buffer kept at place; throws as OpenPart
  // does.
  LineReader Open(std::size_t place, FilePart part);
  // Closes reader and keeps its buffer at place.
  void Keep(std::size_t place, LineReader&& reader);
  const InputFile& Input() const noexcept { return input_; }

 private:
  InputFile input_;
  std::size_t blockSize_;
  std::vector<std::optional<LineReader>> spares_;
};

// The readers of all parts, opened through OpenPart on the calling thread before any part runs,
// so that a shortage of descriptors stops a pass alike on every run, whatever the order the
// threads come in. Throws as OpenPart does when one cannot be had.
std::vector<LineReader> OpenParts(const InputFile& input, const std::vector<FilePart>& parts);

// Runs work(j) for j = 0 .. count-1: part 0 on the calling thread, every other on a thread of its
// own, and returns when all are done. The parts that get no thread (the system has none to give)
// run on the calling thread after part 0, in order. Then, while threads still work, the calling
// thread runs whileWaiting (when given) about every 100 ms. An exception that escapes a work is
// rethrown here once every part is done, the one of the lowest j when several do, so that no
// thread runs on after the call. One that escapes whileWaiting ends its calls, and is rethrown
// when no work's is.
void RunParts(std::size_t count, const std::function<void(std::size_t)>& work,
              const std::function<void()>& whileWaiting = {});

// RunParts over the parts of input with the zero-based number of each part's first line in the
// file: work(j, firstLine). The thread of part j counts the line feeds of part j - 1 at memory
// speed and adds them to that part's number, so part 0 starts at once and no thread counts more
// than one part. A part j - 1 that cannot be read for that throws as OpenPart does.
void RunNumberedParts(const InputFile& input, const std::vector<FilePart>& parts,
                      const std::function<void(std::size_t, std::int64_t)>& work);

}  // namespace redfinch
