// Narrow counts wrap into carries; whichever way the listings fall and the tables are added up,
// the counts read back must be exact.
#include "model/count_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace redfinch {
namespace {

// Exact counts kept beside a table.
struct Expected {
  std::vector<std::int64_t> positive;
  std::vector<std::int64_t> negative;
  std::int64_t positiveLines = 0;
  std::int64_t negativeLines = 0;
};

// Adds random lines to table and to expected; a few features are listed often enough to pass
// 16 bits, and some lines are long enough to cross a wrap in one call.
template <typename Count>
void AddRandomLines(std::mt19937& random, int lines, CCountTable<Count>& table,
                    Expected& expected) {
  const std::size_t d = table.size();
  for (int line = 0; line < lines; ++line) {
    std::vector<std::int32_t> indices(random() % 3 == 0 ? 20000 + random() % 30000 : random() % 9);
    for (std::int32_t& index : indices)
      index = static_cast<std::int32_t>(random() % 4 == 0 ? random() % d : random() % 2);
    const std::int32_t label = random() % 3 == 0 ? 1 : -1;
    table.Add(label, indices.data(), indices.size());
    ++(label == 1 ? expected.positiveLines : expected.negativeLines);
    for (const std::int32_t index : indices)
      ++(label == 1 ? expected.positive : expected.negative)[static_cast<std::size_t>(index)];
  }
}

template <typename Count>
void ExpectCounts(CCountTable<Count>& table, const Expected& expected) {
  table.SortCarries();
  auto counts = table.Counts();
  for (std::size_t t = 0; t < expected.positive.size(); ++t) {
    const auto [positive, negative] = counts(t);
    ASSERT_EQ(positive, expected.positive[t]) << t;
    ASSERT_EQ(negative, expected.negative[t]) << t;
  }
  EXPECT_EQ(table.positiveLines, expected.positiveLines);
  EXPECT_EQ(table.negativeLines, expected.negativeLines);
}

TEST(CountTable, SixteenBitCountsCarryExactly) {
  const std::size_t d = 30;
  std::mt19937 random(11);
  CCountTable<std::uint16_t> table(d);
  Expected expected{std::vector<std::int64_t>(d), std::vector<std::int64_t>(d)};
  AddRandomLines(random, 60, table, expected);
  EXPECT_GT(table.CarryCount(), 0u);
  ExpectCounts(table, expected);
}

// Narrow tables added into one of their width (whose sums wrap) and into a 64-bit one (which
// takes the carries as counts), each after some lines of its own.
TEST(CountTable, AddingTablesKeepsEveryCountExact) {
  const std::size_t d = 20;
  std::mt19937 random(7);
  CCountTable<std::uint16_t> narrow(d);
  CCountTable<std::int64_t> wide(d);
  Expected expectedNarrow{std::vector<std::int64_t>(d), std::vector<std::int64_t>(d)};
  Expected expectedWide = expectedNarrow;
  AddRandomLines(random, 5, narrow, expectedNarrow);
  AddRandomLines(random, 5, wide, expectedWide);
  for (int part = 0; part < 4; ++part) {
    CCountTable<std::uint16_t> from(d - static_cast<std::size_t>(part));  // some shorter
    Expected own{std::vector<std::int64_t>(from.size()), std::vector<std::int64_t>(from.size())};
    AddRandomLines(random, 10, from, own);
    narrow.Add(from);
    wide.Add(from);
    for (std::size_t t = 0; t < from.size(); ++t) {
      for (Expected* sum : {&expectedNarrow, &expectedWide}) {
        sum->positive[t] += own.positive[t];
        sum->negative[t] += own.negative[t];
      }
    }
    for (Expected* sum : {&expectedNarrow, &expectedWide}) {
      sum->positiveLines += own.positiveLines;
      sum->negativeLines += own.negativeLines;
    }
  }
  ExpectCounts(narrow, expectedNarrow);
  ExpectCounts(wide, expectedWide);
}

// Parts counted at once, on threads of their own, into tables of their own or into tables they
// share (whose increments are atomic); the first table takes the lines and carries of all, and
// the tables read as one.
TEST(CountTable, PartsCountedSideBySideReadBackExactly) {
  using Table = CCountTable<std::uint16_t>;
  const std::size_t d = 25;
  std::mt19937 random(5);
  for (const std::size_t tableCount : {1u, 2u, 3u}) {
    const std::size_t parts = 6;
    // The lines of each part, drawn first; some long enough to wrap a count on their own.
    std::vector<std::vector<std::pair<std::int32_t, std::vector<std::int32_t>>>> lines(parts);
    Expected expected{std::vector<std::int64_t>(d), std::vector<std::int64_t>(d)};
    for (auto& part : lines) {
      for (int n = 0; n < 12; ++n) {
        std::vector<std::int32_t> indices(random() % 4 == 0 ? 30000 + random() % 40000
                                                            : random() % 9);
        for (std::int32_t& index : indices)
          index = static_cast<std::int32_t>(random() % 3 == 0 ? random() % d : random() % 2);
        const std::int32_t label = random() % 3 == 0 ? 1 : -1;
        ++(label == 1 ? expected.positiveLines : expected.negativeLines);
        for (const std::int32_t index : indices)
          ++(label == 1 ? expected.positive : expected.negative)[static_cast<std::size_t>(index)];
        part.emplace_back(label, std::move(indices));
      }
    }
    std::vector<Table> tables(tableCount);
    for (Table& table : tables)
      table.Resize(d);
    std::vector<Table::SharedPart> counted(parts);
    std::vector<std::thread> threads;
    for (std::size_t j = 0; j < parts; ++j) {
      threads.emplace_back([&, j] {
        for (const auto& [label, indices] : lines[j])
          tables[j % tableCount].AddShared(label, indices.data(), indices.size(), counted[j]);
      });
    }
    for (std::thread& thread : threads)
      thread.join();
    std::vector<const Table*> read = {&tables[0]};
    for (std::size_t k = 1; k < tableCount; ++k) {
      tables[0].AddLinesAndCarries(tables[k]);
      read.push_back(&tables[k]);
    }
    for (const Table::SharedPart& part : counted)
      tables[0].AddPart(part);
    EXPECT_GT(tables[0].CarryCount(), 0u);
    tables[0].SortCarries();
    Table::CSumReader counts(read);
    for (std::size_t t = 0; t < d; ++t) {
      const auto [positive, negative] = counts(t);
      ASSERT_EQ(positive, expected.positive[t]) << tableCount << " tables, feature " << t;
      ASSERT_EQ(negative, expected.negative[t]) << tableCount << " tables, feature " << t;
    }
    EXPECT_EQ(counts(d), (std::pair<std::int64_t, std::int64_t>{0, 0}));
    EXPECT_EQ(tables[0].positiveLines, expected.positiveLines);
    EXPECT_EQ(tables[0].negativeLines, expected.negativeLines);
  }
}

TEST(CountTable, EmptyTableAndClear) {
  CCountTable<std::uint32_t> empty(0);
  empty.Add(1, nullptr, 0);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.positiveLines, 1);

  CCountTable<std::uint16_t> table(3);
  const std::vector<std::int32_t> many(70000, 2);
  table.Add(-1, many.data(), many.size());
  table.Clear();
  EXPECT_EQ(table.CarryCount(), 0u);
  EXPECT_EQ(table.positiveLines + table.negativeLines, 0);
  table.Add(1, many.data(), 3);
  table.SortCarries();
  EXPECT_EQ(table.Counts()(2), (std::pair<std::int64_t, std::int64_t>{3, 0}));
}

}  // namespace
}  // namespace redfinch
