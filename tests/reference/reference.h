// The straightforward forms of the passes that the fast paths must match bit for bit.
#pragma once

#include <cstdint>
#include <string>

namespace redfinch {

// The cross-validation report with every fold evaluated from counts, the fold table printed as
// the mode prints it.
void CrossValidate(const std::string& fileName, std::int64_t lineCount, std::int64_t dimension,
                   std::int32_t folds);

}  // namespace redfinch
