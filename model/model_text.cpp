/*
 * Converts between a model file's first line and its six space-separated numbers; the writer takes
 * its scalars as a bare array, so callers must pass them in the order the parser stores them.
 */
#include "model/model_text.h"

namespace redfinch::model_text {

bool ParseHeaderLine(std::string_view line, ModelHeader& header) {
  std::vector<std::string_view> fields;
  SplitText(line, ' ', fields);
  if (fields.size() < 6) return false;
  if (!ParseWholeInt(fields[0], header.dimension) || header.dimension < 0) return false;
  // Fields are stored as they parse, so a false return can leave header partly overwritten.
  return ParseWholeDouble(fields[1], header.reserved1) &&
         ParseWholeDouble(fields[2], header.reserved2) &&
         ParseWholeDouble(fields[3], header.positivePrior) &&
         ParseWholeDouble(fields[4], header.sumLogAbsentPos) &&
         ParseWholeDouble(fields[5], header.sumLogAbsentNeg);
}

// Writes the first line of a model file.
char* WriteHeader(char* out, std::int64_t dimension, const double (&scalars)[5]) {
  out = WriteInteger(out, dimension);
  for (const double value : scalars) {
    *out++ = ' ';
    out = WriteDouble(out, value);
  }
  *out++ = '\n';
  return out;
}

void WriteHeader(FileWriter& writer, std::int64_t dimension, const double (&scalars)[5]) {
  // Room for six numbers, each followed by one space or line feed; Advance gets only the length
  // actually written.
  char* const start = writer.Reserve(kLongestHeader);
  writer.Advance(static_cast<std::size_t>(WriteHeader(start, dimension, scalars) - start));
}

}  // namespace redfinch::model_text
