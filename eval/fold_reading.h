// How the folds' lines are read: a contiguous fold's lines in one piece by a reader that walks the
// file, or in the pieces the scan placed, at once; and a fold's lines counted at its turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "data/file_parts.h"
#include "data/input_file.h"
#include "data/line_reader.h"
#include "data/sparse_line.h"
#include "eval/fold_counts.h"
#include "eval/sparse_counts.h"

namespace redfinch {

// The lines [first, last) read in one piece by reader, which walks the file and whose next line
// is readerLine: it skips to first, runs work(reader, first, last - first, 0), and is then at
// last. A file that ends before last stops the program with "Couldn't read file (<name>).".
void ReadInOnePiece(
    LineReader& reader, std::int64_t& readerLine, std::int64_t first, std::int64_t last,
    const InputFile& input,
    const std::function<bool(LineReader&, std::int64_t, std::int64_t, std::size_t)>& work);

// Runs work(reader, first line, lines, piece) at once, each piece with a reader of its own, over
// the pieces the scan placed for fold clipped to the lines share: within a rank's run (whose
// bytes are run and lines runLines), a piece that starts before the run starts with it, and one
// that ends after it ends with it. A piece whose start the scan did not reach stops the program
// with "Couldn't read file (<name>).". Piece m is read by the reader of place m of readers, which
// the pieces of one fold after another share. beside, when given, runs at the same time on a
// thread of its own.
void ReadInPieces(
    const FoldPieces& pieces, std::int32_t fold, LineRange share, FilePart run, LineRange runLines,
    PartReaders& readers,
    const std::function<bool(LineReader&, std::int64_t, std::int64_t, std::size_t)>& work,
    const std::function<void()>& beside = {});

// Counts the lines reader gives next, up to lines of them, as a fold that the scan did not keep is
// counted at its turn: each line training takes into tally (sized to the dimension, and left empty
// again), and the features of a line it refuses listed with no counts, as the fold's scoring reads
// the model there. complete: whether the reader held that many lines. labels: how the file writes
// its classes.
CSparseCounts CountFoldLines(LineReader& reader, std::int64_t lines, std::int64_t dimension,
                             CFoldTally& tally, Labels labels, bool& complete);

}  // namespace redfinch
