// Data-line parsing and the conversions on arbitrary text. The one-pass line parser must give the
// label and feature indices of SplitTokens + ParseFeatures + TextToInt, and both must agree with a
// plain reading by string streams; the conversions must agree with stream extraction wherever it
// succeeds, and TextToInt everywhere, with its decided failure values.
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "data/conversions.h"
#include "data/sparse_line.h"
#include "fuzz_support.h"

namespace redfinch::fuzz {
namespace {

template <typename Real>
bool StreamReadsWhole(std::string_view text, Real& value) {
  std::istringstream in{std::string(text)};
  in.imbue(std::locale::classic());
  in >> value;
  return !in.fail() && in.eof();
}

void CheckConversions(std::string_view text) {
  const std::string shown = "text of " + std::to_string(text.size()) + " bytes";
  FUZZ_CHECK(TextToInt(text) == StreamInt(text), shown);

  float streamFloat = 0;
  const float textFloat = TextToFloat(text);
  if (StreamReadsWhole(text, streamFloat)) FUZZ_CHECK(SameDouble(textFloat, streamFloat), shown);
  double streamDouble = 0;
  const double textDouble = TextToDouble(text);
  if (StreamReadsWhole(text, streamDouble)) {
    FUZZ_CHECK(SameDouble(textDouble, streamDouble), shown);
  }
  bool streamBool = false;
  const bool textBool = TextToBool(text);
  if (StreamReadsWhole(text, streamBool)) FUZZ_CHECK(textBool == streamBool, shown);

  // The strict model-file forms: a whole integer is exactly what a stream reads to the end with
  // no white space before it.
  std::int32_t wholeInt = 12345;
  const bool isWholeInt = ParseWholeInt(text, wholeInt);
  int streamInt = 0;
  const bool streamWholeInt =
      !text.empty() && !IsSpace(text.front()) && StreamReadsWhole(text, streamInt);
  FUZZ_CHECK(isWholeInt == streamWholeInt, shown);
  if (isWholeInt) FUZZ_CHECK(wholeInt == streamInt, shown);

  double wholeDouble = 12345;
  const bool isWholeDouble = ParseWholeDouble(text, wholeDouble);
  const bool special = text == "nan" || text == "-nan" || text == "inf" || text == "-inf";
  if (special) {
    FUZZ_CHECK(isWholeDouble, shown);
    FUZZ_CHECK(std::isnan(wholeDouble) == (text.back() == 'n'), shown);
    FUZZ_CHECK(std::signbit(wholeDouble) == (text.front() == '-'), shown);
  } else if (IsDecimalNumber(text)) {
    // Every decimal number reads, except one too large for a double.
    const std::string copy(text);
    const double reference = std::strtod(copy.c_str(), nullptr);
    FUZZ_CHECK(isWholeDouble == !std::isinf(reference), shown);
    if (isWholeDouble) FUZZ_CHECK(SameDouble(wholeDouble, reference), shown);
  } else {
    FUZZ_CHECK(!isWholeDouble, shown);
  }
}

struct ParsedLine {
  std::int32_t label = 0;
  std::vector<std::int32_t> indices;
};

// The reading spelled out with string streams and the plain splitter; a query token ("qid:...")
// is no feature.
ParsedLine StreamParse(std::string_view line) {
  ParsedLine parsed;
  const std::vector<std::string_view> tokens = ReferenceTokens(line);
  parsed.label = StreamInt(tokens[0]);
  for (std::size_t t = 1; t < tokens.size(); ++t) {
    const std::size_t colon = tokens[t].find(':');
    if (colon == std::string_view::npos || tokens[t].substr(0, colon) == "qid") continue;
    parsed.indices.push_back(StreamInt(tokens[t].substr(0, colon)));
  }
  return parsed;
}

}  // namespace
}  // namespace redfinch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace redfinch;
  using namespace redfinch::fuzz;
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  // The fast path.
  ParsedLine fast;
  fast.label = ParseDataLine(line, [&](std::int32_t index) { fast.indices.push_back(index); });
  SparseInstance instance{{7, 7.0}};  // the instance form clears what it held
  FUZZ_CHECK(ParseDataLine(line, instance) == fast.label, "instance form label");
  FUZZ_CHECK(instance.size() == fast.indices.size(), "instance form feature count");
  for (std::size_t f = 0; f < instance.size(); ++f) {
    FUZZ_CHECK(instance[f].index == fast.indices[f], "instance form index");
  }

  // The token path.
  std::vector<std::string_view> atSpaces{"stale"};
  SplitText(line, ' ', atSpaces);
  FUZZ_CHECK(atSpaces == ReferenceSplit(line, ' '), "SplitText pieces");
  std::vector<std::string_view> tokens{"stale"};
  SplitTokens(line, tokens);
  FUZZ_CHECK(tokens == ReferenceTokens(line), "SplitTokens pieces");
  SparseInstance features;
  ParseFeatures(tokens, features);
  FUZZ_CHECK(TextToInt(tokens[0]) == fast.label, "label differs from the token path");
  FUZZ_CHECK(features.size() == fast.indices.size(), "feature count differs from the token path");
  for (std::size_t f = 0; f < features.size(); ++f) {
    FUZZ_CHECK(features[f].index == fast.indices[f], "index differs from the token path");
  }

  // The stream reading.
  const ParsedLine streamed = StreamParse(line);
  FUZZ_CHECK(streamed.label == fast.label, "label differs from the stream reading");
  FUZZ_CHECK(streamed.indices == fast.indices, "indices differ from the stream reading");

  CheckConversions(line);
  for (const std::string_view token : tokens) {
    CheckConversions(token);
    std::vector<std::string_view> pieces;
    SplitText(token, ':', pieces);
    for (const std::string_view piece : pieces)
      CheckConversions(piece);
  }
  return 0;
}
