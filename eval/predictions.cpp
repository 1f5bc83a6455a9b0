#include "eval/predictions.h"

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
  const std::int64_t first = std::max<std::int64_t>(range.first, 0);
  const std::int64_t last = std::max(range.last, first);
  const std::size_t n = static_cast<std::size_t>(last - first);
  std::vector<double> scores(n);
  std::vector<std::int32_t> predicted(n);
  std::vector<std::int32_t> labels(n);

  LineReader reader(fileName);
  SparseInstance instance;
  std::string_view line;
  for (std::int64_t i = 0; i < last; ++i) {
    if (!reader.Next(line)) FatalError("Couldn't read file (" + fileName + ").");
    if (i < first) continue;
    const std::size_t j = static_cast<std::size_t>(i - first);
    labels[j] = ParseDataLine(line, instance);
    classifier.Predict(instance, predicted[j], scores[j]);
  }
  return std::make_unique<CPredictions>(std::move(scores), std::move(predicted),
                                        std::move(labels));
}

}  // namespace redfinch
