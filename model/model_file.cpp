#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "data/data_scan.h"
#include "data/file_info.h"
#include "data/file_parts.h"
#include "data/file_writer.h"
#include "data/huge_pages.h"
#include "data/sparse_line.h"
#include "data/token_walk.h"
#include "model/classifier.h"
#include "model/model_file.h"
#include "model/weights.h"
#include "output/fatal_error.h"
#include "output/number_format.h"

namespace redfinch {

namespace {

// The shortest feature line the writer can produce: "0 a b c d" and a line feed.
constexpr std::int64_t kShortestFeatureLine = 10;
// Feature lines reserved up front when the file's size is unknown.
constexpr std::size_t kUnmeasuredRoom = std::size_t{1} << 16;

[[noreturn]] void FailLoad() {
  FatalError("Couldn't load model file.");
}

double WholeDouble(std::string_view field) {
  double value = 0.0;
  if (!ParseWholeDouble(field, value)) FailLoad();
  return value;
}

// The tables of a trained model hold few distinct values (one per count a feature can have), and
// formatting a double costs far more than finding it again: each value is formatted once and its
// text copied after that.
class DoubleTexts {
 public:
  // Writes the text of value at out, which must have room for kMaxNumberText bytes.
  char* Write(char* out, double value) {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    Entry& entry = entries_[(bits * 0x9E3779B97F4A7C15u) >> (64 - kSlotBits)];
    if (entry.length == 0 || entry.bits != bits) {
      entry.bits = bits;
      entry.length = static_cast<std::uint8_t>(WriteDouble(entry.text, value) - entry.text);
    }
    std::memcpy(out, entry.text, sizeof entry.text);
    return out + entry.length;
  }

 private:
  static constexpr int kSlotBits = 12;
  struct Entry {
    std::uint64_t bits = 0;
    std::uint8_t length = 0;  // 0: empty, as no text is
    char text[kMaxNumberText] = {};
  };
  std::vector<Entry> entries_ = std::vector<Entry>(std::size_t{1} << kSlotBits);
};

// The reading side of the same observation: each distinct text is converted once.
class NumberTexts {
 public:
  // The double the whole of text spells into value; false when it spells none. The 16 bytes from
  // the start of text must be readable, as they are in a line of the reader.
  bool Read(std::string_view text, double& value) {
    if (text.empty() || text.size() > kKeyBytes) return ParseWholeDouble(text, value);
    // The text's bytes, zeros after them.
    std::uint64_t words[2];
    std::memcpy(words, text.data(), sizeof words);
    if constexpr (std::endian::native == std::endian::big) {
      words[0] = __builtin_bswap64(words[0]);
      words[1] = __builtin_bswap64(words[1]);
    }
    const std::size_t bits = 8 * text.size();
    if (bits <= 64) {
      words[0] &= bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
      words[1] = 0;
    } else {
      words[1] &= bits == 128 ? ~std::uint64_t{0} : (std::uint64_t{1} << (bits - 64)) - 1;
    }
    const std::uint64_t mix = (words[0] ^ (words[1] * 0xC2B2AE3D27D4EB4Fu)) * 0x9E3779B97F4A7C15u;
    Entry& entry = entries_[mix >> (64 - kSlotBits)];
    if (entry.words[0] != words[0] || entry.words[1] != words[1] || entry.length != text.size()) {
      if (!ParseWholeDouble(text, entry.value)) {
        entry.length = 0;
        return false;
      }
      entry.words[0] = words[0];
      entry.words[1] = words[1];
      entry.length = static_cast<std::uint8_t>(text.size());
    }
    value = entry.value;
    return true;
  }

 private:
  static constexpr int kSlotBits = 12;
  static constexpr std::size_t kKeyBytes = 16;
  struct Entry {
    std::uint64_t words[2] = {0, 0};
    std::uint8_t length = 0;  // 0: empty, as no number's text is
    double value = 0.0;
  };
  std::vector<Entry> entries_ = std::vector<Entry>(std::size_t{1} << kSlotBits);
};

// The first five fields of a feature line, as SplitText at ' ' cuts them, from one look at the
// line's first 64 bytes (the reader pads every line, so they may be read); false when the fields
// do not end within them, or a NUL cuts the line, and the line must be split the general way.
bool CutFeatureLine(std::string_view line, std::string_view (&fields)[5]) {
  const token_walk::ChunkMasks masks = token_walk::Classify64(line.data());
  const std::uint64_t inLine =
      line.size() >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << line.size()) - 1;
  if ((masks.nuls & inLine) != 0) return false;
  std::uint64_t spaces = masks.separators & inLine;
  std::size_t start = 0;
  for (std::string_view& field : fields) {
    std::size_t end = line.size();
    if (spaces != 0) {
      end = static_cast<std::size_t>(std::countr_zero(spaces));
      spaces &= spaces - 1;
    } else if (line.size() > 64 || &field != &fields[4]) {
      return false;  // the field ends past the first 64 bytes, or the line has too few
    }
    field = line.substr(start, end - start);
    start = end + 1;
  }
  return true;
}

// The first line of a model file: the dimension and the model's scalars.
struct ModelHeader {
  std::int32_t dimension = 0;
  double reserved1 = 0.0;
  double reserved2 = 0.0;
  double positivePrior = 0.0;
  double sumLogAbsentPos = 0.0;
  double sumLogAbsentNeg = 0.0;
};

// Which file a descriptor reads, and how it stood: a later open that finds another file under the
// name, or this one written to since, must not be read as the rest of it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
};

