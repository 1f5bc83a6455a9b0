// Scoring a range of lines or a whole file, the record of its results, and the scores file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/line_reader.h"
#include "data/sparse_line.h"
#include "eval/auc.h"
#include "eval/line_scorer.h"
#include "model/classifier.h"
#include "output/number_format.h"

namespace redfinch {

// What the scores file's writer stops with.
inline constexpr char kScoresWriteFailure[] = "Couldn't write scores file.";

// The scores, predicted labels and true labels of a scored line range, in file order, with the
// confusion counts and accuracy computed once when the record is built. A true label above 0 is
// positive, any other negative.
class CPredictions {
 public:
  CPredictions(std::vector<double> scoresArg, std::vector<std::int32_t> predictedArg,
               std::vector<std::int32_t> trueArg);

  // "true predicted score" per line, the score as %g with 6 significant digits. The file is
  // replaced whole, or the program stops with "Couldn't write scores file.". For a 0/1 file
  // (labels), both labels are written 0 and 1, as the file writes them.
  void WriteScores(const std::string& fileName, Labels labels = Labels::kMinusOneOne) const;
  // Area under the ROC curve; onPoint, when given, receives each point of the curve it
  // integrates. Stops the program when the record lacks one of the classes.
  double ComputeAuc(const RocPoints& onPoint = {}) const;
  // For lines scored from a 0/1 file: stops with its bad-label message when one of them had a
  // label other than 0 or 1. Nothing to check in a -1/1 file, whose scoring takes any label.
  void CheckLabels(Labels labels) const;

  std::int64_t truePositives = 0;
  std::int64_t trueNegatives = 0;
  std::int64_t falseNegatives = 0;
  std::int64_t falsePositives = 0;
  std::vector<double> scores;
  std::vector<std::int32_t> predictedLabels;
  std::vector<std::int32_t> trueLabels;
  std::int64_t count = 0;
  double accuracy = 0.0;
};

// Scores lines range.first .. range.last-1 of the file as classifier.Predict does. Earlier lines
// are read but not parsed; later ones are never read. A range whose first lies past its last is
// empty, and only its first `last` lines are read. A file that ends before range.last stops with
// "Couldn't read file (<name>).".
std::unique_ptr<CPredictions> PredictRange(const IClassifier& classifier, const InputFile& input,
                                           LineRange range);

// The same with a scorer, for a model kept as weights alone.
// Given within (a run of the file cut at line starts, as SplitFile gives), the lines of that run
// alone, numbered from 0 at its start. The labels of a 0/1 file (labels) are kept as -1 and 1,
// and any other as 0 (see CheckLabels).
std::unique_ptr<CPredictions> PredictRange(const CLineScorer& scorer, const InputFile& input,
                                           LineRange range, FilePart within = {},
                                           Labels labels = Labels::kMinusOneOne);

// Scores every line of the file in one pass, without counting them first: what counting the
// lines and then PredictRange over them gives, for a file that reads the same twice (a pipe
// does not). The file is cut into parts scored on threads of their own (0: as many as the file
// and the machine call for). Stops with "File not found (<name>).\n" when the file does not open.
// Given within (a run of the file cut at line starts, as SplitFile gives), the lines of that run
// alone. Labels as PredictRange's with a scorer.
std::unique_ptr<CPredictions> PredictFile(const CLineScorer& scorer, const InputFile& input,
                                          std::size_t parts = 0, FilePart within = {},
                                          Labels labels = Labels::kMinusOneOne);

// The longest line of a scores file.
inline constexpr std::size_t kLongestScoreLine = 3 * (kMaxNumberText + 1);
// Writes the scores file's line of one scored line at out, which has room for kLongestScoreLine
// bytes; returns the end of what it wrote.
char* WriteScoreLine(char* out, std::int32_t trueLabel, std::int32_t predicted, double score);

}  // namespace redfinch
