// The one way the program stops on an error.
#pragma once

#include <string_view>

namespace redfinch {

// Writes "Error:" and the message and a line feed to standard error, then exits with status 1.
// Standard output is flushed by the normal exit, so nothing already printed is lost.
[[noreturn]] void FatalError(std::string_view message);

}  // namespace redfinch
