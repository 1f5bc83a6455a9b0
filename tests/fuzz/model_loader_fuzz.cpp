// The model-file loader on arbitrary files. LoadModel itself runs (its fatal stop is caught as an
// exception); it must load exactly the files that a plain reference reader accepts, with the same
// numbers, and refuse the rest with "Couldn't load model file.". A loaded model scores as the
// naive Bayes formula gives with its numbers, and saving it writes the printf-%g text of them,
// which loads again. Read into weights, by one reader or in parts, a file is refused alike, or
// gives the weights of the model LoadModel loads.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/conversions.h"
#include "fuzz_support.h"
#include "model/classifier.h"
#include "model/model_file.h"
#include "model/weights.h"
#include "output/fatal_error.h"

namespace redfinch::fuzz {
namespace {

// The numbers of a model file as the reference reader sees them. Each table gets one entry per
// feature line, as the mask does, so after a full load all of them have dimension entries.
struct ReferenceModel {
  std::int32_t dimension = 0;
  double scalars[5] = {};  // reserved1, reserved2, prior, sumLogAbsentPos, sumLogAbsentNeg
  std::vector<bool> mask;
  std::vector<double> tables[4];  // absentPos, absentNeg, presentPos, presentNeg: file order
};

// Accepts an optional sign and digits up to the end of the text. "+5" gives 5 and "-0" gives 0,
// while "", "-", "-1" and "5x" give nothing.
std::optional<std::int32_t> WholeDimension(std::string_view text) {
  std::size_t i = text.empty() || (text[0] != '+' && text[0] != '-') ? 0 : 1;
  const bool negative = i == 1 && text[0] == '-';
  if (i == text.size()) return std::nullopt;
  long long value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // Testing after every digit also keeps the long long from overflowing: value is at most
    // INT_MAX before the next multiplication by ten, however many digits follow.
    if (value > INT_MAX) return std::nullopt;  // also refuses -2147483648: no such dimension
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<double> WholeNumber(std::string_view text) {
  // These four spellings are matched exactly, because strtod alone would also take "INF",
  // "infinity" or leading white space.
  if (text == "nan" || text == "-nan" || text == "inf" || text == "-inf") {
    return std::strtod(std::string(text).c_str(), nullptr);
  }
  if (!IsDecimalNumber(text)) return std::nullopt;
  const double value = std::strtod(std::string(text).c_str(), nullptr);
  // A decimal number too large for a double, such as 1e999, becomes infinite in strtod and is
  // refused; only the spelled-out words above may give an infinity.
  if (std::isinf(value)) return std::nullopt;
  return value;
}

// Reads the header line, then one line per feature, and gives up at the first field that does not
// fit. Fields beyond those needed and lines after the last feature are ignored.
std::optional<ReferenceModel> ReferenceLoad(std::string_view bytes) {
  const std::vector<std::string_view> lines = ReferenceLines(bytes);
  if (lines.empty()) return std::nullopt;
  std::vector<std::string_view> fields = ReferenceSplit(lines[0], ' ');
  // The dimension and the five scalars make six fields. Two spaces in a row produce an empty
  // field, which then fails as a number.
  if (fields.size() < 6) return std::nullopt;
  ReferenceModel model;
  const std::optional<std::int32_t> dimension = WholeDimension(fields[0]);
  if (!dimension) return std::nullopt;
  model.dimension = *dimension;
  for (int s = 0; s < 5; ++s) {
    const std::optional<double> value = WholeNumber(fields[1 + s]);
    if (!value) return std::nullopt;
    model.scalars[s] = *value;
  }
  // Checked before the loop so that lines[1 + t] stays in range. The subtraction cannot wrap,
  // since an empty file has returned already.
  if (lines.size() - 1 < static_cast<std::size_t>(model.dimension)) return std::nullopt;
  for (std::int32_t t = 0; t < model.dimension; ++t) {
    fields = ReferenceSplit(lines[1 + t], ' ');
    if (fields.size() < 5 || (fields[0] != "0" && fields[0] != "1")) return std::nullopt;
    model.mask.push_back(fields[0] == "1");
    for (int k = 0; k < 4; ++k) {
      const std::optional<double> value = WholeNumber(fields[1 + k]);
      if (!value) return std::nullopt;
      model.tables[k].push_back(*value);
    }
  }
  return model;
}

void CheckSameModel(const CSparrowhawk& model, const ReferenceModel& reference) {
  FUZZ_CHECK(model.dimension == reference.dimension, "dimension");
  const double scalars[5] = {model.reserved1, model.reserved2, model.positivePrior,
                             model.sumLogAbsentPos, model.sumLogAbsentNeg};
  for (int s = 0; s < 5; ++s)
    FUZZ_CHECK(SameDouble(scalars[s], reference.scalars[s]), "scalar");
  // The file holds no threshold, so a loaded model must have it at zero.
  FUZZ_CHECK(model.threshold == 0.0, "threshold");
  FUZZ_CHECK(model.featureMask == reference.mask, "mask");
  const std::vector<double>* tables[4] = {&model.logAbsentPos, &model.logAbsentNeg,
                                          &model.logPresentPos, &model.logPresentNeg};
  for (int k = 0; k < 4; ++k) {
    // Equal sizes are established first, because the loop indexes both tables by the same t.
    FUZZ_CHECK(tables[k]->size() == reference.tables[k].size(), "table size");
    for (std::size_t t = 0; t < tables[k]->size(); ++t) {
      FUZZ_CHECK(SameDouble((*tables[k])[t], reference.tables[k][t]), "table entry");
    }
  }
}

// The score by the formula, in its order of operations, with the size of its terms: another
// order of the same additions may round differently, by at most a few ulps of that size.
double ReferenceScore(const ReferenceModel& model, const SparseInstance& instance,
                      double& magnitude) {
  // The prior is whatever number the file gave. Outside 0 to 1 one of the logarithms is NaN, and
  // at exactly 0 or 1 one is infinite; CheckScores allows for both through the magnitude.
  const double prior = model.scalars[2];
  double positive = std::log(prior) + model.scalars[3];
  double negative = std::log(1.0 - prior) + model.scalars[4];
  magnitude = std::fabs(positive) + std::fabs(negative);
  for (const SparseFeature& feature : instance) {
    const std::int32_t i = feature.index;
    if (i < 0 || i >= model.dimension || !model.mask[static_cast<std::size_t>(i)]) continue;
    // The starting sums stand for all features being absent, so a present one adds its present log
    // and takes its absent log back. With -1 present and -0.5 absent, positive falls by 0.5.
    positive = (model.tables[2][i] + positive) - model.tables[0][i];
    negative = (negative + model.tables[3][i]) - model.tables[1][i];
    for (int k = 0; k < 4; ++k)
      magnitude += std::fabs(model.tables[k][i]);
  }
  return positive - negative;
}

void CheckScores(const CSparrowhawk& model, const ReferenceModel& reference) {
  const std::int32_t d = reference.dimension;
  // The empty instance gives the bare starting score. The second one holds only indices outside 0
  // to d - 1, which must be skipped and so give the same score.
  std::vector<SparseInstance> instances = {{}, {{INT_MIN, 0}, {-1, 0}, {d, 0}, {INT_MAX, 0}}};
  if (d > 0) {
    instances.push_back({{0, 0}});
    // A repeated index counts twice here, as ReferenceScore does not remove duplicates.
    instances.push_back({{0, 0}, {0, 0}});
    instances.push_back({{d - 1, 0}, {d, 0}});
    SparseInstance all;
    // The cap of 64 features bounds the work for files with a large dimension.
    for (std::int32_t i = 0; i < d && i < 64; ++i)
      all.push_back({i, 0});
    instances.push_back(all);
  }
  for (const SparseInstance& instance : instances) {
    double magnitude = 0;
    const double expected = ReferenceScore(reference, instance, magnitude);
    const double score = model.Score(instance);
    // Passes on identical bits or on a difference within the rounding allowance: a magnitude of 50
    // permits 5e-11. When the magnitude is infinite or NaN, any score passes, since the order of
    // additions can then decide between an infinity and NaN.
    const bool close = SameDouble(score, expected) ||
                       (std::isfinite(score) && std::isfinite(expected) &&
                        std::fabs(score - expected) <= 1e-12 * magnitude) ||
                       std::isinf(magnitude) || std::isnan(magnitude);
    FUZZ_CHECK(close, "score " + PrintfG(score) + ", formula " + PrintfG(expected));
    std::int32_t label = 0;
    double predicted = 0;
    model.Predict(instance, label, predicted);
    FUZZ_CHECK(SameDouble(predicted, score), "Predict's score differs from Score");
    // A score of zero or NaN is not greater than zero, so both give -1.
    FUZZ_CHECK(label == (score > 0 ? 1 : -1), "label of score " + PrintfG(score));
    FUZZ_CHECK(model.PredictLabel(instance) == label, "PredictLabel differs from Predict");
  }
}

// ReadModelFile in parts parts: refused as LoadModel refused the file (model is null then), or
// the weights built from the model it loaded.
void CheckReadIntoWeights(const std::string& path, const CSparrowhawk* model, std::size_t parts) {
  CWeights weights;
  try {
    ReadModelFile(weights, InputFileFor(path, Reading::kAsFound), parts);
  } catch (const StopRequest& stop) {
    FUZZ_CHECK(stop.message() == "Couldn't load model file.",
               "weights' message: " + stop.message());
    FUZZ_CHECK(model == nullptr, "weights refused a file LoadModel loads");
    return;
  }
  // Fail does not return, so the model is known to be there when it is dereferenced below.
  FUZZ_CHECK(model != nullptr, "weights read a file LoadModel refuses");
  CWeights expected;
  expected.Build(*model);
  // The sizes must match before the loop asks both objects for feature t.
  FUZZ_CHECK(weights.size() == expected.size(), "weights' dimension");
  FUZZ_CHECK(weights.IsCompact() == expected.IsCompact(), "weights' layout");
  FUZZ_CHECK(SameDouble(weights.PositivePrior(), expected.PositivePrior()), "weights' prior");
  FUZZ_CHECK(SameDouble(weights.SumLogAbsentPos(), expected.SumLogAbsentPos()), "weights' sum");
  FUZZ_CHECK(SameDouble(weights.SumLogAbsentNeg(), expected.SumLogAbsentNeg()), "weights' sum");
  for (std::size_t t = 0; t < expected.size(); ++t) {
    bool takesPart = false;
    bool expectedPart = false;
    const FeatureLogs logs = weights.LogsOf(t, takesPart);
    const FeatureLogs expectedLogs = expected.LogsOf(t, expectedPart);
    FUZZ_CHECK(takesPart == expectedPart, "weights' mask");
    // For a feature masked out in both, the logs are not compared; only the mask has to agree.
    if (!takesPart) continue;
    FUZZ_CHECK(SameDouble(logs.presentPos, expectedLogs.presentPos) &&
                   SameDouble(logs.absentPos, expectedLogs.absentPos) &&
                   SameDouble(logs.presentNeg, expectedLogs.presentNeg) &&
                   SameDouble(logs.absentNeg, expectedLogs.absentNeg),
               "weights' logs");
  }
}

// Writes the fields in the order ReferenceLoad reads them, each line ending in a line feed. A
// dimension of 0 gives the header line alone.
std::string ReferenceText(const CSparrowhawk& model) {
  std::string text = std::to_string(model.dimension);
  for (const double value : {model.reserved1, model.reserved2, model.positivePrior,
                             model.sumLogAbsentPos, model.sumLogAbsentNeg}) {
    text += ' ' + PrintfG(value);
  }
  text += '\n';
  for (std::size_t t = 0; t < static_cast<std::size_t>(model.dimension); ++t) {
    text += model.featureMask[t] ? '1' : '0';
    for (const double value : {model.logAbsentPos[t], model.logAbsentNeg[t], model.logPresentPos[t],
                               model.logPresentNeg[t]}) {
      text += ' ' + PrintfG(value);
    }
    text += '\n';
  }
  return text;
}

}  // namespace
}  // namespace redfinch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace redfinch;
  using namespace redfinch::fuzz;
  // The view carries its length, so NUL bytes in the input reach both the file and the reference
  // reader.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<ReferenceModel> reference = ReferenceLoad(bytes);
  const std::string path = WriteScratchFile("model", bytes);

