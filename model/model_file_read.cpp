// Reading a model file: its first line, then its feature lines, in parts read side by side when
// the file is large and regular, each part from the file the first line came from.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "data/file_info.h"
#include "data/file_parts.h"
#include "data/huge_pages.h"
#include "data/input_file.h"
#include "data/line_reader.h"
#include "data/memory_reach.h"
#include "model/classifier.h"
#include "model/model_file.h"
#include "model/model_text.h"
#include "model/weights.h"
#include "model/weights_loader.h"
#include "output/fatal_error.h"

namespace redfinch {

using model_text::CLineCache;
using model_text::kShortestFeatureLine;
using model_text::ModelHeader;
using model_text::NumberTexts;
using model_text::ParseFeatureLine;
using model_text::ParseHeaderLine;

namespace {

// Feature lines reserved up front when the file's size is unknown.
constexpr std::size_t kUnmeasuredRoom = std::size_t{1} << 16;

[[noreturn]] void FailLoad() {
  FatalError(kModelLoadFailure);
}

// Whether two looks saw one file as it stood: a later open that finds another file under the
// name, or this one written to since, must not be read as the rest of it.
bool SameFile(const std::optional<FileIdentity>& a, const std::optional<FileIdentity>& b) {
  return a && b && *a == *b;
}

// A model file opened, and its first line read.
struct OpenedModel {
  FileInfo file;
  LineReader reader;
  ModelHeader header;
  std::optional<FileIdentity> identity;  // of the file the first line came from
};

// Opens a model file and reads its first line; stops the load when the file does not open, the
// line is not a header, or a regular file is too short to hold the feature lines it announces.
// The dimension is not trusted for memory: what cannot be measured (a pipe) must get room only
// as its lines arrive.
OpenedModel OpenModelFile(const InputFile& model) {
  const FileInfo& file = model.info;
  if (!file.opens || file.directory) FailLoad();
  OpenedModel opened{file, LineReader(model, LineReader::kBlockSize, kModelLoadFailure), {}, {}};
  if (!opened.reader.IsOpen()) FailLoad();
  opened.identity = FileIdentity::Of(opened.reader.Descriptor());
  std::string_view line;
  if (!ReadLine(opened.reader, line)) FailLoad();
  if (!ParseHeaderLine(line, opened.header)) FailLoad();
  if (file.regular && file.size / kShortestFeatureLine < opened.header.dimension) FailLoad();
  return opened;
}

// Room for the feature lines of a model file at once: all of them when the file's size vouches
// for the dimension, else a first share.
std::size_t FirstRoom(const FileInfo& file, std::int32_t dimension) {
  const auto d = static_cast<std::size_t>(dimension);
  return file.regular ? d : std::min<std::size_t>(d, kUnmeasuredRoom);
}

// ParseFeatureLine for a line that must be one: stops the load when it is not.
void ReadFeatureLine(std::string_view line, NumberTexts& numbers, bool& takesPart,
                     FeatureLogs& logs) {
  if (!ParseFeatureLine(line, numbers, takesPart, logs)) FailLoad();
}

// A compressed model's stream is decoded to its end, past the lines that are used: a stream cut
// short or damaged after them (its check sum, its end) stops the load as a damaged line would.
void ReadToStreamEnd(LineReader& reader) {
  if (!reader.Decodes()) return;
  std::string_view line;
  while (ReadLine(reader, line)) {
  }
}

}  // namespace

void CSparrowhawk::LoadModel(const std::string& fileName) {
  OpenedModel opened = OpenModelFile(InputFileFor(fileName, Reading::kAsFound));
  const ModelHeader& header = opened.header;
  LineReader& reader = opened.reader;
  reserved1 = header.reserved1;
  reserved2 = header.reserved2;
  positivePrior = header.positivePrior;
  sumLogAbsentPos = header.sumLogAbsentPos;
  sumLogAbsentNeg = header.sumLogAbsentNeg;
  CheckModelFitsInMemory(header.dimension, 0);
  const std::size_t room = FirstRoom(opened.file, header.dimension);
  featureMask.clear();
  featureMask.reserve(room);
  for (std::vector<double>* table :
       {&logAbsentPos, &logAbsentNeg, &logPresentPos, &logPresentNeg}) {
    table->clear();
    table->reserve(room);
    PrepareLargeBlock(table->data(), room * sizeof(double));
  }
  NumberTexts numbers;
  std::string_view line;
  for (std::int32_t t = 0; t < header.dimension; ++t) {
    if (!ReadLine(reader, line)) FailLoad();
    bool takesPart = false;
    FeatureLogs logs{};
    ReadFeatureLine(line, numbers, takesPart, logs);
    featureMask.push_back(takesPart);
    logAbsentPos.push_back(logs.absentPos);
    logAbsentNeg.push_back(logs.absentNeg);
    logPresentPos.push_back(logs.presentPos);
    logPresentNeg.push_back(logs.presentNeg);
  }
  ReadToStreamEnd(reader);
  dimension = header.dimension;
  threshold = 0.0;
}

namespace {

// How reading feature lines ended.
enum class LinesEnd {
  kRead,     // the lines asked for, or the file's end
  kFault,    // at a line that is not a feature line, which is not counted
  kGivenUp,  // the sink gave up (a part's pairs ran out of ids)
};

// Reads up to most feature lines of reader into sink, one line at a time in file order; lines
// counts those added. A sink has a Record type, what a line is read as; Take(logs, takesPart,
// record) makes the record of a line not met before (false: the sink gives up), and Add(record)
// takes each line's in turn. Each distinct line is parsed and taken once.
template <typename Sink>
LinesEnd WalkFeatureLines(LineReader& reader, Sink& sink, std::size_t most, std::size_t& lines) {
  using Record = typename Sink::Record;
  using Cache = CLineCache<Record>;
  Cache cache;
  NumberTexts numbers;
  // Runs of one line are common, and so are runs broken by a single other line: the line before
  // and the other line last seen are tried first, where they stand in the reader.
  const typename Cache::Entry* last = nullptr;
  const typename Cache::Entry* before = nullptr;
  std::string_view line;
  for (lines = 0; lines < most; ++lines) {
    if (last != nullptr && reader.SkipIfNext(last->text, last->length + 1)) {
      sink.Add(last->record);
      continue;
    }
    if (before != nullptr && reader.SkipIfNext(before->text, before->length + 1)) {
      std::swap(last, before);
      sink.Add(last->record);
      continue;
    }
    if (!ReadLine(reader, line)) return LinesEnd::kRead;
    const typename Cache::Entry* found = cache.Find(line);
    if (found == nullptr) {
      bool takesPart = false;
      FeatureLogs logs{};
      if (!ParseFeatureLine(line, numbers, takesPart, logs)) return LinesEnd::kFault;
      Record read{};
      if (!sink.Take(logs, takesPart, read)) return LinesEnd::kGivenUp;
      found = cache.Keep(line, read);
      if (found == nullptr) {  // not kept: added as read
        sink.Add(read);
        continue;
      }
    }
    sink.Add(found->record);
    if (found != last) {
      before = last;
      last = found;
    }
  }
  return LinesEnd::kRead;
}

// What a feature line was read as for the weights' loader: its mask and logs, and its entry in
// the weights while they were compact (they never are again once they are not).
struct LineRecord {
  FeatureLogs logs;
  bool takesPart;
  std::int64_t entry;
};

// The weights' loader as a sink of feature lines: by entries while compact, by logs once packed.
struct LoaderLines {
  using Record = LineRecord;
  CWeights::CLoader& loader;

