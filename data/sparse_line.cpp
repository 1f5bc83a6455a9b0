#include "data/sparse_line.h"

namespace redfinch {

void SplitText(std::string_view text, char delimiter, std::vector<std::string_view>& pieces) {
  pieces.clear();
  text = UpToNul(text);
  for (;;) {
    const std::size_t cut = text.find(delimiter);
    pieces.push_back(text.substr(0, cut));
    if (cut == std::string_view::npos) return;
    text.remove_prefix(cut + 1);
  }
}

void ParseFeatures(const std::vector<std::string_view>& tokens, SparseInstance& instance) {
  std::vector<std::string_view> pieces;
  for (std::size_t t = 1; t < tokens.size(); ++t) {
    if (tokens[t].empty()) continue;
    SplitText(tokens[t], ':', pieces);
    if (pieces.size() < 2) continue;
    instance.push_back({TextToInt(pieces[0]), static_cast<double>(TextToFloat(pieces[1]))});
  }
}

}  // namespace redfinch
