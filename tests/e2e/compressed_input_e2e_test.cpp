// Compressed data files and standard input: every mode gives, byte for byte, what it gives for
// the same lines in a plain file, whatever the file is packed in (gzip, zstd, bzip2, xz, streams
// one after the other) and whether it comes as a file or through "-". A stream that is damaged,
// cut short or followed by anything else stops the run before any result, and leaves no file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/compress.h"

namespace redfinch::e2e {
namespace {

using testing::Compress;
using testing::CompressInTwo;
using testing::EndingOf;
using testing::Packing;

constexpr Packing kPackings[] = {Packing::kGzip, Packing::kZstd, Packing::kBzip2, Packing::kXz};

// About 1.6 MB of lines, so that the decoded bytes fill more than one of the reader's 1 MiB
// blocks; labels and features from a fixed generator, so that each fold holds both classes.
const std::string& Data() {
  static const std::string data = [] {
    std::string text;
    std::uint64_t state = 12345;
    const auto next = [&] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<std::uint32_t>(state >> 33);
    };
    for (int line = 0; line < 14000; ++line) {
      const bool positive = next() % 3 == 0;
      text += positive ? "1" : "-1";
      const std::uint32_t features = 8 + next() % 20;
      for (std::uint32_t k = 0; k < features; ++k) {
        // Positive lines lean to the low indices, so that the model learns something.
        const std::uint32_t index = positive ? next() % 3000 : 1000 + next() % 4000;
        text += ' ';
        text += std::to_string(index);
        text += ":1";
      }
      text += line % 7 == 0 ? "\r\n" : "\n";
    }
    return text;
  }();
  return data;
}

// A model for the predict mode, made by the train mode from the plain file.
const std::string& Model() {
  static const std::string model = [] {
    const Outcome trained =
        RunWithFiles({"--train", "-tr", "d.txt", "-m", "given.model"}, {{"d.txt", Data()}});
    EXPECT_EQ(trained.result.exitStatus, 0) << trained.result.err;
    return trained.File("given.model");
  }();
  return model;
}

// A mode's command line with the data file's name at every "@".
struct ModeCase {
  const char* name;
  std::vector<std::string> args;
};

const std::vector<ModeCase>& Modes() {
  static const std::vector<ModeCase> modes = {
      {"cv", {"-tr", "@", "-v", "4"}},
      {"cv quiet", {"--cv", "-tr", "@", "-q"}},
      {"train", {"--train", "-tr", "@", "-m", "out.model"}},
      {"predict", {"--predict", "-te", "@", "-m", "given.model", "-o", "out.scores"}},
      {"traintest on two thirds", {"--traintest", "-tr", "@", "-o", "out.scores"}},
      {"traintest with a test file",
       {"--traintest", "-tr", "@", "-te", "@", "-m", "out.model", "-o", "out.scores"}},
  };
  return modes;
}

std::vector<std::string> WithFile(const std::vector<std::string>& args, const std::string& file) {
  std::vector<std::string> out = args;
  std::replace(out.begin(), out.end(), std::string("@"), file);
  return out;
}

// What a run left: its streams and status, the log, and every file it wrote.
struct Seen {
  RunResult result;
  std::string log;
  std::set<std::string> files;  // the names in the directory besides the inputs
  std::string model;
  std::string scores;
};

Seen Look(const RunResult& result, const TempDir& dir, const std::set<std::string>& inputs) {
  Seen seen{
      result, dir.ReadFile("test.txt"), {}, dir.ReadFile("out.model"), dir.ReadFile("out.scores")};
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (inputs.count(name) == 0) seen.files.insert(name);
  }
  return seen;
}

// Runs a mode on the data file name holding bytes, or on bytes piped to standard input when name
// is "-".
Seen RunMode(const ModeCase& mode, const std::string& name, const std::string& bytes) {
  TempDir dir;
  dir.WriteFile("given.model", Model());
  std::set<std::string> inputs{"given.model"};
  const std::vector<std::string> args = WithFile(mode.args, name);
  if (name == "-") return Look(RunWithPipedInput(dir, args, bytes), dir, inputs);
  dir.WriteFile(name, bytes);
  inputs.insert(name);
  return Look(Run(dir, args), dir, inputs);
}

void ExpectSame(const Seen& seen, const Seen& plain, const std::string& what) {
  EXPECT_EQ(seen.result.exitStatus, plain.result.exitStatus) << what;
  EXPECT_EQ(seen.result.out, plain.result.out) << what;
  EXPECT_EQ(seen.result.err, plain.result.err) << what;
  EXPECT_EQ(seen.log, plain.log) << what;
  EXPECT_EQ(seen.files, plain.files) << what;
  EXPECT_EQ(seen.model, plain.model) << what;
  EXPECT_EQ(seen.scores, plain.scores) << what;
}

