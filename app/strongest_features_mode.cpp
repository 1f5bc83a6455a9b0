// A look inside a model file: the features whose presence most favours each class.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/modes.h"
#include "app/options.h"
#include "data/input_file.h"
#include "data/line_reader.h"
#include "model/feature_ranking.h"
#include "model/model_file.h"
#include "output/fatal_error.h"
#include "output/invariant.h"
#include "output/number_format.h"
#include "output/settings.h"
#include "output/tee_log.h"

namespace redfinch {

namespace {

// The names of a few features, from a names file whose line i (from 0) names feature i.
class CFeatureNames {
 public:
  // Reads the names of features (in any order, repeats allowed) in one pass over names, which
  // keeps only those: a names file of any length costs memory for the few asked for.
  CFeatureNames(const InputFile& names, std::vector<std::int32_t> features)
      : features_(std::move(features)) {
    std::sort(features_.begin(), features_.end());
    features_.erase(std::unique(features_.begin(), features_.end()), features_.end());
    names_.resize(features_.size());
    LineReader reader(names);
    if (!reader.IsOpen()) FatalError(CouldntReadFile(names.shownName));
    std::string_view line;
    std::size_t next = 0;  // the first feature asked for that is not yet named
    for (std::int64_t i = 0; next < features_.size() && ReadLine(reader, line); ++i) {
      if (features_[next] == i) names_[next++] = std::string(line);
    }
  }

  // The name of feature, one of those asked for; null when the file has no line for it.
  const std::string* Find(std::int32_t feature) const {
    const auto at = std::lower_bound(features_.begin(), features_.end(), feature);
    REDFINCH_ASSERT(at != features_.end() && *at == feature);
    const std::optional<std::string>& name =
        names_[static_cast<std::size_t>(at - features_.begin())];
    return name ? &*name : nullptr;
  }

 private:
  std::vector<std::int32_t> features_;  // increasing
  std::vector<std::optional<std::string>> names_;
};

// What a row shows of a feature without a line in the names file, in the aligned table.
constexpr char kNoName[] = "(no name)";

// One class's list: its label, the features kept for it (first first) and how many favour it.
struct ClassList {
  const char* label;
  std::vector<RankedFeature> features;
  std::int64_t count;
};

using Row = std::vector<std::string>;

// The columns of numbers, before the name's.
constexpr std::size_t kNumberColumns = 4;

// The heads of the columns, the name's only with names.
Row Heads(bool named) {
  Row heads = {"index", "weight", "P(present|1)", "P(present|-1)"};
  if (named) heads.emplace_back("name");
  return heads;
}

// A feature's cells under Heads: noName stands for a name the file does not have.
Row CellsOf(const RankedFeature& f, const CFeatureNames* names, const char* noName) {
  Row cells(kNumberColumns);
  AppendInteger(cells[0], f.feature);
  AppendDouble(cells[1], f.weight);
  AppendDouble(cells[2], std::exp(f.logPresentPos));
  AppendDouble(cells[3], std::exp(f.logPresentNeg));
  if (names != nullptr) {
    const std::string* name = names->Find(f.feature);
    cells.emplace_back(name != nullptr ? *name : noName);
  }
  return cells;
}

// For scripts: a header line, then a row of tab-separated cells for each feature, its class
// first.
std::string Table(const std::vector<ClassList>& lists, const CFeatureNames* names) {
  std::string text = "class";
  for (const std::string& head : Heads(names != nullptr))
    text.append("\t").append(head);
  text += '\n';
  for (const ClassList& list : lists) {
    for (const RankedFeature& f : list.features) {
      text += list.label;
      for (const std::string& cell : CellsOf(f, names, ""))
        text.append("\t").append(cell);
      text += '\n';
    }
  }
  return text;
}

// For people: a section for each class, a heading and then the features' rows in columns, the
// numbers aligned on the right, the name last and as it is. Every section has the same columns.
std::string Report(const std::vector<ClassList>& lists, const CFeatureNames* names) {
  const Row heads = Heads(names != nullptr);
  std::vector<std::vector<Row>> rows;
  std::vector<std::size_t> widths(heads.size());
  for (std::size_t c = 0; c < heads.size(); ++c)
    widths[c] = heads[c].size();
  for (const ClassList& list : lists) {
    rows.emplace_back();
    for (const RankedFeature& f : list.features) {
      rows.back().push_back(CellsOf(f, names, kNoName));
      for (std::size_t c = 0; c < heads.size(); ++c)
        widths[c] = std::max(widths[c], rows.back().back()[c].size());
    }
  }
  const auto line = [&](const Row& cells) {
    std::string text;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      text += "  ";
      if (c < kNumberColumns) text.append(widths[c] - cells[c].size(), ' ');
      text += cells[c];
    }
    return text + "\n";
  };
  std::string text;
  for (std::size_t l = 0; l < lists.size(); ++l) {
    const ClassList& list = lists[l];
    if (l > 0) text += '\n';
    text.append("Features that most favour class ").append(list.label);
    if (list.features.empty()) {
      text += ": none\n";
      continue;
    }
    text += " (top ";
    AppendInteger(text, static_cast<std::int64_t>(list.features.size()));
    text += " of ";
    AppendInteger(text, list.count);
    text += "):\n";
    text += line(heads);
    for (const Row& cells : rows[l])
      text += line(cells);
  }
  return text;
}

}  // namespace

void RunInspectMode(const CommandLineOptions& options, ICluster& cluster) {
  // The first rank alone reads the files and prints; the others agree on how it went.
  cluster.Step([&] {
    if (!cluster.IsFirst()) return;
    if (!options.modelNamed) FatalError(kNoModelFile);
    std::optional<InputFile> namesFile;
    if (!options.namesFile.empty()) {
      // Standard input ("-") is spooled, as every mode reads it; any other stream is read as it
      // comes.
      const bool standardInput = options.namesFile == "-";
      namesFile =
          InputFileFor(options.namesFile, standardInput ? Reading::kInPasses : Reading::kOnce);
      if (!namesFile->info.opens || namesFile->info.directory) {
        FatalError(FileNotFound(namesFile->shownName));
      }
    }
    const InputFile model = InputFileFor(options.modelFile, Reading::kAsFound);
    CFeatureRanking ranking(options.top);
    RunPass("reading the model", BytesToRead(model), [&] {
      VisitModelFile(model, [&](std::int32_t feature, bool takesPart, const FeatureLogs& logs) {
        if (takesPart) ranking.Offer(feature, logs);
      });
    });
    const std::vector<ClassList> lists = {{"1", ranking.Positive(), ranking.PositiveCount()},
                                          {"-1", ranking.Negative(), ranking.NegativeCount()}};
    std::optional<CFeatureNames> names;
    if (namesFile) {
      std::vector<std::int32_t> shown;
      for (const ClassList& list : lists) {
        for (const RankedFeature& f : list.features)
          shown.push_back(f.feature);
      }
      names.emplace(*namesFile, std::move(shown));
    }
    const CFeatureNames* const named = names ? &*names : nullptr;
    const std::string text = CurrentSettings().quiet ? Table(lists, named) : Report(lists, named);
    CTeeLog().Open().Write(text).Close();
  });
}

}  // namespace redfinch
