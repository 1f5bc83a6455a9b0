// Writes a deterministic, realistic sparse data file for the benchmark: one example a line, a
// label of -1 or 1 and 20 to 150 sorted index:value tokens. Indices follow a Zipf-like law over
// about a million features (a few very common, most rare), scattered over the index range the
// way hashed features are; a few hundred features lean towards one class, so the labels are
// learnable. Most values are 1, as in binary data; a few are other numbers.
//
// Usage: redfinch_datagen <bytes> <output file> [seed]
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kFeatures = 1000003;  // a prime, so the scatter below is a bijection
constexpr std::uint32_t kScatter = 7919;
constexpr double kZipfExponent = 1.05;
constexpr std::uint32_t kSignalFeatures = 400;  // ranks that carry class information

// Draws ranks 0 .. kFeatures-1 with density proportional to 1 / (rank + 1)^s, by inverting the
// continuous form of the distribution: one pow per draw, no table.
class ZipfRanks {
 public:
  ZipfRanks() : total_(Cumulative(kFeatures)) {}
  std::uint32_t Draw(std::mt19937_64& random) const {
    const double u = std::uniform_real_distribution<double>(0.0, total_)(random);
    const double x = std::pow(1.0 + u * (1.0 - kZipfExponent), 1.0 / (1.0 - kZipfExponent)) - 1.0;
    return std::min(static_cast<std::uint32_t>(x), kFeatures - 1);
  }

 private:
  static double Cumulative(double x) {
    return (std::pow(x + 1.0, 1.0 - kZipfExponent) - 1.0) / (1.0 - kZipfExponent);
  }
  double total_;
};

std::uint32_t IndexOfRank(std::uint32_t rank) {
  return static_cast<std::uint32_t>((std::uint64_t{rank} * kScatter + 13) % kFeatures);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <bytes> <output file> [seed]\n", argv[0]);
    return 2;
  }
  const std::uint64_t target = std::strtoull(argv[1], nullptr, 10);
  const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20240611;
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }

  std::mt19937_64 random(seed);
  const ZipfRanks zipf;
  std::uniform_int_distribution<int> featureCount(20, 150);
  std::uniform_int_distribution<std::uint32_t> signalRank(0, kSignalFeatures - 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const char* const otherValues[] = {"0", "2", "0.5", "3", "1.25", "0.001", "7"};

  std::vector<std::uint32_t> indices;
  std::string line;
  std::string buffer;
  buffer.reserve(std::size_t{1} << 22);
  std::uint64_t written = 0;
  while (written < target) {
    const bool positive = unit(random) < 0.4;
    const int count = featureCount(random);
    indices.clear();
    for (int k = 0; k < count; ++k) {
      std::uint32_t rank = zipf.Draw(random);
      // One token in eight comes from the class's own half of the signal features.
      if (unit(random) < 0.125) {
        const std::uint32_t r = signalRank(random);
        rank = 2 * r + (positive ? 0 : 1);
        if (unit(random) < 0.3) rank ^= 1;  // noise: the other class's feature
      }
      indices.push_back(IndexOfRank(rank));
    }
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());

    line.assign(positive ? "1" : "-1");
    char digits[16];
    for (const std::uint32_t index : indices) {
      line.push_back(' ');
      const auto end = std::to_chars(digits, digits + sizeof digits, index).ptr;
      line.append(digits, end);
      line.push_back(':');
      line.append(unit(random) < 0.95 ? "1" : otherValues[random() % std::size(otherValues)]);
    }
    line.push_back('\n');
    buffer += line;
    written += line.size();
    if (buffer.size() >= (std::size_t{1} << 22) || written >= target) {
      if (std::fwrite(buffer.data(), 1, buffer.size(), out) != buffer.size()) {
        std::perror(argv[2]);
        return 1;
      }
      buffer.clear();
    }
  }
  if (std::fclose(out) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
