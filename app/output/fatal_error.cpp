/*
 * Writes the message after "Error:" to standard error as one line, then exits with status 1.
 */
#include "app/output/fatal_error.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace redfinch {

void FatalError(std::string_view message) {
  std::string text = "Error:";
  text.append(message);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::exit(1);
}

}  // namespace redfinch
