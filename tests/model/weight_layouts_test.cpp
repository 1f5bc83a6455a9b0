// The entry codec: every field reads back what was put in, at the bits its diagram shows, and no
// field spills into another.
#include "model/weight_layouts.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace redfinch {
namespace {

TEST(CompactEntry, IdsAndPartSitAtTheirBits) {
  const struct {
    std::uint32_t positiveId;
    std::uint32_t negativeId;
    bool takesPart;
    std::uint32_t entry;
  } cases[] = {
      {0, 0, false, 0x00000000u},       // zeroed memory: no feature takes part
      {0, 0, true, 0x80000000u},        //
      {0x7FFF, 0, false, 0x00007FFFu},  // the last positive id stops below bit 15
      {0, 0x7FFF, false, 0x7FFF0000u},  // the last negative id stops below the part's bit
      {0x7FFF, 0x7FFF, true, 0xFFFF7FFFu}, {1, 2, true, 0x80020001u},
  };
  for (const auto& c : cases) {
    const std::uint32_t entry = CompactEntry::Of(c.positiveId, c.negativeId, c.takesPart);
    EXPECT_EQ(entry, c.entry) << std::hex << c.entry;
    EXPECT_EQ(CompactEntry::PositiveId(c.entry), c.positiveId) << std::hex << c.entry;
    EXPECT_EQ(CompactEntry::NegativeId(c.entry), c.negativeId) << std::hex << c.entry;
    EXPECT_EQ(CompactEntry::TakesPart(c.entry), c.takesPart) << std::hex << c.entry;
  }
}

TEST(CompactEntry, IndirectPlaceAndPartSitAtTheirBits) {
  const struct {
    std::uint32_t place;
    bool takesPart;
    std::uint32_t entry;
  } cases[] = {
      {0, false, 0x00000000u},
      {5, true, 0x80000005u},
      {0x7FFFFFFF, false, 0x7FFFFFFFu},  // the last place stops below the part's bit
      {0x7FFFFFFF, true, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompactEntry::Indirect(c.place, c.takesPart), c.entry) << std::hex << c.entry;
    EXPECT_EQ(CompactEntry::PlaceOf(c.entry), c.place) << std::hex << c.entry;
    EXPECT_EQ(CompactEntry::TakesPart(c.entry), c.takesPart) << std::hex << c.entry;
  }
}

}  // namespace
}  // namespace redfinch
