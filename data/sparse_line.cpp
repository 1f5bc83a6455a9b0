/*
 * Cuts a line into views of the caller's text, copying no characters, so that text must outlive
 * the pieces; ParseFeatures then turns the tokens after the label into index and value pairs.
 */
#include "data/sparse_line.h"

namespace redfinch {

void SplitText(std::string_view text, char delimiter, std::vector<std::string_view>& pieces) {
  pieces.clear();
  text = UpToNul(text);
  for (;;) {
    const std::size_t cut = text.find(delimiter);
    // With no delimiter left, cut is npos and substr takes the whole rest: "a::b" cut at ':' gives
    // "a", "" and "b", and an empty text gives one empty piece.
    pieces.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return;
    text.remove_prefix(cut + 1);
  }
}

void SplitTokens(std::string_view text, std::vector<std::string_view>& tokens) {
  tokens.clear();
  text = UpToNul(text);
  for (;;) {
    const std::size_t cut = text.find_first_of(" \t");
    tokens.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return;
    text.remove_prefix(cut + 1);
  }
}

void ParseFeatures(const std::vector<std::string_view>& tokens, SparseInstance& instance) {
  for (std::size_t t = 1; t < tokens.size(); ++t) {
    // The pieces SplitText at ':' would give, without building them: index before the first
    // ':', value up to the second.
    const std::string_view token = UpToNul(tokens[t]);
    const std::size_t colon = token.find(':');
    if (colon == std::string_view::npos || token.substr(0, colon) == "qid") continue;
    const std::string_view value = token.substr(colon + 1);
    // "3:0.5:7" gives index 3 and the value text "0.5"; without a second ':' the value text runs
    // to the token's end.
    instance.push_back({TextToInt(token.substr(0, colon)),
                        static_cast<double>(TextToFloat(value.substr(0, value.find(':'))))});
  }
}

}  // namespace redfinch
