// A data file as the ranks of a cluster read it.
#pragma once

#include <cstdint>

#include "data/data_scan.h"
#include "data/file_parts.h"
#include "data/input_file.h"

namespace redfinch {

// The input file, the run of bytes of this rank, its lines, and the number of its first line in
// the file.
struct RankLines {
  InputFile input;
  FilePart run;
  FileLayout layout;
  std::int64_t firstLine = 0;
  std::int64_t lineCount = 0;  // of the whole file
};

}  // namespace redfinch
