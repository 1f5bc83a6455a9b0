#include "data/encoded_output.h"

#include <gtest/gtest.h>

#include <string>

#include "data/scratch_dir.h"
#include "support/compress.h"
#include "support/packed_formats.h"

namespace redfinch {
namespace {

using testing::ScratchDir;

TEST(EncodedOutput, FormatOfAName) {
  const struct {
    const char* name;
    Compression format;
  } cases[] = {
      {"m.gz", Compression::kGzip},       {"dir.zst/m.model.zst", Compression::kZstd},
      {"m.tar.bz2", Compression::kBzip2}, {"m.xz", Compression::kXz},
      {"m.model", Compression::kNone},    {"m.gz.model", Compression::kNone},
      {"m.GZ", Compression::kNone},       {"m.zstd", Compression::kNone},
      {"m.bz", Compression::kNone},       {"mxz", Compression::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompressionForName(c.name), c.format) << c.name;
  }
}

// What is written in blocks of any size decodes to the text, and the same text gives the same
// bytes whatever the blocks: no time, no name, no threads in the stream.
TEST(EncodedOutput, SameTextSameBytesInAnyBlocks) {
  std::string text;
  for (int line = 0; line < 20000; ++line) {
    text.append(std::to_string(line * 7919 % 1000));
    text.append(" -0.5 -1.25\n");
  }
  for (const auto& f : testing::kEveryFormat) {
    SCOPED_TRACE(testing::EndingOf(f.packing));
    const ScratchDir dir;
    std::string written[2];
    const std::size_t blockSizes[2] = {text.size(), 1000};
    const char* const names[2] = {"m0", "m1"};
    for (int k = 0; k < 2; ++k) {
      FileWriter writer(dir.Path(names[k]), "Couldn't write.");
      CEncodedOutput encoded(f.format, writer);
      for (std::size_t at = 0; at < text.size(); at += blockSizes[k])
        encoded.Write(std::string_view(text).substr(at, blockSizes[k]));
      encoded.Finish();
      writer.Commit();
      written[k] = dir.Read(names[k]);
    }
    EXPECT_TRUE(testing::Decompress(f.packing, written[0]) == text);
    EXPECT_TRUE(written[0] == written[1]);
  }
  // gzip's header: no flags (no name), mtime 0.
  const ScratchDir dir;
  {
    FileWriter writer(dir.Path("m.gz"), "Couldn't write.");
    CEncodedOutput encoded(Compression::kGzip, writer);
    encoded.Write(text);
    encoded.Finish();
    writer.Commit();
  }
  EXPECT_EQ(dir.Read("m.gz").substr(3, 5), std::string(5, '\0'));
}

}  // namespace
}  // namespace redfinch
