#include <sys/stat.h>

#include "app/output/fatal_error.h"
#include "app/output/number_format.h"
#include "data/data_scan.h"
#include "data/file_writer.h"
#include "model/classifier.h"

namespace redfinch {

namespace {

// The shortest feature line the writer can produce: "0 a b c d" and a line feed.
constexpr std::int64_t kShortestFeatureLine = 10;

[[noreturn]] void FailLoad() { FatalError("Couldn't load model file."); }

double WholeDouble(std::string_view field) {
  double value = 0.0;
  if (!ParseWholeDouble(field, value)) FailLoad();
  return value;
}

}  // namespace

void CSparrowhawk::SaveModel(const std::string& fileName) const {
  FileWriter writer(fileName, "Couldn't write model file.");
  // Every line is formatted straight into the writer's buffer.
  constexpr std::size_t kLongestLine = 6 * (kMaxNumberText + 1);
  char* const start = writer.Reserve(kLongestLine);
  char* out = WriteInteger(start, dimension);
  for (const double value :
       {reserved1, reserved2, positivePrior, sumLogAbsentPos, sumLogAbsentNeg}) {
    *out++ = ' ';
    out = WriteDouble(out, value);
  }
  *out++ = '\n';
  writer.Advance(static_cast<std::size_t>(out - start));
  for (std::size_t t = 0; t < static_cast<std::size_t>(dimension); ++t) {
    char* const lineStart = writer.Reserve(kLongestLine);
    out = lineStart;
    *out++ = featureMask[t] ? '1' : '0';
    for (const double value : {logAbsentPos[t], logAbsentNeg[t], logPresentPos[t], logPresentNeg[t]}) {
      *out++ = ' ';
      out = WriteDouble(out, value);
    }
    *out++ = '\n';
    writer.Advance(static_cast<std::size_t>(out - lineStart));
  }
  writer.Commit();
}

void CSparrowhawk::LoadModel(const std::string& fileName) {
  if (!FileCanBeOpened(fileName)) FailLoad();
  LineReader reader(fileName);
  if (!reader.IsOpen()) FailLoad();
  std::string_view line;
  std::vector<std::string_view> fields;
  if (!reader.Next(line)) FailLoad();
  SplitText(line, ' ', fields);
  if (fields.size() < 6) FailLoad();
  std::int32_t d = 0;
  if (!ParseWholeInt(fields[0], d) || d < 0) FailLoad();
  reserved1 = WholeDouble(fields[1]);
  reserved2 = WholeDouble(fields[2]);
  positivePrior = WholeDouble(fields[3]);
  sumLogAbsentPos = WholeDouble(fields[4]);
  sumLogAbsentNeg = WholeDouble(fields[5]);

  // The dimension is not trusted for memory: a file too short to hold d feature lines is
  // rejected before anything is allocated for them.
  struct stat info {};
  if (::stat(fileName.c_str(), &info) != 0 ||
      static_cast<std::int64_t>(info.st_size) / kShortestFeatureLine < d) {
    FailLoad();
  }
  CheckModelFitsInMemory(d, 0);
  dimension = d;
  const std::size_t size = static_cast<std::size_t>(d);
  featureMask.clear();
  featureMask.reserve(size);
  for (std::vector<double>* table : {&logAbsentPos, &logAbsentNeg, &logPresentPos, &logPresentNeg}) {
    table->clear();
    table->reserve(size);
  }
  for (std::size_t t = 0; t < size; ++t) {
    if (!reader.Next(line)) FailLoad();
    SplitText(line, ' ', fields);
    if (fields.size() < 5 || (fields[0] != "0" && fields[0] != "1")) FailLoad();
    featureMask.push_back(fields[0] == "1");
    logAbsentPos.push_back(WholeDouble(fields[1]));
    logAbsentNeg.push_back(WholeDouble(fields[2]));
    logPresentPos.push_back(WholeDouble(fields[3]));
    logPresentNeg.push_back(WholeDouble(fields[4]));
  }
  threshold = 0.0;
}

}  // namespace redfinch