  bool Take(const FeatureLogs& logs, bool takesPart, LineRecord& record) {
    record = {logs, takesPart, loader.IsCompact() ? loader.EntryFor(logs, takesPart) : -1};
    if (loader.IsCompact() && record.entry < 0) loader.SwitchToPacked();
    return true;
  }
  void Add(const LineRecord& record) {
    if (loader.IsCompact()) {
      loader.Add(static_cast<std::uint32_t>(record.entry));
    } else {
      loader.Add(record.logs, record.takesPart);
    }
  }
};

// A part of the weights as a sink of feature lines: by entries of its own, until they run out.
struct PartLines {
  using Record = std::uint32_t;
  CWeights::CPart& part;

  bool Take(const FeatureLogs& logs, bool takesPart, std::uint32_t& entry) {
    const std::int64_t found = part.EntryFor(logs, takesPart);
    if (found < 0) {
      part.GiveUp();
      return false;
    }
    entry = static_cast<std::uint32_t>(found);
    return true;
  }
  void Add(std::uint32_t entry) { part.Add(entry); }
};

// Reads up to most feature lines of reader into the weights through loader, by entries while
// they are compact and by logs after; lines counts those added.
LinesEnd ReadFeatureLines(LineReader& reader, CWeights::CLoader& loader, std::size_t most,
                          std::size_t& lines) {
  LoaderLines sink{loader};
  return WalkFeatureLines(reader, sink, most, lines);
}

// The same into a part, which gives up when its ids run out.
LinesEnd ReadFeatureLines(LineReader& reader, CWeights::CPart& part, std::size_t most,
                          std::size_t& lines) {
  PartLines sink{part};
  return WalkFeatureLines(reader, sink, most, lines);
}

// A visitor as a sink of feature lines: each feature, numbered in file order.
struct VisitedLines {
  struct Record {
    FeatureLogs logs;
    bool takesPart;
  };
  const FeatureVisit& visit;
  std::int32_t next = 0;

