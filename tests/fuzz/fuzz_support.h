// What the fuzz targets share: a scratch directory for the files the passes
// read and write; and plain reference readers that the fast code is compared with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace redfinch::fuzz {

// Prints what went wrong and aborts, so that libFuzzer keeps the input.
[[noreturn]] void Fail(const char* file, int line, const std::string& what);

#define FUZZ_CHECK(condition, what)                                                    \
  do {                                                                                 \
    if (!(condition))                                                                  \
      ::redfinch::fuzz::Fail(__FILE__, __LINE__, #condition ": " + std::string(what)); \
  } while (false)

// A directory of this process's own (under /dev/shm when it exists), removed at exit.
const std::string& ScratchDir();
// Writes bytes to ScratchDir()/name and returns the path.
std::string WriteScratchFile(const std::string& name, std::string_view bytes);
std::string ReadWholeFile(const std::string& path);

// The lines of a file's bytes the simplest way: a line feed ends a line, a carriage return right
// before it belongs to the line end, a last line without a line feed counts, and a line feed at
// the very end starts nothing.
std::vector<std::string_view> ReferenceLines(std::string_view text);

// The text up to its first NUL, cut at every delimiter (empty pieces kept).
std::vector<std::string_view> ReferenceSplit(std::string_view text, char delimiter);

// The tokens of a data line, cut at every space and every tab by the plain splitter.
std::vector<std::string_view> ReferenceTokens(std::string_view line);

// Formatted stream extraction of a 32-bit integer in the classic locale, with the project's
// choices for failures: no number gives 0, a number out of range INT_MAX or INT_MIN.
std::int32_t StreamInt(std::string_view text);
// atoi as the dimension scan uses it: the same reading, never failing.
inline std::int32_t ReferenceAtoi(std::string_view text) {
  return StreamInt(text);
}

// Whether text is exactly one decimal floating-point number: [sign] (digits [. digits] | . digits)
// [(e|E) [sign] digits], nothing before or after.
bool IsDecimalNumber(std::string_view text);

// The default text of a double in the streams: printf's %g with 6 significant digits.
std::string PrintfG(double value);

// NaN equals NaN; everything else compares bit for bit.
bool SameDouble(double a, double b);

}  // namespace redfinch::fuzz
