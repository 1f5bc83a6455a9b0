#include "app/mpi/cluster_modes.h"

#include <fcntl.h>
#include <mpi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/modes.h"
#include "app/mpi/cluster_folds.h"
#include "app/options.h"
#include "data/data_scan.h"
#include "data/file_info.h"
#include "data/file_parts.h"
#include "data/file_writer.h"
#include "data/input_files.h"
#include "eval/auc.h"
#include "eval/fold_delta.h"
#include "eval/fold_shares.h"
#include "eval/predictions.h"
#include "model/model_file.h"
#include "model/training.h"
#include "model/weights.h"
#include "output/clock.h"
#include "output/fatal_error.h"
#include "output/quiet.h"
#include "output/tee_log.h"

namespace redfinch {

namespace {

// The features whose counts travel in one reduction: 8 bytes each.
constexpr std::size_t kFeaturesPerPiece = std::size_t{1} << 20;
// The bytes of scores text a rank sends the first at a time.
constexpr std::size_t kScoresPiece = std::size_t{8} << 20;
constexpr int kScoresTag = 1;
constexpr int kCurveTag = 2;

// Each rank reads a run of the file of its own, so the file must be one that every rank can read
// at any offset: a pipe reaches one rank alone, and standard input ("-") is each rank's own.
void RequireRegularFile(const std::string& fileName) {
  const FileInfo info = fileName == "-" ? FileInfo{} : ProbeFile(fileName);
  if (info.compressed) {
    FatalError("Couldn't read file (" + fileName +
               "): redfinch-mpi reads data files in runs of bytes, and a compressed file can only "
               "be read from its start.");
  }
  if (!info.regular) {
    FatalError(
        "Couldn't read file (" + fileName +
        "): redfinch-mpi reads data files in runs of bytes, and this is not a regular file.");
  }
}

// Every rank reads the file under fileName on its own machine, and two machines may hold different
// files under one name (or copies of one made at different times): the first rank's size and
// modification time of the file are held against every rank's before the first pass, and any
// difference stops the run rather than make one model of two files.
void RequireSameFileOnEveryRank(const std::string& fileName, CCluster& cluster) {
  // Size, then the modification time in seconds and nanoseconds; -1 where it cannot be looked at.
  std::int64_t mine[3] = {-1, -1, -1};
  struct stat status {};
  if (::stat(fileName.c_str(), &status) == 0) {
    mine[0] = static_cast<std::int64_t>(status.st_size);
    mine[1] = static_cast<std::int64_t>(status.st_mtim.tv_sec);
    mine[2] = static_cast<std::int64_t>(status.st_mtim.tv_nsec);
  }
  std::int64_t first[3] = {mine[0], mine[1], mine[2]};
  MPI_Bcast(first, 3, MPI_INT64_T, 0, MPI_COMM_WORLD);
  cluster.Step([&] {
    if (!std::equal(std::begin(mine), std::end(mine), std::begin(first))) {
      FatalError("Couldn't read file (" + fileName + ").");
    }
  });
}

// The file cut into as many runs as ranks, at line starts; a rank beyond the runs (a file of fewer
// lines than ranks) reads none.
FilePart RunOfRank(const std::string& fileName, const CCluster& cluster) {
  const std::vector<FilePart> cut = SplitFile(fileName, static_cast<std::size_t>(cluster.Size()));
  const auto rank = static_cast<std::size_t>(cluster.Rank());
  return rank < cut.size() ? cut[rank] : FilePart{0, 0};
}

// Counts the lines of every rank's run and numbers them.
RankLines LayOutOnCluster(const std::string& fileName, CCluster& cluster) {
  RankLines lines;
  lines.fileName = fileName;
  cluster.Step([&] {
    lines.run = RunOfRank(fileName, cluster);
    lines.layout = LayOutFile(fileName, PartCountFor(fileName, lines.run), lines.run);
  });
  lines.firstLine = cluster.SumBefore(lines.layout.lineCount);
  lines.lineCount = cluster.Sum(lines.layout.lineCount);
  cluster.Step([&] { CheckKeptLineCount(fileName, lines.lineCount); });
  return lines;
}

// The dimension of the whole file: the largest of the ranks' scans. The first rank's progress
// lines count the lines of its own run against those of the whole file.
std::int64_t ScanOnCluster(const RankLines& lines, CCluster& cluster) {
  std::int64_t dimension = 1;
  cluster.Step([&] {
    // The parts end where the run ends, so the file's line count only sets the progress lines.
    FileLayout layout = lines.layout;
    layout.lineCount = lines.lineCount;
    dimension = ScanDimension(lines.fileName, layout);
  });
  return cluster.Max(dimension);
}

// The bytes of a model's tables that travel in one broadcast.
constexpr std::size_t kModelPiece = std::size_t{64} << 20;

// The first rank's weights, as they are, on every rank: their shape, then each table in pieces.
void BroadcastWeights(CWeights& model, CCluster& cluster) {
  CWeights::Shape shape{};
  if (cluster.IsFirst()) shape = model.GetShape();
  MPI_Bcast(&shape, sizeof shape, MPI_BYTE, 0, MPI_COMM_WORLD);
  cluster.Step([&] {
    if (!cluster.IsFirst()) model.Reshape(shape);
  });
  model.ForEachTable([](auto* bytes, std::size_t size) {
    // The first rank's tables are sent; on the others the same call fills them.
    auto* const data = reinterpret_cast<char*>(bytes);
    for (std::size_t at = 0; at < size; at += kModelPiece) {
      MPI_Bcast(data + at, static_cast<int>(std::min(kModelPiece, size - at)), MPI_BYTE, 0,
                MPI_COMM_WORLD);
    }
  });
}

// The counts of the lines [first, last) of the file (by their numbers in the file), added up on
// the first rank into counts, 8 bytes a feature as a single run keeps them; the other ranks'
// counts are left empty. A rank counts the lines of its own run that lie in the range, and sends
// their low 32 bits a piece at a time, summed on the way; the few counts large enough to wrap the
// sum travel whole, and mend it. Training's faults stop the count as they stop training.
void SumCountsOnFirst(const RankLines& lines, std::int64_t first, std::int64_t last,
                      std::int64_t dimension, TotalCounts& counts, CCluster& cluster) {
  const auto d = static_cast<std::size_t>(dimension);
  const auto addUp = [&](std::int64_t positiveLines, std::int64_t negativeLines,
                         FeatureCountReader* reader) {
    const bool onFirst = cluster.IsFirst();
    counts = TotalCounts(onFirst ? d : 0);
    std::vector<TotalCounts::Pair> piece(onFirst ? 0 : std::min(d, kFeaturesPerPiece));
    std::vector<WideCount> wide;
    // Every rank has counted its lines: from here on they only add up.
    cluster.Agree();
    for (std::size_t t0 = 0; t0 < d; t0 += kFeaturesPerPiece) {
      const std::size_t n = std::min(kFeaturesPerPiece, d - t0);
      TotalCounts::Pair* const into = onFirst ? counts.Pairs() + t0 : piece.data();
      if (reader != nullptr) {
        TakeForSum(*reader, t0, n, cluster.Size(), into, wide);
      } else {
        std::fill(into, into + n, TotalCounts::Pair{0, 0});
      }
      cluster.SumIntoFirst(&into->positive, 2 * n);
    }
    std::int64_t classLines[2] = {positiveLines, negativeLines};
    cluster.SumIntoFirst(classLines, 2);
    wide = cluster.GatherEverywhere(wide);
    if (onFirst) MendSummedCounts(counts, std::move(wide), classLines[0], classLines[1]);
  };
  cluster.Step([&] {
    const std::int64_t runFirst = lines.firstLine;
    const std::int64_t runEnd = runFirst + lines.layout.lineCount;
    if (first < last && first < runEnd && last > runFirst) {
      CountTrainingLines(
          lines.fileName, lines.run, dimension, {runFirst, std::min(last, runEnd)},
          {runFirst, std::max(first, runFirst)},
          [&](std::int64_t positiveLines, std::int64_t negativeLines, FeatureCountReader& reader) {
            addUp(positiveLines, negativeLines, &reader);
          });
    } else {
      addUp(0, 0, nullptr);
    }
  });
}

// The model trained on the lines [0, trainLines) of the file, on the first rank, with trainLines as
// the prior's divisor.
void TrainOnFirst(CWeights& model, const RankLines& lines, std::int64_t trainLines,
                  std::int64_t dimension, CCluster& cluster) {
  TotalCounts counts;
  SumCountsOnFirst(lines, 0, trainLines, dimension, counts, cluster);
  cluster.Step([&] {
    if (!cluster.IsFirst()) return;
    model.Build(static_cast<std::size_t>(dimension), counts.positiveLines, counts.negativeLines,
                trainLines, [&counts] { return counts.Counts(); });
  });
}

// The scores file's text of lines [from, to) of predictions, a piece of about kScoresPiece bytes
// at a time: send(piece) for each.
template <typename Send>
void FormatScores(const CPredictions& predictions, Send&& send) {
  std::string text;
  text.reserve(kScoresPiece + kLongestScoreLine);
  char line[kLongestScoreLine];
  for (std::size_t j = 0; j < predictions.scores.size(); ++j) {
    char* const out = WriteScoreLine(line, predictions.trueLabels[j],
                                     predictions.predictedLabels[j], predictions.scores[j]);
    text.append(line, static_cast<std::size_t>(out - line));
    if (text.size() >= kScoresPiece) {
      send(std::string_view(text));
      text.clear();
    }
  }
  if (!text.empty()) send(std::string_view(text));
}

// The bytes of predictions' lines in the scores file.
std::int64_t ScoresBytes(const CPredictions& predictions) {
  std::int64_t bytes = 0;
  char line[kLongestScoreLine];
  for (std::size_t j = 0; j < predictions.scores.size(); ++j) {
    bytes += WriteScoreLine(line, predictions.trueLabels[j], predictions.predictedLabels[j],
                            predictions.scores[j]) -
             line;
  }
  return bytes;
}

// Writes this rank's lines into the file the first rank writes, from offset on.
void WriteScoresAt(const CPredictions& predictions, const std::string& fileName,
                   std::int64_t offset) {
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) FatalError(kScoresWriteFailure);
  bool written = true;
  FormatScores(predictions, [&](std::string_view piece) {
    for (std::size_t done = 0; written && done < piece.size();) {
      const ssize_t n =
          ::pwrite(fd, piece.data() + done, piece.size() - done, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      written = n > 0;
      done += static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      offset += std::max<ssize_t>(n, 0);
    }
  });
  // Synced here: on a network file system the first rank's sync does not reach these bytes.
  written = written && ::fsync(fd) == 0;
  written = ::close(fd) == 0 && written;
  if (!written) FatalError(kScoresWriteFailure);
}

// Writes the scores file in line order, renamed into place only when every rank got through. The
// first rank makes it and writes its own lines; into a regular file every other rank writes its
// lines itself, at the offset that the bytes of the ranks before it give, and to a device or a
// pipe it sends them to the first rank, which writes them in rank order.
void WriteScoresOnCluster(const CPredictions& predictions, const std::string& fileName,
                          CCluster& cluster) {
  std::unique_ptr<FileWriter> writer;
  std::string writingTo;
  int takesOffsets = 0;
  cluster.Step([&] {
    if (!cluster.IsFirst()) return;
    writer = std::make_unique<FileWriter>(fileName, kScoresWriteFailure);
    writingTo = writer->WritingTo();
    takesOffsets = writer->TakesOffsets() ? 1 : 0;
  });
  MPI_Bcast(&takesOffsets, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if (takesOffsets != 0) {
    int length = static_cast<int>(writingTo.size());
    MPI_Bcast(&length, 1, MPI_INT, 0, MPI_COMM_WORLD);
    writingTo.resize(static_cast<std::size_t>(length));
    MPI_Bcast(writingTo.data(), length, MPI_CHAR, 0, MPI_COMM_WORLD);
    const std::int64_t offset = cluster.SumBefore(ScoresBytes(predictions));
    cluster.Step([&] {
      if (cluster.IsFirst()) {
        FormatScores(predictions, [&](std::string_view piece) { writer->Write(piece); });
      } else {
        WriteScoresAt(predictions, writingTo, offset);
      }
    });
  } else if (cluster.IsFirst()) {
    std::optional<std::string> failure;
    const auto keep = [&](auto&& write) {
      if (failure) return;
      try {
        write();
      } catch (const StopRequest& stop) {
        failure = stop.message();
      } catch (const std::bad_alloc&) {
        failure = kOutOfMemory;
      }
    };
    keep([&] { FormatScores(predictions, [&](std::string_view piece) { writer->Write(piece); }); });
    // Every piece is taken, even after a failure, so that no rank waits for good.
    std::vector<char> piece;
    for (int rank = 1; rank < cluster.Size(); ++rank) {
      for (int count = 1; count > 0;) {
        MPI_Status status;
        MPI_Probe(rank, kScoresTag, MPI_COMM_WORLD, &status);
        MPI_Get_count(&status, MPI_CHAR, &count);
        keep([&] { piece.resize(static_cast<std::size_t>(count)); });
        std::vector<char> dropped(failure ? static_cast<std::size_t>(count) : 0);
        MPI_Recv(failure ? dropped.data() : piece.data(), count, MPI_CHAR, rank, kScoresTag,
                 MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        keep([&] { writer->Write(std::string_view(piece.data(), piece.size())); });
      }
    }
    if (failure) cluster.Fault(*failure);
    cluster.Agree();
  } else {
    try {
      FormatScores(predictions, [&](std::string_view piece) {
        MPI_Send(piece.data(), static_cast<int>(piece.size()), MPI_CHAR, 0, kScoresTag,
                 MPI_COMM_WORLD);
      });
    } catch (const std::bad_alloc&) {
      cluster.Fault(kOutOfMemory);
    }
    MPI_Send(nullptr, 0, MPI_CHAR, 0, kScoresTag, MPI_COMM_WORLD);  // the end of this rank's lines
    cluster.Agree();
  }
  cluster.Step([&] {
    if (writer) writer->Commit();
  });
}

// The confusion counts of every rank added up, and the accuracy of a single process's record.
double AccuracyOnCluster(const CPredictions& predictions, CCluster& cluster) {
  std::int64_t counts[3] = {predictions.truePositives, predictions.trueNegatives,
                            predictions.count};
  for (std::int64_t& count : counts)
    count = cluster.Sum(count);
  return static_cast<double>(counts[0] + counts[1]) / static_cast<double>(counts[2]);
}

// The area under the curve of the lines of every rank, bit for bit what AreaUnderCurve gives for
// all of them, without gathering them: each rank sorts the keys of its scores, the keys are shared
// out by ranges of keys cut between groups of equal scores (the highest range to the last rank),
// and the walk down the curve goes from rank to rank, the last first. Meaningful on the first rank.
double AucOnCluster(const CPredictions& predictions, CCluster& cluster) {
  std::int64_t positives = 0;
  for (const std::int32_t label : predictions.trueLabels)
    positives += label > 0 ? 1 : 0;
  const std::int64_t count = cluster.Sum(predictions.count);
  positives = cluster.Sum(positives);
  const std::int64_t negatives = count - positives;
  double area = 0.0;
  cluster.Step([&] {
    if (count <= 0 || positives == 0 || negatives == 0) {
      FatalError("Can't calculate the AUC, all samples are of the same class.");
    }
  });
  const int size = cluster.Size();
  std::vector<std::uint64_t> keys[2];  // positives' and negatives', ascending
  std::vector<std::uint64_t> bounds;   // rank r takes the keys in [bounds[r-1], bounds[r])
  cluster.Step([&] {
    for (std::size_t j = 0; j < predictions.scores.size(); ++j)
      keys[predictions.trueLabels[j] > 0 ? 0 : 1].push_back(ScoreKey(predictions.scores[j]));
    for (std::vector<std::uint64_t>& classKeys : keys) {
      // The keys travel in one exchange, whose counts are ints.
      if (classKeys.size() > static_cast<std::size_t>(INT_MAX)) {
        FatalError(
            "redfinch-mpi scores at most 2147483647 lines of a class on a rank: run on "
            "more ranks.");
      }
      SortScoreKeys(classKeys);
    }
  });
  {
    // The bounds are taken from keys sampled evenly from every rank's lists.
    constexpr std::size_t kSamples = 64;
    std::vector<std::uint64_t> samples;
    for (const std::vector<std::uint64_t>& classKeys : keys) {
      for (std::size_t s = 0; s < kSamples && !classKeys.empty(); ++s)
        samples.push_back(classKeys[s * classKeys.size() / kSamples]);
    }
    int mine = static_cast<int>(samples.size());
    std::vector<int> counts(static_cast<std::size_t>(size));
    MPI_Allgather(&mine, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
    std::vector<int> offsets(static_cast<std::size_t>(size), 0);
    for (int r = 1; r < size; ++r)
      offsets[r] = offsets[r - 1] + counts[r - 1];
    std::vector<std::uint64_t> all(static_cast<std::size_t>(offsets.back() + counts.back()));
    MPI_Allgatherv(samples.data(), mine, MPI_UINT64_T, all.data(), counts.data(), offsets.data(),
                   MPI_UINT64_T, MPI_COMM_WORLD);
    std::sort(all.begin(), all.end());
    for (int r = 1; r < size; ++r)
      bounds.push_back(all.empty() ? 0 : all[all.size() * static_cast<std::size_t>(r) / size]);
  }
  // Every key goes to the rank of its range: a group of equal keys stays whole.
  std::vector<std::uint64_t> mineKeys[2];
  for (int c = 0; c < 2; ++c) {
    const std::vector<std::uint64_t>& from = keys[c];
    std::vector<int> sendCounts(static_cast<std::size_t>(size));
    std::vector<int> sendOffsets(static_cast<std::size_t>(size));
    std::size_t begin = 0;
    for (int r = 0; r < size; ++r) {
      const std::size_t end =
          r + 1 < size ? static_cast<std::size_t>(
                             std::lower_bound(from.begin(), from.end(), bounds[r]) - from.begin())
                       : from.size();
      sendOffsets[r] = static_cast<int>(begin);
      sendCounts[r] = static_cast<int>(std::max(end, begin) - begin);
      begin = std::max(end, begin);
    }
    std::vector<int> receiveCounts(static_cast<std::size_t>(size));
    MPI_Alltoall(sendCounts.data(), 1, MPI_INT, receiveCounts.data(), 1, MPI_INT, MPI_COMM_WORLD);
    std::vector<int> receiveOffsets(static_cast<std::size_t>(size), 0);
    for (int r = 1; r < size; ++r)
      receiveOffsets[r] = receiveOffsets[r - 1] + receiveCounts[r - 1];
    mineKeys[c].resize(static_cast<std::size_t>(receiveOffsets.back()) +
                       static_cast<std::size_t>(receiveCounts.back()));
    MPI_Alltoallv(from.data(), sendCounts.data(), sendOffsets.data(), MPI_UINT64_T,
                  mineKeys[c].data(), receiveCounts.data(), receiveOffsets.data(), MPI_UINT64_T,
                  MPI_COMM_WORLD);
    keys[c] = std::vector<std::uint64_t>();
    SortScoreKeys(mineKeys[c]);
  }
  // The walk down the curve: from the highest range, on the last rank, to the lowest.
  AucWalk walk;
  if (cluster.Rank() + 1 < size) {
    MPI_Recv(&walk, sizeof walk, MPI_BYTE, cluster.Rank() + 1, kCurveTag, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
  }
  WalkCurve(walk, mineKeys[0], mineKeys[1], positives, negatives);
  if (cluster.Rank() > 0) {
    MPI_Send(&walk, sizeof walk, MPI_BYTE, cluster.Rank() - 1, kCurveTag, MPI_COMM_WORLD);
  } else {
    area = FinishCurve(walk, positives, negatives);
  }
  return area;
}

// A train data file, checked as the single run checks it and laid out among the ranks.
RankLines TrainingLines(const std::string& trainFile, const char* missing, CCluster& cluster) {
  std::string fileName;
  cluster.Step([&] {
    if (trainFile.empty() || !FileCanBeOpened(trainFile)) FatalError(missing);
    // Refused before FileToRead, which would read a pipe into a spool of this rank's alone.
    RequireRegularFile(trainFile);
    fileName = FileToRead(trainFile);
  });
  RequireSameFileOnEveryRank(fileName, cluster);
  return LayOutOnCluster(fileName, cluster);
}

void RunTrainOnCluster(const CommandLineOptions& options, CCluster& cluster) {
  const RankLines lines = TrainingLines(
      options.trainFile,
      "You need to specify a train data file, try --help to see a list of available commands.",
      cluster);
  const std::int64_t dimension = ScanOnCluster(lines, cluster);
  cluster.Step([&] { RequireTrainingLines(lines.lineCount); });
  CWeights model;
  const std::int64_t start = MonotonicMilliseconds();
  TrainOnFirst(model, lines, lines.lineCount, dimension, cluster);
  if (!quiet) ReportSeconds("Training done in ", ElapsedSeconds(start, MonotonicMilliseconds()));
  cluster.Step([&] {
    if (cluster.IsFirst()) WriteModelFile(model, options.modelFile);
  });
}

void RunPredictOnCluster(const CommandLineOptions& options, CCluster& cluster) {
  CWeights model;
  cluster.Step([&] {
    if (options.testFile.empty() || !FileCanBeOpened(options.testFile)) {
      FatalError(
          "You need to specify a test file, try --help to see a list of available commands.");
    }
    RequireRegularFile(options.testFile);
  });
  // The model file is not held to this: the first rank alone reads it, and its tables travel.
  RequireSameFileOnEveryRank(options.testFile, cluster);
  // The first rank loads the model and every rank gets its tables: the file is read once.
  cluster.Step([&] {
    if (cluster.IsFirst()) ReadModelFile(model, options.modelFile);
  });
  BroadcastWeights(model, cluster);
  std::unique_ptr<CPredictions> predictions;
  cluster.Step([&] {
    const FilePart run = RunOfRank(options.testFile, cluster);
    predictions = PredictFile(CLineScorer(std::move(model)), options.testFile, 0, run);
  });
  WriteScoresOnCluster(*predictions, options.scoresFile, cluster);
  if (quiet) return;
  const double accuracy = AccuracyOnCluster(*predictions, cluster);
  const double auc = AucOnCluster(*predictions, cluster);
  PrintAccuracyAndAuc(accuracy, auc);
}

void RunTrainTestOnCluster(const CommandLineOptions& options, CCluster& cluster) {
  const RankLines lines = TrainingLines(
      options.trainFile,
      "Could not find the train data file, try --help to see a list of available commands.",
      cluster);
  const std::int64_t dimension = ScanOnCluster(lines, cluster);
  // Without a test file, two thirds for training; the line right after them is used for neither.
  const auto split =
      static_cast<std::int64_t>(std::floor(static_cast<double>(lines.lineCount) * 2.0 / 3.0));
  const std::int64_t trainLines = options.testFile.empty() ? split : lines.lineCount;
  cluster.Step([&] { RequireTrainingLines(trainLines); });
  RankLines test = lines;
  LineRange testRange;
  if (!options.testFile.empty()) {
    std::string testFile;
    cluster.Step([&] {
      if (!ProbeFile(options.testFile).opens) {
        FatalError("File not found (" + ShownName(options.testFile) + ").\n");
      }
      RequireRegularFile(options.testFile);
      testFile = FileToRead(options.testFile);
    });
    RequireSameFileOnEveryRank(testFile, cluster);
    test = LayOutOnCluster(testFile, cluster);
    testRange = {0, test.lineCount};
  } else {
    testRange = {split + 1, lines.lineCount};
  }
  if (!quiet) {
    CTeeLog log;
    log.Open().Write("Training model (").Write(lines.lineCount).Write("x").Write(dimension);
    log.Write(")\n").Close();
  }
  CWeights model;
  const std::int64_t t0 = MonotonicMilliseconds();
  TrainOnFirst(model, lines, trainLines, dimension, cluster);
  BroadcastWeights(model, cluster);
  const std::int64_t t1 = MonotonicMilliseconds();
  if (!quiet) ReportSeconds("Training done in ", ElapsedSeconds(t0, t1));
  cluster.Step([&] {
    if (cluster.IsFirst() && options.modelNamed) WriteModelFile(model, options.modelFile);
  });
  // The test lines of this rank's run, numbered from its first line.
  const std::int64_t first =
      std::clamp(testRange.first - test.firstLine, std::int64_t{0}, test.layout.lineCount);
  const std::int64_t last =
      std::clamp(testRange.last - test.firstLine, first, test.layout.lineCount);
  std::unique_ptr<CPredictions> predictions;
  const std::int64_t t2 = MonotonicMilliseconds();
  cluster.Step([&] {
    predictions =
        PredictRange(CLineScorer(std::move(model)), test.fileName, {first, last}, test.run);
  });
  const std::int64_t t3 = MonotonicMilliseconds();
  if (!quiet) ReportSeconds("Testing done in ", ElapsedSeconds(t2, t3));
  WriteScoresOnCluster(*predictions, options.scoresFile, cluster);
  const double auc = AucOnCluster(*predictions, cluster);
  if (quiet) {
    CTeeLog().Open().Write(auc).Close();
    return;
  }
  PrintAccuracyAndAuc(AccuracyOnCluster(*predictions, cluster), auc);
}

// Cross-validation: each rank counts its run once, and the folds' models are built and their
// lines scored by the ranks that hold them (app/mpi/cluster_folds.h); the AUC of each fold is
// taken over all ranks.
void RunCrossValidationOnCluster(const CommandLineOptions& options, CCluster& cluster) {
  const RankLines lines = TrainingLines(
      options.trainFile,
      "Could not find the train data file, try --help to see a list of available commands.",
      cluster);
  const std::int32_t folds = options.folds <= 1 ? 10 : options.folds;
  CClusterFolds evaluator(lines, folds, cluster);
  evaluator.Scan();
  PrintCrossValidation(folds, [&](std::int32_t fold) {
    const std::unique_ptr<CPredictions> predictions = evaluator.Score(fold);
    return AucOnCluster(*predictions, cluster);
  });
}

}  // namespace

int RunProgramOnCluster(int argc, const char* const* argv, CCluster& cluster) {
  try {
    CommandLineOptions options;
    cluster.Step([&] {
      options = ScanArguments(argc, argv);
      PrintWarnings(options);
      // These ask for passes that the ranks do not share yet; refused rather than run alone.
      if (options.stratify || !options.rocFile.empty() || options.labels != Labels::kMinusOneOne) {
        FatalError("The --stratify, --roc and --labels switches are not available on a cluster.");
      }
      RefuseOutputsThatAreInputs(options);
    });
    switch (options.mode) {
      case RunMode::Train:
        RunTrainOnCluster(options, cluster);
        break;
      case RunMode::Predict:
        RunPredictOnCluster(options, cluster);
        break;
      case RunMode::TrainTest:
        RunTrainTestOnCluster(options, cluster);
        break;
      case RunMode::CrossValidation:
        RunCrossValidationOnCluster(options, cluster);
        break;
    }
  } catch (const RunStopped&) {
    return 1;
  } catch (const std::bad_alloc&) {
    // Outside the steps, where the ranks cannot agree any more: this rank reports and ends them
    // all.
    const std::string text = std::string("Error:") + kOutOfMemory + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    MPI_Abort(MPI_COMM_WORLD, 1);
  }
  return 0;
}

}  // namespace redfinch
