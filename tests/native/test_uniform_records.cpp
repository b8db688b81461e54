// The record placement of uniform tables (every record L rows, the last at
// most L): the reciprocal against a plain division, the check of the layout,
// and the index's answers against the search's.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "tarnwick/internal/records.h"

namespace d = tarnwick::detail;

namespace {

constexpr uint64_t kTop = uint64_t(1) << 63;  // every dividend lies below

// Divisors at the edges of the reciprocal: powers of two and their
// neighbours (where l and m change), the row counts writers use, and the
// largest.
std::vector<uint64_t> divisors() {
  std::vector<uint64_t> v = {1, 3, 5, 7, 641, 1000, 6700417, 65536 * 3 + 1, (kTop - 1) / 3,
                             kTop - 1};
  for (int k = 1; k < 63; ++k)
    for (const int64_t delta : {-1, 0, 1}) v.push_back((uint64_t(1) << k) + delta);
  std::mt19937_64 rng(7);
  for (int k = 0; k < 200; ++k) v.push_back(1 + (rng() >> (1 + rng() % 63)));
  return v;
}

uint64_t quotient_of(uint64_t x, uint64_t dv) {
  const int64_t starts[2] = {0, static_cast<int64_t>(dv)};
  const d::UniformRecords u({starts, nullptr, nullptr, 1, 0}, 1);
  EXPECT_TRUE(u);
  return d::UniformRecords::quotient(x, u.multiplier, u.log2_per);
}

TEST(UniformRecords, QuotientIsExactBelowTwoToThe63) {
  std::mt19937_64 rng(11);
  for (const uint64_t dv : divisors()) {
    std::vector<uint64_t> xs = {0, 1, dv - 1, dv, dv + 1, kTop - 1, kTop - 2, kTop - 1 - dv};
    const uint64_t last = (kTop - 1) / dv;
    for (const uint64_t q : {uint64_t(1), uint64_t(2), last / 2, last - 1, last})
      for (const uint64_t r : {uint64_t(0), dv - 1})
        if (q > 0 && q <= last && q * dv + r < kTop) xs.push_back(q * dv + r);
    for (int k = 0; k < 64; ++k) xs.push_back(rng() >> 1);
    for (int k = 0; k < 64; ++k) xs.push_back(rng() % (dv < kTop / 1024 ? dv * 1024 : kTop));
    for (const uint64_t x : xs) {
      if (x >= kTop) continue;
      ASSERT_EQ(quotient_of(x, dv), x / dv) << "x " << x << " L " << dv;
    }
  }
}

struct Table {
  std::vector<int64_t> starts;
  d::RecordLayout layout() const {
    return {starts.data(), nullptr, nullptr, int64_t(starts.size()) - 1, 0};
  }
};

Table uniform_table(int64_t per, int64_t n, int64_t last) {
  Table t;
  for (int64_t k = 0; k < n; ++k) t.starts.push_back(k * per);
  t.starts.push_back((n - 1) * per + last);
  return t;
}

// Every row from before the table to past it: the division's record where
// the table is uniform, the search's for every row >= 0.
void expect_as_search(const Table& t) {
  const d::RecordLayout layout = t.layout();
  const d::UniformRecords u(layout, 1 << 20);
  ASSERT_TRUE(u);
  const int64_t total = layout.total_rows();
  for (int64_t row = -3; row < total + 3; ++row) {
    const int64_t want = row < 0 ? layout.n_records : layout.find(row);
    ASSERT_EQ(u.record(row), want) << "row " << row;
    if (row >= 0 && row < total) {
      ASSERT_LT(u.record(row), layout.n_records);
      ASSERT_GE(row - t.starts[u.record(row)], 0);
      ASSERT_LT(row, t.starts[u.record(row) + 1]);
    }
  }
  for (const int64_t row : {std::numeric_limits<int64_t>::min(), int64_t(-1) - total,
                            std::numeric_limits<int64_t>::max()})
    ASSERT_EQ(u.record(row), layout.n_records);
}

TEST(UniformRecords, PlacesEveryRowAsTheSearch) {
  struct Case {
    int64_t per, n, last;
  } cases[] = {{1, 1, 1},    {1, 9, 1},     {7, 1, 3},   {1000, 5, 1000}, {1000, 5, 1},
               {1000, 5, 0}, {1024, 4, 17}, {3, 300, 2}, {65536, 3, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "L " << c.per << " n " << c.n << " last " << c.last);
    expect_as_search(uniform_table(c.per, c.n, c.last));
  }
}

TEST(UniformRecords, RefusesOtherTables) {
  std::vector<Table> others;
  others.push_back(uniform_table(10, 4, 11));   // last longer than L
  others.push_back(uniform_table(0, 3, 0));     // no rows
  Table t = uniform_table(10, 5, 4);
  t.starts[2] = 21;                             // a middle record of 11 rows
  others.push_back(t);
  t = uniform_table(10, 5, 4);
  for (int64_t& s : t.starts) s += 5;           // the first record starts at 5
  others.push_back(t);
  t = uniform_table(10, 5, 4);
  t.starts[4] = 35;                             // the record before the last of 5
  others.push_back(t);
  t.starts = {  // a start past INT64_MAX, wrapped
0, int64_t(1) << 61, int64_t(1) << 62, (int64_t(1) << 62) + (int64_t(1) << 61),
              std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min() + 1};
  others.push_back(t);
  for (const Table& o : others) EXPECT_FALSE(d::UniformRecords(o.layout(), 1 << 20));
  // A call of fewer positions than starts / kStartsPerPosition scans nothing.
  const Table big = uniform_table(4, 1000, 4);
  EXPECT_FALSE(d::UniformRecords(big.layout(), 1000 / d::UniformRecords::kStartsPerPosition - 1));
  EXPECT_TRUE(d::UniformRecords(big.layout(), 1000 / d::UniformRecords::kStartsPerPosition));
}

// The index a call builds answers as the search does for every row of the
// table, uniform or not, whether or not it has buckets.
TEST(UniformRecords, IndexFindsAsTheSearch) {
  Table uneven = uniform_table(100, 40, 60);
  uneven.starts[7] += 3;
  const Table tables[] = {uniform_table(65536, 16, 16960), uniform_table(1000, 68, 1000), uneven};
  std::mt19937_64 rng(3);
  for (const Table& t : tables) {
    const d::RecordLayout layout = t.layout();
    for (const int64_t n_positions : {int64_t(64), d::RecordIndex::kMinPositions}) {
      const auto index = std::make_unique<d::RecordIndex>(layout, n_positions);
      const int64_t total = layout.total_rows();
      for (int k = 0; k < 4096; ++k) {
        int64_t rows[d::kBlock], found[d::kBlock];
        for (int64_t& r : rows) r = int64_t(rng() % uint64_t(total + 2));
        index->find<d::kBlock>(t.starts.data(), rows, found);
        for (int l = 0; l < d::kBlock; ++l)
          ASSERT_EQ(found[l], layout.find(rows[l])) << "row " << rows[l];
      }
    }
  }
}

}  // namespace
