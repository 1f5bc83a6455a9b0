#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "data/data_scan.h"
#include "data/file_info.h"
#include "data/file_writer.h"
#include "data/huge_pages.h"
#include "data/sparse_line.h"
#include "data/token_walk.h"
#include "model/classifier.h"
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
  // The double the whole of text spells; stops the load when it spells none. The 16 bytes from
  // the start of text must be readable, as they are in a line of the reader.
  double Read(std::string_view text) {
    if (text.empty() || text.size() > kKeyBytes) return WholeDouble(text);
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
      entry.value = WholeDouble(text);
      entry.words[0] = words[0];
      entry.words[1] = words[1];
      entry.length = static_cast<std::uint8_t>(text.size());
    }
    return entry.value;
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
  std::uint64_t spaces = masks.spaces & inLine;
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

}  // namespace

void CSparrowhawk::SaveModel(const std::string& fileName) const {
  FileWriter writer(fileName, "Couldn't write model file.");
  // Every line is formatted straight into the writer's buffer, many lines per reservation.
  constexpr std::size_t kLongestLine = 6 * (kMaxNumberText + 1);
  constexpr std::size_t kLinesPerBlock = 256;
  char* const start = writer.Reserve(kLongestLine);
  char* out = WriteInteger(start, dimension);
  for (const double value :
       {reserved1, reserved2, positivePrior, sumLogAbsentPos, sumLogAbsentNeg}) {
    *out++ = ' ';
    out = WriteDouble(out, value);
  }
  *out++ = '\n';
  writer.Advance(static_cast<std::size_t>(out - start));

  DoubleTexts texts;
  const std::size_t d = static_cast<std::size_t>(dimension);
  for (std::size_t first = 0; first < d; first += kLinesPerBlock) {
    const std::size_t last = std::min(d, first + kLinesPerBlock);
    char* const blockStart = writer.Reserve((last - first) * kLongestLine);
    out = blockStart;
    for (std::size_t t = first; t < last; ++t) {
      *out++ = featureMask[t] ? '1' : '0';
      *out++ = ' ';
      out = texts.Write(out, logAbsentPos[t]);
      *out++ = ' ';
      out = texts.Write(out, logAbsentNeg[t]);
      *out++ = ' ';
      out = texts.Write(out, logPresentPos[t]);
      *out++ = ' ';
      out = texts.Write(out, logPresentNeg[t]);
      *out++ = '\n';
    }
    writer.Advance(static_cast<std::size_t>(out - blockStart));
  }
  writer.Commit();
}

void CSparrowhawk::LoadModel(const std::string& fileName) {
  const FileInfo file = ProbeFile(fileName);
  if (!file.opens || file.directory) FailLoad();
  LineReader reader(fileName);
  if (!reader.IsOpen()) FailLoad();
  std::string_view line;
  std::vector<std::string_view> fields;
  if (!ReadLine(reader, line)) FailLoad();
  SplitText(line, ' ', fields);
  if (fields.size() < 6) FailLoad();
  std::int32_t d = 0;
  if (!ParseWholeInt(fields[0], d) || d < 0) FailLoad();
  reserved1 = WholeDouble(fields[1]);
  reserved2 = WholeDouble(fields[2]);
  positivePrior = WholeDouble(fields[3]);
  sumLogAbsentPos = WholeDouble(fields[4]);
  sumLogAbsentNeg = WholeDouble(fields[5]);

  // The dimension is not trusted for memory: a regular file too short to hold d feature lines is
  // rejected before anything is allocated for them, and what cannot be measured (a pipe) only
  // gets room as its lines arrive.
  const bool regular = file.regular;
  if (regular && file.size / kShortestFeatureLine < d) FailLoad();
  CheckModelFitsInMemory(d, 0);
  const std::size_t size = static_cast<std::size_t>(d);
  const std::size_t room = regular ? size : std::min<std::size_t>(size, kUnmeasuredRoom);
  featureMask.clear();
  featureMask.reserve(room);
  for (std::vector<double>* table :
       {&logAbsentPos, &logAbsentNeg, &logPresentPos, &logPresentNeg}) {
    table->clear();
    table->reserve(room);
    PrepareLargeBlock(table->data(), room * sizeof(double));
  }
  NumberTexts numbers;
  for (std::size_t t = 0; t < size; ++t) {
    if (!ReadLine(reader, line)) FailLoad();
    std::string_view cut[5];
    if (!CutFeatureLine(line, cut)) {
      SplitText(line, ' ', fields);
      if (fields.size() < 5) FailLoad();
      std::copy_n(fields.begin(), 5, cut);
    }
    if (cut[0].size() != 1 || (cut[0][0] != '0' && cut[0][0] != '1')) FailLoad();
    featureMask.push_back(cut[0][0] == '1');
    logAbsentPos.push_back(numbers.Read(cut[1]));
    logAbsentNeg.push_back(numbers.Read(cut[2]));
    logPresentPos.push_back(numbers.Read(cut[3]));
    logPresentNeg.push_back(numbers.Read(cut[4]));
  }
  dimension = d;
  threshold = 0.0;
}

}  // namespace redfinch