TEST(CompressedInput, EveryModeGivesThePlainFilesOutputsByteForByte) {
  const std::string& data = Data();
  // Cut inside a line, so that no stream ends at a line end.
  const std::size_t cut = data.size() / 2 + 5;
  struct Input {
    std::string label;
    std::string name;  // "-" for standard input
    std::string bytes;
  };
  std::vector<Input> inputs;
  for (const Packing packing : kPackings) {
    const std::string ending = EndingOf(packing);
    inputs.push_back({ending, "d" + ending, Compress(packing, data)});
    inputs.push_back({ending + " in two streams", "d" + ending, CompressInTwo(packing, data, cut)});
  }
  inputs.push_back({"plain through -", "-", data});
  inputs.push_back({".zst through -", "-", Compress(Packing::kZstd, data)});
  inputs.push_back({".gz in two streams through -", "-", CompressInTwo(Packing::kGzip, data, cut)});

  for (const ModeCase& mode : Modes()) {
    const Seen plain = RunMode(mode, "d.txt", data);
    ASSERT_EQ(plain.result.exitStatus, 0) << mode.name << ": " << plain.result.err;
    for (const Input& input : inputs) {
      ExpectSame(RunMode(mode, input.name, input.bytes), plain,
                 std::string(mode.name) + ", " + input.label);
    }
  }
}

// A gzip file of many members, some of them empty, as block compressors write them (bgzip ends
// with an empty one).
TEST(CompressedInput, ManySmallStreamsReadAsOne) {
  const std::string& data = Data();
  std::string packed;
  for (std::size_t at = 0; at < data.size(); at += 40000) {
    packed += Compress(Packing::kGzip, data.substr(at, 40000)) + Compress(Packing::kGzip, "");
  }
  const ModeCase& cv = Modes()[0];
  ExpectSame(RunMode(cv, "d.gz", packed), RunMode(cv, "d.txt", data), "many gzip members");
}

// Without a thread to decode on, the reader decodes each block when it needs it.
TEST(CompressedInput, DecodesWithoutAThreadOfItsOwn) {
  if (const std::string why = WhyNoUnprivilegedRun(); !why.empty()) GTEST_SKIP() << why;
  const std::string& data = Data();
  const ModeCase& cv = Modes()[0];
  const Seen plain = RunMode(cv, "d.txt", data);
  TempDir dir;
  dir.WriteFile("d.zst", CompressInTwo(Packing::kZstd, data, data.size() / 3));
  const Seen seen =
      Look(e2e::Run(dir, WithFile(cv.args, "d.zst"), Limits{.noThreads = true}), dir, {"d.zst"});
  ExpectSame(seen, plain, "no threads");
}

// Standard input keeps the usual default names: the user's name "-" followed by ".model" and
// ".predict".
TEST(CompressedInput, StandardInputGivesTheDefaultNamesOfDash) {
  const Seen trained = RunMode({"train", {"--train", "-tr", "@"}}, "-", Data());
  EXPECT_EQ(trained.result.exitStatus, 0) << trained.result.err;
  EXPECT_EQ(trained.files, (std::set<std::string>{"-.model", "test.txt"}));
  const Seen tested =
      RunMode({"traintest", {"--traintest", "-tr", "@"}}, "-", Compress(Packing::kXz, Data()));
  EXPECT_EQ(tested.result.exitStatus, 0) << tested.result.err;
  EXPECT_EQ(tested.files, (std::set<std::string>{"-.predict", "test.txt"}));
}

// A zstd skippable frame: its magic (0x184D2A50 + variant) and its payload's size, both 4 bytes
// little-endian, then the payload, which readers pass over.
std::string SkippableFrame(std::uint32_t variant, const std::string& payload) {
  std::string frame;
  for (const std::uint32_t word :
       {0x184D2A50u + variant, static_cast<std::uint32_t>(payload.size())})
    for (int shift = 0; shift < 32; shift += 8)
      frame += static_cast<char>((word >> shift) & 0xff);
  return frame + payload;
}

// A gzip member of text whose header carries the optional fields flags names (FEXTRA 0x04 with
// extra, FNAME 0x08 with name, FCOMMENT 0x10 with comment, FHCRC 0x02), as tools other than gzip
// write them; crcChange is added to the header CRC.
std::string GzipWithFields(const std::string& text, unsigned flags, const std::string& extra,
                           const std::string& name, const std::string& comment,
                           unsigned crcChange = 0) {
  // The member zlib makes has the plain ten-byte header: its deflate data and trailer stay.
  const std::string body = Compress(Packing::kGzip, text).substr(10);
  std::string header = {'\x1f', '\x8b', 8, static_cast<char>(flags), 0, 0, 0, 0, 0, 3};
  if ((flags & 0x04) != 0) {
    header += static_cast<char>(extra.size() & 0xff);
    header += static_cast<char>(extra.size() >> 8);
    header += extra;
  }
  if ((flags & 0x08) != 0) header += name + '\0';
  if ((flags & 0x10) != 0) header += comment + '\0';
  if ((flags & 0x02) != 0) {
    const std::uint32_t crc = (testing::Crc32(header) + crcChange) & 0xffff;
    header += static_cast<char>(crc & 0xff);
    header += static_cast<char>(crc >> 8);
  }
  return header + body;
}

