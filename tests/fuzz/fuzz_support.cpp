/*
 * Gives the fuzz targets a scratch area on disk and deliberately simple readers to hold the real
 * code against. The first call for the scratch directory creates it, and later calls and written
 * files share it. The line and token readers return views into the caller's text, so that text
 * must outlive them. Tokens come from splitting at spaces and then splitting each piece at tabs.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace redfinch::fuzz {

void Fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what.c_str());
  std::abort();
}

namespace {

struct Scratch {
  std::string path;
  Scratch() {
    const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/redfinch-fuzz-XXXXXX";
    // mkdtemp overwrites the X's in place, so the name is final only after this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path = pattern;
  }
  ~Scratch() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

}  // namespace

const std::string& ScratchDir() {
  // Built on the first call and destroyed at normal exit; abort skips destructors, so a failed
  // check leaves the directory behind.
  static const Scratch scratch;
  return scratch.path;
}

std::string WriteScratchFile(const std::string& name, std::string_view bytes) {
  const std::string path = ScratchDir() + "/" + name;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  // Buffered bytes may reach the file only in fclose, so its result counts as well.
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
      std::fclose(file) != 0) {
    std::perror(path.c_str());
    std::abort();
  }
  return path;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string_view> ReferenceLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    std::size_t end = i;
    // Takes off one carriage return at most: "a\r\r\n" gives "a\r".
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = i + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<std::string_view> ReferenceSplit(std::string_view text, char delimiter) {
  text = text.substr(0, text.find('\0'));
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // The end of the text acts as a last delimiter, so "a " gives "a" and "", and empty text gives
  // one empty piece. Callers may therefore read element 0 unchecked.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == delimiter) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

std::vector<std::string_view> ReferenceTokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  for (const std::string_view piece : ReferenceSplit(line, ' ')) {
    for (const std::string_view token : ReferenceSplit(piece, '\t'))
      tokens.push_back(token);
  }
  return tokens;
}

std::int32_t StreamInt(std::string_view text) {
  std::istringstream in{std::string(text)};
  in.imbue(std::locale::classic());
  int value = 0;
  in >> value;  // 0 without a number; INT_MAX / INT_MIN with failbit when out of range
  return value;
}

bool IsDecimalNumber(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
      ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Digits on either side of the point are enough: "5." and ".5" pass, "." and "+" do not.
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

std::string PrintfG(double value) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%g", value);
  return std::string(buffer, static_cast<std::size_t>(n));
}

bool SameDouble(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  // Comparing bytes tells 0.0 from -0.0, which == would not.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace redfinch::fuzz
