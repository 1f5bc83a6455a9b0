// Each packing of the tests' compressed copies with the name the program's readers and writers
// give its format, for tests that run through every format.
#pragma once

#include "data/decoded_input.h"
#include "support/compress.h"

namespace redfinch::testing {

struct PackedFormat {
  Packing packing;
  Compression format;
};
inline constexpr PackedFormat kEveryFormat[] = {{Packing::kGzip, Compression::kGzip},
                                                {Packing::kZstd, Compression::kZstd},
                                                {Packing::kBzip2, Compression::kBzip2},
                                                {Packing::kXz, Compression::kXz}};

}  // namespace redfinch::testing