  static bool Take(const FeatureLogs& logs, bool takesPart, Record& record) {
    record = {logs, takesPart};
    return true;
  }
  void Add(const Record& record) { visit(next++, record.takesPart, record.logs); }
};

// Models smaller than this are read by one thread.
constexpr std::size_t kLeastFeaturesInParts = std::size_t{1} << 16;

// What a thread read of its part of a model file.
struct alignas(64) PartRead {
  std::unique_ptr<CWeights::CPart> part;  // none for the first part, read into the weights
  std::size_t lines = 0;
  LinesEnd end = LinesEnd::kRead;
  bool opened = true;
  bool sameFile = true;  // the part was read from the file the first line came from
};

// Reads the feature lines of a regular model file in parts, a thread each: the first part into
// weights through loader, the others into parts of their own that are added after it. False when
// that cannot be done (a part does not open, or gives up) and the file must be read by one
// reader instead. No part reads more than d lines, as no more can be used. Every part opens the
// file again by its name: one that finds another file there than identity (the file was replaced
// or written to since the first line was read) stops the load.
bool ReadInParts(CWeights::CLoader& loader, const InputFile& model, std::size_t d,
                 std::size_t parts, const std::optional<FileIdentity>& identity) {
  const std::vector<FilePart> cut = SplitFile(model, parts);
  if (cut.size() < 2) return false;
  std::vector<PartRead> reads(cut.size());
  for (std::size_t j = 1; j < reads.size(); ++j)
    reads[j].part = std::make_unique<CWeights::CPart>();
  RunParts(cut.size(), [&](std::size_t j) {
    PartRead& read = reads[j];
    std::optional<LineReader> reader;
    try {
      reader.emplace(OpenPart(model, cut[j]));
    } catch (const UnreadablePart&) {
      read.opened = false;
      return;
    }
    if (!SameFile(FileIdentity::Of(reader->Descriptor()), identity)) {
      read.sameFile = false;
      return;
    }
    if (j == 0) {
      std::string_view header;
      if (ReadLine(*reader, header)) read.end = ReadFeatureLines(*reader, loader, d, read.lines);
    } else {
      read.end = ReadFeatureLines(*reader, *read.part, d, read.lines);
    }
  });
  // The parts in file order; a fault counts when it lies within the d lines.
  for (const PartRead& read : reads) {
    if (!read.sameFile) FailLoad();
  }
  std::size_t first = 0;  // the feature of the part's first line
  for (PartRead& read : reads) {
    if (!read.opened || read.end == LinesEnd::kGivenUp) return false;
    if (read.end == LinesEnd::kFault && first + read.lines < d) FailLoad();
    const std::size_t take = std::min(read.lines, d - first);
    if (read.part != nullptr) loader.AddPart(*read.part, take);
    read.part.reset();  // its memory back before the next part is added
    first += take;
    if (first == d) break;
  }
  if (first < d) FailLoad();
  return true;
}

}  // namespace

void ReadModelFile(CWeights& weights, const InputFile& model, std::size_t parts,
                   const std::function<void()>& afterFirstLine) {
  OpenedModel opened = OpenModelFile(model);
  if (afterFirstLine) afterFirstLine();
  const ModelHeader& header = opened.header;
  CheckFeatureTablesFit(header.dimension, CWeights::kCompactBytesPerFeature);
  const auto d = static_cast<std::size_t>(header.dimension);
  const auto finish = [&](CWeights::CLoader& loader) {
    loader.Finish(header.positivePrior, header.sumLogAbsentPos, header.sumLogAbsentNeg, 0.0);
  };
  // A large regular file is read in parts, side by side.
  if (parts == 0) parts = d >= kLeastFeaturesInParts ? PartCountFor(model) : 1;
  if (parts > 1 && opened.file.regular) {
    CWeights::CLoader loader(weights, d, d);
    if (ReadInParts(loader, model, d, parts, opened.identity)) {
      finish(loader);
      return;
    }
  }
  CWeights::CLoader loader(weights, d, FirstRoom(opened.file, header.dimension));
  std::size_t lines = 0;
  if (ReadFeatureLines(opened.reader, loader, d, lines) != LinesEnd::kRead || lines < d) FailLoad();
  ReadToStreamEnd(opened.reader);
  finish(loader);
}

std::int32_t VisitModelFile(const InputFile& model, const FeatureVisit& visit) {
  OpenedModel opened = OpenModelFile(model);
  const std::int32_t dimension = opened.header.dimension;
  VisitedLines sink{visit};
  std::size_t lines = 0;
  const auto d = static_cast<std::size_t>(dimension);
  if (WalkFeatureLines(opened.reader, sink, d, lines) != LinesEnd::kRead || lines < d) FailLoad();
  ReadToStreamEnd(opened.reader);
  return dimension;
}

}  // namespace redfinch
