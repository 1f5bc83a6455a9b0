#include "eval/predictions.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "output/fatal_error.h"
#include "output/number_format.h"
#include "data/file_parts.h"
#include "data/file_writer.h"
#include "model/huge_pages.h"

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

namespace {

// Lines whose length tells how many lines a file holds.
constexpr std::int64_t kSampleLines = 1000;

// Makes room in out for the lines that bytes hold if they are like the sample's, and 1/16 more:
// growing by doubling would copy the arrays and touch twice their memory. Room is only address
// space until it is written, and never more than a line per 16 bytes.
void Reserve(std::int64_t sampleLines, std::int64_t sampleBytes, std::int64_t bytes,
             std::int64_t maxLines, ScoredLines& out) {
  const double perLine = static_cast<double>(sampleBytes) / static_cast<double>(sampleLines);
  const double expected = static_cast<double>(bytes) / std::max(perLine, 16.0) * (17.0 / 16.0);
  const auto lines = static_cast<std::size_t>(std::min(expected, static_cast<double>(maxLines)) +
                                              static_cast<double>(sampleLines));
  out.scores.reserve(lines);
  out.predicted.reserve(lines);
  out.labels.reserve(lines);
  // Huge pages: far fewer page faults as the arrays fill.
  AdviseHugePages(out.scores.data(), lines * sizeof(double));
  AdviseHugePages(out.predicted.data(), lines * sizeof(std::int32_t));
  AdviseHugePages(out.labels.data(), lines * sizeof(std::int32_t));
}

// The scoring pass over the lines of reader with one layout of weights (CCompactWeights or
// CPackedWeights). Inlined whole, so that the parsing loop keeps its output pointer in a
// register.
template <typename Weights>
[[gnu::flatten]] std::int64_t ScoreLinesWith(const Weights& weights, LineReader& reader,
                                             std::int64_t maxLines, std::int64_t bytes,
                                             ScoredLines& out) {
  // A line is scored after the next one is parsed: the weights it needs were asked for during its
  // own parse and have arrived by then.
  std::vector<std::uint32_t> parsed;
  std::vector<std::uint32_t> pending;
  std::size_t pendingCount = 0;
  std::int64_t n = 0;
  std::string_view line;
  const auto scorePending = [&] {
    std::int32_t label = 0;
    double score = 0.0;
    weights.PredictSlots(pending.data(), pendingCount, label, score);
    out.predicted.push_back(label);
    out.scores.push_back(score);
  };
  std::int64_t bytesSeen = 0;
  for (; n < maxLines; ++n) {
    if (!reader.Next(line)) break;
    if (n < kSampleLines) {
      bytesSeen += static_cast<std::int64_t>(line.size()) + 1;
      if (n + 1 == kSampleLines && bytes > 0) Reserve(n + 1, bytesSeen, bytes, maxLines, out);
    }
    std::uint32_t* o = RoomForIndices(line, parsed);
    // The reader pads every line, so the word-at-a-time reads may run past its end.
    out.labels.push_back(ParseDataLine<true>(line, [&](std::int32_t index) {
      const std::uint32_t slot = weights.Slot(index);
      weights.PrefetchSlot(slot);
      *o++ = slot;
    }));
    if (n > 0) scorePending();
    parsed.swap(pending);
    pendingCount = static_cast<std::size_t>(o - pending.data());
  }
  if (n > 0) scorePending();
  return n;
}

}  // namespace

CLineScorer::CLineScorer(const CSparrowhawk& model) {
  compact_ = compactWeights_.Build(model);
  if (!compact_) packedWeights_.Build(model);
}

std::int64_t CLineScorer::ScoreLines(LineReader& reader, std::int64_t maxLines, std::int64_t bytes,
                                     ScoredLines& out) const {
  return compact_ ? ScoreLinesWith(compactWeights_, reader, maxLines, bytes, out)
                  : ScoreLinesWith(packedWeights_, reader, maxLines, bytes, out);
}

namespace {

std::unique_ptr<CPredictions> Record(ScoredLines& lines) {
  return std::make_unique<CPredictions>(std::move(lines.scores), std::move(lines.predicted),
                                        std::move(lines.labels));
}

}  // namespace

std::unique_ptr<CPredictions> PredictRange(const IClassifier& classifier,
                                           const std::string& fileName, LineRange range) {
  const std::int64_t last = std::max<std::int64_t>(range.last, 0);
  const std::int64_t first = std::clamp<std::int64_t>(range.first, 0, last);
  // Sized once; reserved rather than zero-filled, since every element is written once.
  const auto n = static_cast<std::size_t>(last - first);
  ScoredLines lines;
  lines.scores.reserve(n);
  lines.predicted.reserve(n);
  lines.labels.reserve(n);

  LineReader reader(fileName);
  std::string_view line;
  for (std::int64_t i = 0; i < first; ++i) {  // read only to get past them
    if (!reader.Next(line)) FatalError("Couldn't read file (" + fileName + ").");
  }
  // The model of this program is scored from its tables directly, to the same bits.
  if (const auto* model = dynamic_cast<const CSparrowhawk*>(&classifier)) {
    if (CLineScorer(*model).ScoreLines(reader, last - first, 0, lines) != last - first) {
      FatalError("Couldn't read file (" + fileName + ").");
    }
    return Record(lines);
  }
  SparseInstance instance;
  for (std::int64_t i = first; i < last; ++i) {
    if (!reader.Next(line)) FatalError("Couldn't read file (" + fileName + ").");
    lines.labels.push_back(ParseDataLine(line, instance));
    std::int32_t label = 0;
    double score = 0.0;
    classifier.Predict(instance, label, score);
    lines.predicted.push_back(label);
    lines.scores.push_back(score);
  }
  return Record(lines);
}

std::unique_ptr<CPredictions> PredictFile(const CLineScorer& scorer, const std::string& fileName,
                                          std::size_t parts) {
  if (!LineReader(fileName).IsOpen()) FatalError("File not found (" + fileName + ").\n");
  struct stat info {};
  const std::int64_t bytes = ::stat(fileName.c_str(), &info) == 0 && S_ISREG(info.st_mode)
                                 ? static_cast<std::int64_t>(info.st_size)
                                 : 0;
  // Lines are scored independently of each other, so the parts of the file are scored at the
  // same time and their results put one after the other.
  const std::vector<FilePart> cut = SplitFile(fileName, parts > 0 ? parts : PartCountFor(fileName));
  std::vector<ScoredLines> scored(cut.size());
  RunParts(cut.size(), [&](std::size_t j) {
    LineReader reader(fileName, cut[j]);
    if (!reader.IsOpen()) FatalError("Couldn't read file (" + fileName + ").");
    const std::int64_t end = cut[j].end >= 0 ? cut[j].end : bytes;
    scorer.ScoreLines(reader, INT64_MAX, std::max<std::int64_t>(end - cut[j].begin, 0), scored[j]);
  });
  if (scored.size() == 1) return Record(scored.front());
  ScoredLines lines;
  std::size_t total = 0;
  for (const ScoredLines& part : scored)
    total += part.scores.size();
  lines.scores.reserve(total);
  lines.predicted.reserve(total);
  lines.labels.reserve(total);
  for (ScoredLines& part : scored) {
    lines.scores.insert(lines.scores.end(), part.scores.begin(), part.scores.end());
    lines.predicted.insert(lines.predicted.end(), part.predicted.begin(), part.predicted.end());
    lines.labels.insert(lines.labels.end(), part.labels.begin(), part.labels.end());
    part = ScoredLines{};  // its memory back before the next part is copied
  }
  return Record(lines);
}

}  // namespace redfinch
