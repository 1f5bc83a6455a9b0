// The classifier interface and the Bernoulli naive Bayes model behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "data/input_file.h"
#include "data/memory_reach.h"
#include "data/sparse_line.h"

namespace redfinch {

class IClassifier {
 public:
  virtual ~IClassifier() {}
  // Trains on lines 0 .. lineCount-1 of the file (fewer if it ends sooner).
  virtual void Train(const InputFile& input, std::int64_t lineCount, std::int64_t dimension) = 0;
  // The log-odds of class 1 against class -1.
  virtual double Score(const SparseInstance& instance) const = 0;
  // 1 when Score - threshold > 0, else -1.
  virtual std::int32_t PredictLabel(const SparseInstance& instance) const = 0;
  // Score once, and the label that score gives.
  virtual void Predict(const SparseInstance& instance, std::int32_t& label,
                       double& score) const = 0;
};

// Throws std::bad_alloc when a model of this dimension (plus extraBytesPerFeature for the
// caller's own per-feature arrays) cannot be held, as CheckFeatureTablesFit judges.
void CheckModelFitsInMemory(std::int64_t dimension, std::uint64_t extraBytesPerFeature);

class CSparrowhawk : public IClassifier {
 public:
  CSparrowhawk() = default;

  void Train(const InputFile& input, std::int64_t lineCount, std::int64_t dimension) override;
  double Score(const SparseInstance& instance) const override;
  std::int32_t PredictLabel(const SparseInstance& instance) const override;
  void Predict(const SparseInstance& instance, std::int32_t& label, double& score) const override;

  // One streaming pass: uses the lines of readRange outside skipRange (those are read, never
  // parsed). The prior is the class-1 lines used divided by lineCount.
  void TrainOnRange(const InputFile& input, std::int64_t lineCount, std::int64_t dimension,
                    LineRange readRange, LineRange skipRange);
  // TrainOnRange with the file cut into at most `parts` parts that are counted side by side
  // (TrainWeights, then the weights copied to the tables). The model is the same for any number
  // of parts.
  void TrainOnParts(const InputFile& input, std::int64_t lineCount, std::int64_t dimension,
                    LineRange readRange, LineRange skipRange, std::size_t parts);
  void SaveModel(const std::string& fileName) const;
  void LoadModel(const std::string& fileName);

  std::int32_t dimension = 0;
  double positivePrior = 0.0;
  double threshold = 0.0;
  double reserved1 = 0.0;  // carried through the model file, never used
  double reserved2 = 0.0;
  std::vector<bool> featureMask;
  std::vector<double> logPresentPos;
  std::vector<double> logAbsentPos;
  std::vector<double> logPresentNeg;
  std::vector<double> logAbsentNeg;
  double sumLogAbsentPos = 0.0;
  double sumLogAbsentNeg = 0.0;
};

// The fatal messages of training, shared by every pass that trains.
// A label that is not one of the file's two: "-1 or 1", or "0 or 1" in a 0/1 file.
[[noreturn]] void FailBadLabel(Labels labels = Labels::kMinusOneOne);
[[noreturn]] void FailIndexAboveDimension(std::int64_t dimension, std::int32_t index);
[[noreturn]] void FailNegativeIndex(std::int32_t index);

}  // namespace redfinch
