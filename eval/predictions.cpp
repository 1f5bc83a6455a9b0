#include "eval/predictions.h"

#include <algorithm>
#include <cstdint>

#include "data/file_info.h"
#include "data/file_parts.h"
#include "data/file_writer.h"
#include "data/huge_pages.h"
#include "data/input_file.h"
#include "data/line_pass.h"
#include "eval/auc.h"
#include "output/fatal_error.h"
#include "output/number_format.h"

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

double CPredictions::ComputeAuc(const RocPoints& onPoint) const {
  return AreaUnderCurve(scores, trueLabels, onPoint);
}

void CPredictions::CheckLabels(Labels labels) const {
  if (labels != Labels::kZeroOne) return;
  // A 0/1 file's scoring reads every other label as 0.
  if (std::find(trueLabels.begin(), trueLabels.end(), 0) != trueLabels.end()) {
    FailBadLabel(labels);
  }
}

void CPredictions::WriteScores(const std::string& fileName, Labels labels) const {
  FileWriter writer(fileName, kScoresWriteFailure);
  // A 0/1 file's lines were read as -1 and 1: both labels go back to the file's own.
  const bool zeroOne = labels == Labels::kZeroOne;
  const auto written = [zeroOne](std::int32_t label) {
    return zeroOne ? std::int32_t{label > 0 ? 1 : 0} : label;
  };
  for (std::size_t j = 0; j < scores.size(); ++j) {
    char* const start = writer.Reserve(kLongestScoreLine);
    char* const out =
        WriteScoreLine(start, written(trueLabels[j]), written(predictedLabels[j]), scores[j]);
    writer.Advance(static_cast<std::size_t>(out - start));
  }
  writer.Commit();
}

char* WriteScoreLine(char* out, std::int32_t trueLabel, std::int32_t predicted, double score) {
  out = WriteInteger(out, trueLabel);
  *out++ = ' ';
  out = WriteInteger(out, predicted);
  *out++ = ' ';
  out = WriteDouble(out, score);
  *out++ = '\n';
  return out;
}

namespace {

// Lines whose length tells how many lines a file holds.
constexpr std::int64_t kSampleLines = 1000;

// Appends to the arrays of out. Once the first lines show how long a line is, it makes room for
// the lines that bytes hold if they are like those, and 1/16 more: growing by doubling would copy
// the arrays and touch twice their memory. Room is only address space until it is written, and
// never more than a line per 16 bytes.
class CGrowingSink {
 public:
  CGrowingSink(ScoredLines& out, std::int64_t maxLines, std::int64_t bytes)
      : out_(out), maxLines_(maxLines), bytes_(bytes) {}

  void Reading(std::string_view line) {
    if (seenLines_ >= kSampleLines) return;
    seenBytes_ += static_cast<std::int64_t>(line.size()) + 1;
    if (++seenLines_ == kSampleLines && bytes_ > 0) Reserve();
  }
  void Put(std::int32_t label, std::int32_t predicted, double score) {
    out_.labels.push_back(label);
    out_.predicted.push_back(predicted);
    out_.scores.push_back(score);
  }

 private:
  void Reserve() {
    const double perLine = static_cast<double>(seenBytes_) / static_cast<double>(seenLines_);
    const double expected = static_cast<double>(bytes_) / std::max(perLine, 16.0) * (17.0 / 16.0);
    const auto lines = static_cast<std::size_t>(std::min(expected, static_cast<double>(maxLines_)) +
                                                static_cast<double>(seenLines_));
    out_.scores.reserve(lines);
    out_.predicted.reserve(lines);
    out_.labels.reserve(lines);
    // Huge pages: far fewer page faults as the arrays fill.
    AdviseHugePages(out_.scores.data(), lines * sizeof(double));
    AdviseHugePages(out_.predicted.data(), lines * sizeof(std::int32_t));
    AdviseHugePages(out_.labels.data(), lines * sizeof(std::int32_t));
  }

  ScoredLines& out_;
  std::int64_t maxLines_;
  std::int64_t bytes_;
  std::int64_t seenLines_ = 0;
  std::int64_t seenBytes_ = 0;
};

// The line engine's pass for a classifier of any kind, through its own Predict.
class CClassifierPass {
 public:
  CClassifierPass(const IClassifier& classifier, ScoredLines& out)
      : classifier_(classifier), out_(out) {}

