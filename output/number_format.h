// Text forms of numbers, exactly as the standard streams write them with their initial settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace redfinch {

// Room for the longest text any of the appenders below produces.
inline constexpr std::size_t kMaxNumberText = 32;

// Writes an integer in decimal into out (at least kMaxNumberText bytes); returns the end.
char* WriteInteger(char* out, std::int64_t value) noexcept;
// Writes a double as printf's %g with 6 significant digits ("inf", "-nan", ...); returns the end.
char* WriteDouble(char* out, double value) noexcept;

void AppendInteger(std::string& text, std::int64_t value);
void AppendDouble(std::string& text, double value);
std::string FormatDouble(double value);

// floor(x * 10000) / 100 in the default double format, then "%": 0.57 gives "56.99%".
std::string FormatPercent(double x);
// x cut down (never rounded up) to three decimals, in single precision: 0.912345 gives "0.912".
std::string FormatThousandths(float x);

}  // namespace redfinch