// Files as other tools write them: pzstd begins each with a skippable frame (zstd's library
// writes them too, anywhere), and gzip headers may carry a name, a comment, an extra field and a
// header CRC. Fields larger than a read of the file cross from one read into the next.
TEST(CompressedInput, SkippableFramesAndGzipHeaderFieldsAreRead) {
  const std::string& data = Data();
  const std::size_t cut = data.size() / 2 + 5;
  const std::string first = data.substr(0, cut);
  const std::string second = data.substr(cut);
  const std::string large(std::size_t{3} << 20, 'c');  // three reads' worth
  const std::string pzstd =
      SkippableFrame(0, std::string("\x2a\x00\x00\x00", 4)) + Compress(Packing::kZstd, data);
  const struct {
    const char* label;
    const char* name;
    std::string bytes;
  } inputs[] = {
      {"pzstd's skippable frame first", "d.zst", pzstd},
      {"pzstd's file through -", "-", pzstd},
      {"skippable frames first, between and last", "d.zst",
       SkippableFrame(15, large) + Compress(Packing::kZstd, first) + SkippableFrame(7, "") +
           Compress(Packing::kZstd, second) + SkippableFrame(1, "xy")},
      {"gzip header CRC", "d.gz", GzipWithFields(data, 0x02, "", "", "")},
      {"gzip header CRC through -", "-", GzipWithFields(data, 0x02, "", "", "")},
      {"every gzip header field, in two members", "d.gz",
       GzipWithFields(first, 0x1e, std::string("AB\x02\x00hi", 6), "d.txt", "first") +
           GzipWithFields(second, 0x1e, std::string(60000, 'e'), "d.txt", large)},
  };
  for (const ModeCase& mode : Modes()) {
    const Seen plain = RunMode(mode, "d.txt", data);
    ASSERT_EQ(plain.result.exitStatus, 0) << mode.name << ": " << plain.result.err;
    for (const auto& input : inputs)
      ExpectSame(RunMode(mode, input.name, input.bytes), plain,
                 std::string(mode.name) + ", " + input.label);
  }
  // A header CRC that does not match is a damaged file.
  const Seen damaged = RunMode(Modes()[2], "d.gz", GzipWithFields(data, 0x02, "", "", "", 1));
  EXPECT_EQ(damaged.result.exitStatus, 1);
  EXPECT_EQ(damaged.result.err, "Error:Couldn't read file (d.gz).\n");
  EXPECT_EQ(damaged.model, "");
}

TEST(CompressedInput, DamagedStreamsStopEveryModeWithNoResult) {
  const std::string small = Data().substr(0, 20000) + "1 3:1\n-1 4:1\n";
  struct Damage {
    const char* name;
    std::string (*apply)(const std::string& packed);
  };
  const Damage damages[] = {
      {"cut short", [](const std::string& p) { return p.substr(0, p.size() * 2 / 3); }},
      {"last byte gone", [](const std::string& p) { return p.substr(0, p.size() - 1); }},
      {"byte changed",
       [](const std::string& p) {
         std::string damaged = p;
         damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x10);
         return damaged;
       }},
      {"text after the stream", [](const std::string& p) { return p + "1 3:1\n"; }},
      {"first bytes only", [](const std::string& p) { return p.substr(0, 6); }},
  };
  for (const Packing packing : kPackings) {
    const std::string name = std::string("d") + EndingOf(packing);
    for (const Damage& damage : damages) {
      const std::string bytes = damage.apply(Compress(packing, small));
      for (const ModeCase& mode : Modes()) {
        // Through standard input in the modes that spool it themselves, and in the others.
        const bool piped = mode.name == std::string("cv") || mode.name == std::string("predict");
        for (const std::string& given : {name, std::string(piped ? "-" : "")}) {
          if (given.empty()) continue;
          const std::string what = name + " " + damage.name + ", " + mode.name + " as " + given;
          const Seen seen = RunMode(mode, given, bytes);
          EXPECT_EQ(seen.result.exitStatus, 1) << what;
          EXPECT_EQ(seen.result.err, "Error:Couldn't read file (" + given + ").\n") << what;
          // The mode's heading may come first; no result does.
          EXPECT_EQ(seen.result.out.find("AUC"), std::string::npos) << what;
          EXPECT_EQ(seen.result.out.find("Training done"), std::string::npos) << what;
          EXPECT_EQ(seen.model, "") << what;
          EXPECT_EQ(seen.scores, "") << what;
          std::set<std::string> left = seen.files;
          left.erase("test.txt");
          EXPECT_TRUE(left.empty()) << what;
        }
      }
    }
  }
}

}  // namespace
}  // namespace redfinch::e2e
