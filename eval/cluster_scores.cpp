#include "eval/cluster_scores.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "data/file_writer.h"
#include "output/fatal_error.h"

namespace redfinch {

namespace {

// The bytes of scores text a rank writes or sends at a time.
constexpr std::size_t kScoresPiece = std::size_t{8} << 20;
// The most a piece holds: it is sent once it reaches kScoresPiece.
constexpr std::size_t kLongestPiece = kScoresPiece + kLongestScoreLine;

// The lines of predictions as the scores file writes them, a piece of about kScoresPiece bytes at
// a time: send(piece) for each.
template <typename Send>
void FormatScores(const CPredictions& predictions, Labels labels, Send&& send) {
  // A 0/1 file's lines were read as -1 and 1: both labels go back to the file's own.
  const bool zeroOne = labels == Labels::kZeroOne;
  const auto written = [zeroOne](std::int32_t label) {
    return zeroOne ? std::int32_t{label > 0 ? 1 : 0} : label;
  };
  std::string text;
  text.reserve(kLongestPiece);
  char line[kLongestScoreLine];
  for (std::size_t j = 0; j < predictions.scores.size(); ++j) {
    char* const out =
        WriteScoreLine(line, written(predictions.trueLabels[j]),
                       written(predictions.predictedLabels[j]), predictions.scores[j]);
    text.append(line, static_cast<std::size_t>(out - line));
    if (text.size() >= kScoresPiece) {
      send(std::string_view(text));
      text.clear();
    }
  }
  if (!text.empty()) send(std::string_view(text));
}

// The bytes of predictions' lines in the scores file.
std::int64_t ScoresBytes(const CPredictions& predictions, Labels labels) {
  std::int64_t bytes = 0;
  FormatScores(predictions, labels,
               [&](std::string_view piece) { bytes += static_cast<std::int64_t>(piece.size()); });
  return bytes;
}

// Writes this rank's lines into the file the first rank writes, from offset on.
void WriteScoresAt(const CPredictions& predictions, Labels labels, const std::string& fileName,
                   std::int64_t offset) {
  const int fd = ::open(fileName.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) FatalError(kScoresWriteFailure);
  bool written = true;
  FormatScores(predictions, labels, [&](std::string_view piece) {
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

}  // namespace

void WriteScoresOnCluster(const CPredictions& predictions, const std::string& fileName,
                          Labels labels, ICluster& cluster) {
  std::unique_ptr<FileWriter> writer;
  std::string writingTo;
  std::int32_t takesOffsets = 0;
  std::vector<char> piece;  // the first rank's room for a piece another rank sends
  cluster.Step([&] {
    if (!cluster.IsFirst()) return;
    writer = std::make_unique<FileWriter>(fileName, kScoresWriteFailure);
    writingTo = writer->WritingTo();
    takesOffsets = writer->TakesOffsets() ? 1 : 0;
    if (!writer->TakesOffsets() && cluster.Size() > 1) piece.resize(kLongestPiece);
  });
  cluster.Broadcast(takesOffsets);
  if (takesOffsets != 0) {
    cluster.Broadcast(writingTo);
    const std::int64_t offset = cluster.SumBefore(ScoresBytes(predictions, labels));
    cluster.Step([&] {
      if (cluster.IsFirst()) {
        FormatScores(predictions, labels, [&](std::string_view text) { writer->Write(text); });
      } else {
        WriteScoresAt(predictions, labels, writingTo, offset);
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
    keep([&] {
      FormatScores(predictions, labels, [&](std::string_view text) { writer->Write(text); });
    });
    // Every piece is taken, even after a failure, so that no rank waits for good.
    for (int rank = 1; rank < cluster.Size(); ++rank) {
      for (;;) {
        const std::size_t n = cluster.Receive(rank, piece.data(), piece.size());
        if (n == 0) break;  // the end of this rank's lines
        keep([&] { writer->Write(std::string_view(piece.data(), n)); });
      }
    }
    if (failure) cluster.NoteError(*failure);
    cluster.Agree();
  } else {
    try {
      FormatScores(predictions, labels,
                   [&](std::string_view text) { cluster.Send(0, text.data(), text.size()); });
    } catch (const std::bad_alloc&) {
      cluster.NoteError(kOutOfMemory);
    }
    cluster.Send(0, nullptr, 0);  // the end of this rank's lines
    cluster.Agree();
  }
  cluster.Step([&] {
    if (writer) writer->Commit();
  });
}

}  // namespace redfinch