std::optional<FileIdentity> IdentityOf(int fd) {
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino, status.st_size, status.st_mtim};
}

bool SameFile(const std::optional<FileIdentity>& a, const std::optional<FileIdentity>& b) {
  return a && b && a->device == b->device && a->inode == b->inode && a->size == b->size &&
         a->modified.tv_sec == b->modified.tv_sec && a->modified.tv_nsec == b->modified.tv_nsec;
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
OpenedModel OpenModelFile(const std::string& fileName) {
  const FileInfo file = ProbeFile(fileName);
  if (!file.opens || file.directory) FailLoad();
  OpenedModel opened{
      file, LineReader(fileName, LineReader::kBlockSize, LineReader::ReadAs::kBytes), {}, {}};
  if (!opened.reader.IsOpen()) FailLoad();
  opened.identity = IdentityOf(opened.reader.Descriptor());
  std::string_view line;
  std::vector<std::string_view> fields;
  if (!ReadLine(opened.reader, line)) FailLoad();
  SplitText(line, ' ', fields);
  if (fields.size() < 6) FailLoad();
  ModelHeader& header = opened.header;
  if (!ParseWholeInt(fields[0], header.dimension) || header.dimension < 0) FailLoad();
  header.reserved1 = WholeDouble(fields[1]);
  header.reserved2 = WholeDouble(fields[2]);
  header.positivePrior = WholeDouble(fields[3]);
  header.sumLogAbsentPos = WholeDouble(fields[4]);
  header.sumLogAbsentNeg = WholeDouble(fields[5]);
  if (file.regular && file.size / kShortestFeatureLine < header.dimension) FailLoad();
  return opened;
}

// Room for the feature lines of a model file at once: all of them when the file's size vouches
// for the dimension, else a first share.
std::size_t FirstRoom(const FileInfo& file, std::int32_t dimension) {
  const auto d = static_cast<std::size_t>(dimension);
  return file.regular ? d : std::min<std::size_t>(d, kUnmeasuredRoom);
}

// One feature line: its mask and its four logs, in the order the file holds them. False when the
// line has fewer than five fields, a mask other than 0 or 1, or a field that is not a number.
bool ParseFeatureLine(std::string_view line, NumberTexts& numbers, bool& takesPart,
                      FeatureLogs& logs) {
  std::string_view cut[5];
  if (!CutFeatureLine(line, cut)) {
    thread_local std::vector<std::string_view> fields;
    SplitText(line, ' ', fields);
    if (fields.size() < 5) return false;
    std::copy_n(fields.begin(), 5, cut);
  }
  if (cut[0].size() != 1 || (cut[0][0] != '0' && cut[0][0] != '1')) return false;
  takesPart = cut[0][0] == '1';
  return numbers.Read(cut[1], logs.absentPos) && numbers.Read(cut[2], logs.absentNeg) &&
         numbers.Read(cut[3], logs.presentPos) && numbers.Read(cut[4], logs.presentNeg);
}

// ParseFeatureLine for a line that must be one: stops the load when it is not.
void ReadFeatureLine(std::string_view line, NumberTexts& numbers, bool& takesPart,
                     FeatureLogs& logs) {
  if (!ParseFeatureLine(line, numbers, takesPart, logs)) FailLoad();
}

// Writes the first line of a model file.
void WriteHeader(FileWriter& writer, std::int64_t dimension, const double (&scalars)[5]) {
  char* const start = writer.Reserve(6 * (kMaxNumberText + 1));
  char* out = WriteInteger(start, dimension);
  for (const double value : scalars) {
    *out++ = ' ';
    out = WriteDouble(out, value);
  }
  *out++ = '\n';
  writer.Advance(static_cast<std::size_t>(out - start));
}

// The longest feature line the writer makes.
constexpr std::size_t kLongestLine = 5 * (kMaxNumberText + 1) + 1;

// Writes the line of a feature at out, which has room for kLongestLine bytes; returns its end.
char* WriteFeatureLine(char* out, bool takesPart, const FeatureLogs& logs, DoubleTexts& texts) {
  *out++ = takesPart ? '1' : '0';
  *out++ = ' ';
  out = texts.Write(out, logs.absentPos);
  *out++ = ' ';
  out = texts.Write(out, logs.absentNeg);
  *out++ = ' ';
  out = texts.Write(out, logs.presentPos);
  *out++ = ' ';
  out = texts.Write(out, logs.presentNeg);
  *out++ = '\n';
  return out;
}

// The lines of a model file that are seen again and again (the features of a trained model take
// few distinct values), each read once: a line's text finds what it was read as before.
template <typename Record>
class CLineCache {
 public:
  // Lines longer than this are read every time.
  static constexpr std::size_t kLongestCached = 63;

  struct Entry {
    std::uint64_t hash;
    std::size_t length;
    char text[kLongestCached + 1];  // the line and its line feed, zeros after them
    Record record;

    // line must have 64 readable bytes.
    bool Holds(std::string_view line) const noexcept {
      return length == line.size() && SameFirstBytes(text, line.data(), line.size());
    }
  };

  CLineCache() { entries_.reserve(kMostEntries); }  // never moved: what Find gives stays

  // What line was read as, or null when it has not been kept; line must have 64 readable bytes,
  // as a line of the reader has.
  const Entry* Find(std::string_view line) const noexcept {
    if (line.size() > kLongestCached) return nullptr;
    const std::uint64_t hash = HashOf(line);
    for (std::size_t slot = hash >> (64 - kSlotBits);; slot = (slot + 1) & (kSlots - 1)) {
      const std::uint32_t held = slots_[slot];
      if (held == 0) return nullptr;
      const Entry& entry = entries_[held - 1];
      if (entry.hash == hash && entry.Holds(line)) return &entry;
    }
  }
  // Keeps what line was read as, while there is room for it; null when there is none.
  const Entry* Keep(std::string_view line, const Record& record) {
    if (line.size() > kLongestCached || entries_.size() >= kMostEntries) return nullptr;
    const std::uint64_t hash = HashOf(line);
    std::size_t slot = hash >> (64 - kSlotBits);
    while (slots_[slot] != 0)
      slot = (slot + 1) & (kSlots - 1);
    Entry& entry = entries_.emplace_back();
    entry.hash = hash;
    entry.length = line.size();
    std::memset(entry.text, 0, sizeof entry.text);
    std::memcpy(entry.text, line.data(), line.size());
    entry.text[line.size()] = '\n';
    entry.record = record;
    slots_[slot] = static_cast<std::uint32_t>(entries_.size());
    return &entry;
  }

 private:
  static constexpr int kSlotBits = 17;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  static constexpr std::size_t kMostEntries = kSlots / 2;  // the probes stay short

  // Mixes the length and three words of the line: its start, middle and end, which between them
  // hold a part of every field of a feature line.
  static std::uint64_t HashOf(std::string_view line) noexcept {
    const char* const p = line.data();
    const std::size_t n = line.size();
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::uint64_t c = 0;
    std::memcpy(&a, p, 8);  // readable, as the line's padding is
    if (n >= 8) {
      std::memcpy(&b, p + n / 2 - 4, 8);
      std::memcpy(&c, p + n - 8, 8);
    } else {
      a &= n == 0 ? 0 : ~std::uint64_t{0} >> (64 - 8 * n);
    }
    const std::uint64_t mix =
        (a * 0x9E3779B97F4A7C15u) ^ (b * 0xC2B2AE3D27D4EB4Fu) ^ (c * 0x165667B19E3779F9u) ^ n;
    return (mix ^ (mix >> 29)) * 0xBF58476D1CE4E5B9u;
  }

  std::vector<std::uint32_t> slots_ = std::vector<std::uint32_t>(kSlots, 0);  // entry + 1; 0: none
  std::vector<Entry> entries_;
};

// The writing side: the line of a compact model's feature is a function of its key, so each
// distinct line is formatted once and copied after that.
class CKeyTexts {
 public:
  // Writes the line of key at out, which has room for kLongestLine bytes, and returns its end;
  // format(at) writes it at at the first time.
  template <typename Format>
  char* Write(char* out, std::uint32_t key, Format&& format) {
    if (last_ == nullptr || key != lastKey_) {
      last_ = Find(key);
      if (last_ == nullptr) {
        char* const end = format(out);
        last_ = Keep(key, out, end);
        if (last_ == nullptr) return end;  // no room: formatted each time
      }
      lastKey_ = key;
    }
    // Every line the writer makes fits in the slot: copied whole, it is one fixed-size copy.
    std::memcpy(out, last_->text, sizeof last_->text);
    return out + last_->length;
  }

 private:
  static constexpr int kSlotBits = 17;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  static constexpr std::size_t kMostEntries = kSlots / 2;
  static_assert(kLongestLine >= 64, "a slot is copied whole");

  struct Entry {
    std::uint32_t key;
    std::uint32_t length;
    char text[64];
  };

  const Entry* Find(std::uint32_t key) const noexcept {
    for (std::size_t slot = SlotOf(key);; slot = (slot + 1) & (kSlots - 1)) {
      const std::uint32_t held = slots_[slot];
      if (held == 0) return nullptr;
      if (entries_[held - 1].key == key) return &entries_[held - 1];
    }
  }
  const Entry* Keep(std::uint32_t key, const char* text, const char* end) {
    const auto length = static_cast<std::size_t>(end - text);
    if (length > sizeof(Entry::text) || entries_.size() >= kMostEntries) return nullptr;
    std::size_t slot = SlotOf(key);
    while (slots_[slot] != 0)
      slot = (slot + 1) & (kSlots - 1);
    Entry& entry = entries_.emplace_back();
    entry.key = key;
    entry.length = static_cast<std::uint32_t>(length);
    std::memcpy(entry.text, text, length);
    slots_[slot] = static_cast<std::uint32_t>(entries_.size());
    return &entry;
  }
  static std::size_t SlotOf(std::uint32_t key) noexcept {
    return (key * std::uint64_t{0x9E3779B97F4A7C15u}) >> (64 - kSlotBits);
  }

  std::vector<std::uint32_t> slots_ = std::vector<std::uint32_t>(kSlots, 0);  // entry + 1; 0: none
  std::vector<Entry> entries_ = [] {
    std::vector<Entry> entries;
    entries.reserve(kMostEntries);  // never moved: last_ stays
    return entries;
  }();
  const Entry* last_ = nullptr;
  std::uint32_t lastKey_ = 0;
};

}  // namespace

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

