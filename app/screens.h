// The two fixed screens: help ("--help", "-h") and banner ("-i"). Standard output only.
#pragma once

namespace redfinch {

void PrintHelp();
void PrintBanner();
// "redfinch <version>" and a line feed.
void PrintVersion();

}  // namespace redfinch
