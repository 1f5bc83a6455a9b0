// The block line reader on arbitrary bytes, from memory and from a real file, with block sizes
// from one byte up: its lines must be those of the plain reference reader, and the block count of
// CountLines must agree with them. A file that starts with a compressed format's magic bytes is
// decoded instead: the reader then either hands out lines or stops with the read error, and never
// fails otherwise (the decoders meet arbitrary streams here).
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <string_view>
#include <vector>

#include "data/data_scan.h"
#include "data/decoded_input.h"
#include "data/line_reader.h"
#include "fuzz_support.h"
#include "output/fatal_error.h"

namespace redfinch::fuzz {
namespace {

void CheckLines(LineReader& reader, const std::vector<std::string_view>& expected,
                const char* source) {
  std::string_view line;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    FUZZ_CHECK(reader.Next(line), std::string(source) + ": line " + std::to_string(i) +
                                      " missing of " + std::to_string(expected.size()));
    FUZZ_CHECK(line == expected[i], std::string(source) + ": line " + std::to_string(i) +
                                        " differs: got " + std::to_string(line.size()) +
                                        " bytes, expected " + std::to_string(expected[i].size()));
  }
  // The end is final: every later call fails too.
  FUZZ_CHECK(!reader.Next(line), std::string(source) + ": a line after the last");
  FUZZ_CHECK(!reader.Next(line), std::string(source) + ": a line after the end");
}

}  // namespace
}  // namespace redfinch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace redfinch;
  using namespace redfinch::fuzz;
  FuzzedDataProvider provider(data, size);
  // Small blocks put line ends and CR LF pairs across block boundaries; large ones are the
  // common case.
  const std::size_t blockSize = provider.ConsumeBool()
                                    ? provider.ConsumeIntegralInRange<std::size_t>(1, 16)
                                    : provider.ConsumeIntegralInRange<std::size_t>(1, 4096);
  const std::string text = provider.ConsumeRemainingBytesAsString();
  const std::vector<std::string_view> expected = ReferenceLines(text);

  LineReader fromText = LineReader::FromText(text, blockSize);
  CheckLines(fromText, expected, "text");

  const std::string path = WriteScratchFile("data", text);
  if (CompressionOf(text) != Compression::kNone) {
    try {
      LineReader decoded(InputFileFor(path, Reading::kAsFound), blockSize);
      std::string_view line;
      while (decoded.Next(line)) {
      }
    } catch (const StopRequest& stop) {
      FUZZ_CHECK(stop.message() == "Couldn't read file (" + path + ").", stop.message());
    }
    return 0;
  }
  LineReader fromFile(InputFileFor(path, Reading::kAsFound), blockSize);
  FUZZ_CHECK(fromFile.IsOpen(), "file reader did not open");
  CheckLines(fromFile, expected, "file");

  const std::int64_t counted = CountLines(InputFileFor(path, Reading::kAsFound));
  FUZZ_CHECK(
      counted == static_cast<std::int64_t>(expected.size()),
      "CountLines " + std::to_string(counted) + ", reference " + std::to_string(expected.size()));
  return 0;
}