  template <typename Flush>
  bool Wants(std::int64_t, std::string_view, Flush&) const noexcept {
    return true;
  }
  std::int32_t SlotOf(std::int32_t index) const noexcept { return index; }
  LineUse Check(const ParsedLine<std::int32_t>&) const noexcept { return LineUse::kUse; }
  void Use(const ParsedLine<std::int32_t>& line) {
    instance_.clear();
    for (std::size_t k = 0; k < line.count; ++k)
      instance_.push_back({line.slots[k], 0.0});
    std::int32_t label = 0;
    double score = 0.0;
    classifier_.Predict(instance_, label, score);
    out_.labels.push_back(line.label);
    out_.predicted.push_back(label);
    out_.scores.push_back(score);
  }

 private:
  const IClassifier& classifier_;
  ScoredLines& out_;
  SparseInstance instance_;
};

std::unique_ptr<CPredictions> Record(ScoredLines& lines) {
  return std::make_unique<CPredictions>(std::move(lines.scores), std::move(lines.predicted),
                                        std::move(lines.labels));
}

}  // namespace

std::int64_t CLineScorer::ScoreLines(LineReader& reader, std::int64_t maxLines, std::int64_t bytes,
                                     ScoredLines& out, Labels labels) const {
  CGrowingSink sink(out, maxLines, bytes);
  if (labels == Labels::kZeroOne) {
    return redfinch::ScoreLines<Labels::kZeroOne>(weights_, reader, maxLines, sink);
  }
  return redfinch::ScoreLines(weights_, reader, maxLines, sink);
}

namespace {

// PredictRange's pass: score(reader, lines, out) scores the lines of the range, once the reader is
// past the lines before it.
template <typename Score>
std::unique_ptr<CPredictions> ScoreRange(const InputFile& input, LineRange range, FilePart within,
                                         Score&& score) {
  const std::int64_t last = std::max<std::int64_t>(range.last, 0);
  const std::int64_t first = std::clamp<std::int64_t>(range.first, 0, last);
  // Sized once; reserved rather than zero-filled, since every element is written once.
  const auto n = static_cast<std::size_t>(last - first);
  ScoredLines lines;
  lines.scores.reserve(n);
  lines.predicted.reserve(n);
  lines.labels.reserve(n);

  LineReader reader(input, within);
  std::string_view line;
  for (std::int64_t i = 0; i < first; ++i) {  // read only to get past them
    if (!reader.Next(line)) FatalError(CouldntReadFile(input.shownName));
  }
  const std::int64_t scored = score(reader, last - first, lines);
  if (scored != last - first) FatalError(CouldntReadFile(input.shownName));
  return Record(lines);
}

}  // namespace

std::unique_ptr<CPredictions> PredictRange(const IClassifier& classifier, const InputFile& input,
                                           LineRange range) {
  return ScoreRange(input, range, FilePart{},
                    [&](LineReader& reader, std::int64_t count, ScoredLines& lines) {
                      // The model of this program is scored from its tables directly, to the same
                      // bits.
                      if (const auto* model = dynamic_cast<const CSparrowhawk*>(&classifier)) {
                        return CLineScorer(*model).ScoreLines(reader, count, 0, lines);
                      }
                      CClassifierPass pass(classifier, lines);
                      return RunLinePass<std::int32_t>(reader, 0, count, pass);
                    });
}

std::unique_ptr<CPredictions> PredictRange(const CLineScorer& scorer, const InputFile& input,
                                           LineRange range, FilePart within, Labels labels) {
  return ScoreRange(input, range, within,
                    [&](LineReader& reader, std::int64_t count, ScoredLines& lines) {
                      return scorer.ScoreLines(reader, count, 0, lines, labels);
                    });
}

std::unique_ptr<CPredictions> PredictFile(const CLineScorer& scorer, const InputFile& input,
                                          std::size_t parts, FilePart within, Labels labels) {
  const FileInfo& file = input.info;
  if (!file.opens) FatalError(FileNotFound(input.shownName));
  const std::int64_t bytes = file.regular ? file.size : 0;
  // Lines are scored independently of each other, so the parts of the file are scored at the
  // same time and their results put one after the other.
  const std::vector<FilePart> cut =
      SplitFile(input, parts > 0 ? parts : PartCountFor(input, within), within);
  std::vector<ScoredLines> scored(cut.size());
  RunParts(cut.size(), [&](std::size_t j) {
    LineReader reader = OpenPart(input, cut[j]);
    const std::int64_t end = cut[j].end >= 0 ? cut[j].end : bytes;
    scorer.ScoreLines(reader, INT64_MAX, std::max<std::int64_t>(end - cut[j].begin, 0), scored[j],
                      labels);
  });
  if (scored.size() == 1) return Record(scored.front());
  ScoredLines lines;
  JoinParts(scored, lines);
  return Record(lines);
}

}  // namespace redfinch
