// Writing a model file: the feature lines formatted a block at a time, each block written behind
// on a thread of its own while the next is formatted.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "data/encoded_output.h"
#include "data/file_writer.h"
#include "model/classifier.h"
#include "model/model_file.h"
#include "model/model_text.h"
#include "model/weights.h"

namespace redfinch {

using model_text::CKeyTexts;
using model_text::DoubleTexts;
using model_text::kLongestLine;
using model_text::WriteFeatureLine;
using model_text::WriteHeader;

void CSparrowhawk::SaveModel(const std::string& fileName) const {
  FileWriter writer(fileName, kModelWriteFailure);
  WriteHeader(writer, dimension,
              {reserved1, reserved2, positivePrior, sumLogAbsentPos, sumLogAbsentNeg});
  // Every line is formatted straight into the writer's buffer, many lines per reservation.
  constexpr std::size_t kLinesPerBlock = 256;
  DoubleTexts texts;
  const std::size_t d = static_cast<std::size_t>(dimension);
  for (std::size_t first = 0; first < d; first += kLinesPerBlock) {
    const std::size_t last = std::min(d, first + kLinesPerBlock);
    char* const blockStart = writer.Reserve((last - first) * kLongestLine);
    char* out = blockStart;
    for (std::size_t t = first; t < last; ++t) {
      out = WriteFeatureLine(out, featureMask[t],
                             {logPresentPos[t], logAbsentPos[t], logPresentNeg[t], logAbsentNeg[t]},
                             texts);
    }
    writer.Advance(static_cast<std::size_t>(out - blockStart));
  }
  writer.Commit();
}

namespace {

// The feature lines of weights, formatted a block at a time.
class CFeatureLines {
 public:
  explicit CFeatureLines(const CWeights& weights) : weights_(weights) {}

  // Writes the lines of features [first, last) at out, which has room for kLongestLine bytes a
  // line; returns their end.
  char* Format(std::size_t first, std::size_t last, char* out) {
    if (!weights_.IsCompact()) {
      for (std::size_t t = first; t < last; ++t) {
        bool takesPart = false;
        const FeatureLogs logs = weights_.LogsOf(t, takesPart);
        out = WriteFeatureLine(out, takesPart, logs, texts_);
      }
      return out;
    }
    // A compact feature's line is a function of its key: each distinct line is formatted once.
    for (std::size_t t = first; t < last; ++t) {
      out = lines_.Write(out, weights_.KeyOf(t), [&](char* at) {
        bool takesPart = false;
        const FeatureLogs logs = weights_.LogsOf(t, takesPart);
        return WriteFeatureLine(at, takesPart, logs, texts_);
      });
    }
    return out;
  }

 private:
  const CWeights& weights_;
  DoubleTexts texts_;
  CKeyTexts lines_;
};

// Hands blocks to write on a thread of its own, one at a time, while the caller makes the next:
// the kernel's copy of one block into the file (or its encoding) overlaps the formatting of the
// next. Where
// no thread can be started, each block is written when it is handed over. A write that fails on
// the thread ends it, and what it threw is thrown on the caller's next Write or Finish.
class CWritesBehind {
 public:
  explicit CWritesBehind(std::function<void(std::string_view)> write) : write_(std::move(write)) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
    }
  }
  ~CWritesBehind() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  CWritesBehind(const CWritesBehind&) = delete;
  CWritesBehind& operator=(const CWritesBehind&) = delete;

  // Hands block over once the one before is written; it must stay as it is until then.
  void Write(std::string_view block) {
    if (!thread_.joinable()) {
      write_(block);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
    if (failure_) std::rethrow_exception(failure_);
    block_ = block;
    pending_ = true;
    changed_.notify_all();
  }
  // Returns once every block handed over is written.
  void Finish() {
    if (!thread_.joinable()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !pending_; });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return pending_ || stopping_; });
      if (!pending_) return;
      lock.unlock();
      std::exception_ptr failure;
      try {
        write_(block_);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      pending_ = false;
      failure_ = failure;
      changed_.notify_all();
      if (failure_) return;
    }
  }

  std::function<void(std::string_view)> write_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string_view block_;
  bool pending_ = false;
  bool stopping_ = false;
  std::exception_ptr failure_;  // what the last write threw; no block is written after it
  std::thread thread_;
};

}  // namespace

void WriteModelFile(const CWeights& weights, const std::string& fileName) {
  FileWriter writer(fileName, kModelWriteFailure);
  const std::int64_t dimension = static_cast<std::int64_t>(weights.size());
  const double scalars[5] = {0.0, 0.0, weights.PositivePrior(), weights.SumLogAbsentPos(),
                             weights.SumLogAbsentNeg()};
  // A name that asks for a format gets the same text encoded, on the thread that writes behind.
  const Compression format = CompressionForName(fileName);
  std::optional<CEncodedOutput> encoded;
  if (format == Compression::kNone) {
    WriteHeader(writer, dimension, scalars);
  } else {
    encoded.emplace(format, writer);
    char header[model_text::kLongestHeader];
    encoded->Write(
        {header, static_cast<std::size_t>(WriteHeader(header, dimension, scalars) - header)});
  }
  // Two buffers: one is formatted while the other is written.
  constexpr std::size_t kFeaturesPerBlock = std::size_t{1} << 14;
  constexpr std::size_t kBlockRoom = kFeaturesPerBlock * kLongestLine;
  const std::unique_ptr<char[]> buffers = std::make_unique_for_overwrite<char[]>(2 * kBlockRoom);
  CFeatureLines lines(weights);
  {
    CWritesBehind behind([&](std::string_view block) {
      if (encoded) {
        encoded->Write(block);
      } else {
        writer.WriteBlock(block);
      }
    });
    const std::size_t d = weights.size();
    for (std::size_t first = 0, k = 0; first < d; first += kFeaturesPerBlock, ++k) {
      char* const block = buffers.get() + (k % 2) * kBlockRoom;
      char* const end = lines.Format(first, std::min(d, first + kFeaturesPerBlock), block);
      behind.Write({block, static_cast<std::size_t>(end - block)});
    }
    behind.Finish();
  }
  if (encoded) encoded->Finish();
  writer.Commit();
}

}  // namespace redfinch