void CSparrowhawk::LoadModel(const std::string& fileName) {
  OpenedModel opened = OpenModelFile(fileName);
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
  dimension = header.dimension;
  threshold = 0.0;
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

// Writes blocks through writer on a thread of its own, one at a time, while the caller makes the
// next: the kernel's copy of one block into the file overlaps the formatting of the next. Where
// no thread can be started, each block is written when it is handed over. A write that fails on
// the thread ends it, and what it threw is thrown on the caller's next Write or Finish.
class CWritesBehind {
 public:
  explicit CWritesBehind(FileWriter& writer) : writer_(writer) {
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
      writer_.WriteBlock(block);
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
        writer_.WriteBlock(block_);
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

  FileWriter& writer_;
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
  WriteHeader(
      writer, static_cast<std::int64_t>(weights.size()),
      {0.0, 0.0, weights.PositivePrior(), weights.SumLogAbsentPos(), weights.SumLogAbsentNeg()});
  // Two buffers: one is formatted while the other is written.
  constexpr std::size_t kFeaturesPerBlock = std::size_t{1} << 14;
  constexpr std::size_t kBlockRoom = kFeaturesPerBlock * kLongestLine;
  const std::unique_ptr<char[]> buffers = std::make_unique_for_overwrite<char[]>(2 * kBlockRoom);
  CFeatureLines lines(weights);
  {
    CWritesBehind behind(writer);
    const std::size_t d = weights.size();
    for (std::size_t first = 0, k = 0; first < d; first += kFeaturesPerBlock, ++k) {
      char* const block = buffers.get() + (k % 2) * kBlockRoom;
      char* const end = lines.Format(first, std::min(d, first + kFeaturesPerBlock), block);
      behind.Write({block, static_cast<std::size_t>(end - block)});
    }
    behind.Finish();
  }
  writer.Commit();
}

namespace {

// What a feature line was read as: its mask and logs, and its entry in the weights or the part
// it was read into while that was compact (it never is again once it is not).
struct LineRecord {
  FeatureLogs logs;
  bool takesPart;
  std::int64_t entry;
};

// How reading feature lines ended.
enum class LinesEnd {
  kRead,     // the lines asked for, or the file's end
  kFault,    // at a line that is not a feature line, which is not counted
  kGivenUp,  // a part's pairs ran out of ids
};

// Reads up to most feature lines of reader into sink (the weights' loader, or a part), adding each
// by its entry while sink is compact and by its logs after; lines counts those added.
template <typename Sink>
LinesEnd ReadFeatureLines(LineReader& reader, Sink& sink, std::size_t most, std::size_t& lines) {
  constexpr bool kCanPack = std::is_same_v<Sink, CWeights::CLoader>;
  using Cache = CLineCache<LineRecord>;
  Cache cache;
  NumberTexts numbers;
  const auto add = [&sink](const LineRecord& record) {
    if constexpr (kCanPack) {
      if (!sink.IsCompact()) {
        sink.Add(record.logs, record.takesPart);
        return;
      }
    }
    sink.Add(static_cast<std::uint32_t>(record.entry));
  };
  // Runs of one line are common, and so are runs broken by a single other line: the line before
  // and the other line last seen are tried first, where they stand in the reader.
  const Cache::Entry* last = nullptr;
  const Cache::Entry* before = nullptr;
  std::string_view line;
  for (lines = 0; lines < most; ++lines) {
    if (last != nullptr && reader.SkipIfNext(last->text, last->length + 1)) {
      add(last->record);
      continue;
    }
    if (before != nullptr && reader.SkipIfNext(before->text, before->length + 1)) {
      std::swap(last, before);
      add(last->record);
      continue;
    }
    if (!ReadLine(reader, line)) return LinesEnd::kRead;
    const Cache::Entry* found = cache.Find(line);
    if (found == nullptr) {
      LineRecord read{};
      if (!ParseFeatureLine(line, numbers, read.takesPart, read.logs)) return LinesEnd::kFault;
      read.entry = sink.IsCompact() ? sink.EntryFor(read.logs, read.takesPart) : -1;
      if (sink.IsCompact() && read.entry < 0) {
        if constexpr (!kCanPack) {
          sink.GiveUp();
          return LinesEnd::kGivenUp;
        } else {
          sink.SwitchToPacked();
        }
      }
      found = cache.Keep(line, read);
      if (found == nullptr) {  // not kept: added as read
        add(read);
        continue;
      }
    }
    add(found->record);
    if (found != last) {
      before = last;
      last = found;
    }
  }
  return LinesEnd::kRead;
}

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
bool ReadInParts(CWeights::CLoader& loader, const std::string& fileName, std::size_t d,
                 std::size_t parts, const std::optional<FileIdentity>& identity) {
  const std::vector<FilePart> cut = SplitFile(fileName, parts);
  if (cut.size() < 2) return false;
  std::vector<PartRead> reads(cut.size());
  for (std::size_t j = 1; j < reads.size(); ++j)
    reads[j].part = std::make_unique<CWeights::CPart>();
  RunParts(cut.size(), [&](std::size_t j) {
    PartRead& read = reads[j];
    std::optional<LineReader> reader;
    try {
      reader.emplace(OpenPart(fileName, cut[j]));
    } catch (const UnreadablePart&) {
      read.opened = false;
      return;
    }
    if (!SameFile(IdentityOf(reader->Descriptor()), identity)) {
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

void ReadModelFile(CWeights& weights, const std::string& fileName, std::size_t parts,
                   const std::function<void()>& afterFirstLine) {
  OpenedModel opened = OpenModelFile(fileName);
  if (afterFirstLine) afterFirstLine();
  const ModelHeader& header = opened.header;
  CheckFeatureTablesFit(header.dimension, CWeights::kCompactBytesPerFeature);
  const auto d = static_cast<std::size_t>(header.dimension);
  const auto finish = [&](CWeights::CLoader& loader) {
    loader.Finish(header.positivePrior, header.sumLogAbsentPos, header.sumLogAbsentNeg, 0.0);
  };
  // A large regular file is read in parts, side by side.
  if (parts == 0) parts = d >= kLeastFeaturesInParts ? PartCountFor(fileName) : 1;
  if (parts > 1 && opened.file.regular) {
    CWeights::CLoader loader(weights, d, d);
    if (ReadInParts(loader, fileName, d, parts, opened.identity)) {
      finish(loader);
      return;
    }
  }
  CWeights::CLoader loader(weights, d, FirstRoom(opened.file, header.dimension));
  std::size_t lines = 0;
  if (ReadFeatureLines(opened.reader, loader, d, lines) != LinesEnd::kRead || lines < d) FailLoad();
  finish(loader);
}

}  // namespace redfinch
