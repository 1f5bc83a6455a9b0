// A data file as the ranks of a cluster read it.
#pragma once

#include <cstdint>
#include <utility>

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

// A whole file read by one process, in the parts of layout: its run is every byte, and its first
// line is line 0.
inline RankLines WholeFile(InputFile input, FileLayout layout) {
  RankLines lines;
  lines.input = std::move(input);
  lines.lineCount = layout.lineCount;
  lines.layout = std::move(layout);
  return lines;
}

// The same with the file as one part of lineCount lines.
inline RankLines WholeFile(InputFile input, std::int64_t lineCount) {
  FileLayout layout;
  layout.parts = {FilePart{}};
  layout.firstLines = {0};
  layout.lineCount = lineCount;
  return WholeFile(std::move(input), std::move(layout));
}

}  // namespace redfinch
