// Writes a deterministic, realistic sparse data file for the benchmark: one example a line, a
// label of -1 or 1 and sorted index:value tokens, by default 20 to 150 of them a line. Indices
// follow a Zipf-like law over the features (by default about a million; a few very common, most
// rare), scattered over the index range the way hashed features are; a few hundred features lean
// towards one class, so the labels are learnable. Most values are 1, as in binary data; a few are
// other numbers.
//
// Usage: redfinch_datagen <bytes> <output file> [seed] [features] [least per line] [most per line]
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

constexpr std::uint32_t kDefaultFeatures = 1000003;
constexpr std::uint32_t kScatter = 7919;  // a prime: the scatter below is a bijection unless it
                                          // divides the feature count
constexpr double kZipfExponent = 1.05;
constexpr std::uint32_t kSignalFeatures = 400;  // ranks that carry class information

// Draws ranks 0 .. features-1 with density proportional to 1 / (rank + 1)^s, by inverting the
// continuous form of the distribution: one pow per draw, no table.
class ZipfRanks {
 public:
  explicit ZipfRanks(std::uint32_t features) : features_(features), total_(Cumulative(features)) {}
  std::uint32_t Draw(std::mt19937_64& random) const {
    const double u = std::uniform_real_distribution<double>(0.0, total_)(random);
    const double x = std::pow(1.0 + u * (1.0 - kZipfExponent), 1.0 / (1.0 - kZipfExponent)) - 1.0;
    return std::min(static_cast<std::uint32_t>(x), features_ - 1);
  }

 private:
  static double Cumulative(double x) {
    return (std::pow(x + 1.0, 1.0 - kZipfExponent) - 1.0) / (1.0 - kZipfExponent);
  }
  std::uint32_t features_;
  double total_;
};

std::uint32_t IndexOfRank(std::uint32_t rank, std::uint32_t features) {
  const std::uint64_t scatter = features % kScatter == 0 ? kScatter + 2 : kScatter;
  return static_cast<std::uint32_t>((std::uint64_t{rank} * scatter + 13) % features);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <bytes> <output file> [seed] [features] [least per line] [most per"
                 " line]\n",
                 argv[0]);
    return 2;
  }
  const std::uint64_t target = std::strtoull(argv[1], nullptr, 10);
  const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20240611;
  const auto features =
      static_cast<std::uint32_t>(argc > 4 ? std::strtoul(argv[4], nullptr, 10) : kDefaultFeatures);
  const int least = argc > 5 ? std::atoi(argv[5]) : 20;
  const int most = argc > 6 ? std::atoi(argv[6]) : 150;
  if (features < 2 * kSignalFeatures || least < 1 || most < least) {
    std::fprintf(stderr, "%s: needs at least %u features and 1 <= least <= most\n", argv[0],
                 2 * kSignalFeatures);
    return 2;
  }
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }

  std::mt19937_64 random(seed);
  const ZipfRanks zipf(features);
  std::uniform_int_distribution<int> featureCount(least, most);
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
      indices.push_back(IndexOfRank(rank, features));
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
