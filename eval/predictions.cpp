#include "eval/predictions.h"

#include <algorithm>

#include "app/output/fatal_error.h"
#include "app/output/number_format.h"
#include "data/file_writer.h"

namespace redfinch {

CPredictions::CPredictions(std::vector<double> scoresArg, std::vector<std::int32_t> predictedArg,
                           std::vector<std::int32_t> trueArg)
    : scores(std::move(scoresArg)),
      predictedLabels(std::move(predictedArg)),
      trueLabels(std::move(trueArg)),
      count(static_cast<std::int64_t>(scores.size())) {
  for (std::size_t j = 0; j < scores.size(); ++j) {
    const std::int32_t t = trueLabels[j];
    const std::int32_t p = predictedLabels[j];
    if (t > 0) {
      ++(p > 0 ? truePositives : falseNegatives);
    } else {
      ++(p < 0 ? trueNegatives : falsePositives);
    }
  }
  accuracy = static_cast<double>(truePositives + trueNegatives) / static_cast<double>(count);
}

void CPredictions::WriteScores(const std::string& fileName) const {
  FileWriter writer(fileName, "Couldn't write scores file.");
  constexpr std::size_t kLongestLine = 3 * (kMaxNumberText + 1);
  for (std::size_t j = 0; j < scores.size(); ++j) {
    char* const start = writer.Reserve(kLongestLine);
    char* out = WriteInteger(start, trueLabels[j]);
    *out++ = ' ';
    out = WriteInteger(out, predictedLabels[j]);
    *out++ = ' ';
    out = WriteDouble(out, scores[j]);
    *out++ = '\n';
    writer.Advance(static_cast<std::size_t>(out - start));
  }
  writer.Commit();
}

std::unique_ptr<CPredictions> PredictRange(const IClassifier& classifier,
                                           const std::string& fileName, LineRange range) {
  const std::int64_t last = std::max<std::int64_t>(range.last, 0);
  const std::int64_t first = std::clamp<std::int64_t>(range.first, 0, last);
  // Sized once; reserved rather than zero-filled, since every element is written once.
  const auto n = static_cast<std::size_t>(last - first);
  std::vector<double> scores;
  std::vector<std::int32_t> predicted;
  std::vector<std::int32_t> labels;
  scores.reserve(n);
  predicted.reserve(n);
  labels.reserve(n);

  LineReader reader(fileName);
  SparseInstance instance;
  std::string_view line;
  for (std::int64_t i = 0; i < last; ++i) {
    if (!reader.Next(line)) FatalError("Couldn't read file (" + fileName + ").");
    if (i < first) continue;  // read only to get past it
    labels.push_back(ParseDataLine(line, instance));
    std::int32_t label = 0;
    double score = 0.0;
    classifier.Predict(instance, label, score);
    predicted.push_back(label);
    scores.push_back(score);
  }
  return std::make_unique<CPredictions>(std::move(scores), std::move(predicted), std::move(labels));
}

}  // namespace redfinch
