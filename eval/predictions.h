// Scoring a range of lines, the record of its results, the scores file and the AUC.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/line_reader.h"
#include "data/sparse_line.h"
#include "model/classifier.h"
#include "model/packed_weights.h"

namespace redfinch {

// The scores, predicted labels and true labels of a scored line range, in file order, with the
// confusion counts and accuracy computed once when the record is built. A true label above 0 is
// positive, any other negative.
class CPredictions {
 public:
  CPredictions(std::vector<double> scoresArg, std::vector<std::int32_t> predictedArg,
               std::vector<std::int32_t> trueArg);

  // "true predicted score" per line, the score as %g with 6 significant digits. The file is
  // replaced whole, or the program stops with "Couldn't write scores file.".
  void WriteScores(const std::string& fileName) const;
  // Area under the ROC curve. Stops the program when the record lacks one of the classes.
  double ComputeAuc() const;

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

// What scoring gives for each line, in file order.
struct ScoredLines {
  std::vector<double> scores;
  std::vector<std::int32_t> predicted;
  std::vector<std::int32_t> labels;  // the lines' own labels
};

// A CSparrowhawk's scoring of data lines, in the fastest layout its values allow, with the
// scores and labels of CSparrowhawk::Predict bit for bit. Nothing changes after construction, so
// parts of a file may be scored at the same time.
class CLineScorer {
 public:
  explicit CLineScorer(const CSparrowhawk& model);

  // Scores the next lines of reader, up to maxLines of them or to the end of the file, appending
  // to out; returns how many it scored. bytes, when above 0, is about what the reader has left,
  // and only serves to size out once the first lines show how long a line is.
  std::int64_t ScoreLines(LineReader& reader, std::int64_t maxLines, std::int64_t bytes,
                          ScoredLines& out) const;

 private:
  bool compact_ = false;
  CCompactWeights compactWeights_;
  CPackedWeights packedWeights_;  // for models whose values are too varied for compact ones
};

// Scores lines range.first .. range.last-1 of the file as classifier.Predict does. Earlier lines
// are read but not parsed; later ones are never read. A range whose first lies past its last is
// empty, and only its first `last` lines are read. A file that ends before range.last stops with
// "Couldn't read file (<name>).".
std::unique_ptr<CPredictions> PredictRange(const IClassifier& classifier,
                                           const std::string& fileName, LineRange range);

// Scores every line of the file in one pass, without counting them first: what counting the
// lines and then PredictRange over them gives, for a file that reads the same twice (a pipe
// does not). The file is cut into parts scored on threads of their own (0: as many as the file
// and the machine call for). Stops with "File not found (<name>).\n" when the file does not open.
std::unique_ptr<CPredictions> PredictFile(const CLineScorer& scorer, const std::string& fileName,
                                          std::size_t parts = 0);

// The AUC of one fold, trained and scored the straightforward way: a training pass over the
// whole file skipping the fold, then a scoring pass up to the fold's end. The reference that the
// counted evaluation must match bit for bit.
double EvaluateFold(const std::string& fileName, std::int64_t lineCount, std::int64_t dimension,
                    std::int32_t folds, std::int32_t fold);
// Fold i is [FoldStart(i), FoldStart(i + 1)); the last fold always ends at the last line.
std::int64_t FoldStart(std::int64_t lineCount, std::int32_t folds, std::int32_t fold);

}  // namespace redfinch
