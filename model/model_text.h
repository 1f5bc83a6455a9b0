// The text of a model file, one line per feature after a first line of the scalars, and the
// caches that make reading and writing it fast: a trained model's features take few distinct
// values, so each distinct number and line is converted once.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "data/conversions.h"
#include "data/file_writer.h"
#include "data/line_reader.h"
#include "data/sparse_line.h"
#include "data/token_walk.h"
#include "model/scoring_kernel.h"
#include "output/number_format.h"

namespace redfinch::model_text {

// The shortest feature line the writer can produce: "0 a b c d" and a line feed.
inline constexpr std::int64_t kShortestFeatureLine = 10;

// The longest feature line the writer makes.
inline constexpr std::size_t kLongestLine = 5 * (kMaxNumberText + 1) + 1;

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
inline bool CutFeatureLine(std::string_view line, std::string_view (&fields)[5]) {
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

// The first line of a model file, whose fields past the sixth are ignored; false when it is not
// one: fewer than six fields, a dimension that is not a whole int of at least 0, or a scalar that
// is not a whole double.
bool ParseHeaderLine(std::string_view line, ModelHeader& header);

// The longest first line the writer makes.
inline constexpr std::size_t kLongestHeader = 6 * (kMaxNumberText + 1);

// Writes the first line of a model file at out, which has room for kLongestHeader bytes; returns
// its end.
char* WriteHeader(char* out, std::int64_t dimension, const double (&scalars)[5]);
// The same through writer.
void WriteHeader(FileWriter& writer, std::int64_t dimension, const double (&scalars)[5]);

// One feature line: its mask and its four logs, in the order the file holds them. False when the
// line has fewer than five fields, a mask other than 0 or 1, or a field that is not a number.
inline bool ParseFeatureLine(std::string_view line, NumberTexts& numbers, bool& takesPart,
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

// Writes the line of a feature at out, which has room for kLongestLine bytes; returns its end.
inline char* WriteFeatureLine(char* out, bool takesPart, const FeatureLogs& logs,
                              DoubleTexts& texts) {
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

}  // namespace redfinch::model_text