  CSparrowhawk model;
  try {
    model.LoadModel(path);
  } catch (const StopRequest& stop) {
    FUZZ_CHECK(stop.message() == "Couldn't load model file.", "message: " + stop.message());
    FUZZ_CHECK(!reference, "refused a file the reference reader loads");
    // One part exercises the single reader, three the reading in parts; both must refuse as well.
    for (const std::size_t parts : {1u, 3u})
      CheckReadIntoWeights(path, nullptr, parts);
    return 0;
  }
  FUZZ_CHECK(reference.has_value(), "loaded a file the reference reader refuses");
  CheckSameModel(model, *reference);
  CheckScores(model, *reference);
  for (const std::size_t parts : {1u, 3u})
    CheckReadIntoWeights(path, &model, parts);

  // What the writer writes is the %g text of every number, and it loads again.
  const std::string savedPath = ScratchDir() + "/saved.model";
  model.SaveModel(savedPath);
  const std::string saved = ReadWholeFile(savedPath);
  FUZZ_CHECK(saved == ReferenceText(model), "saved text differs from printf's");
  CSparrowhawk reloaded;
  try {
    reloaded.LoadModel(savedPath);
  } catch (const StopRequest& stop) {
    // Rounding to six digits must not make a number unloadable. Even the largest double is written
    // as 1.79769e+308, which is rounded down and stays finite.
    Fail(__FILE__, __LINE__, "a saved model does not load: " + stop.message());
  }
  // The reloaded model is compared with a reference reading of the saved text, not with the first
  // model, because %g drops digits: 0.123456789 comes back as 0.123457.
  const std::optional<ReferenceModel> savedReference = ReferenceLoad(saved);
  FUZZ_CHECK(savedReference.has_value(), "the reference reader refuses a saved model");
  CheckSameModel(reloaded, *savedReference);
  return 0;
}
