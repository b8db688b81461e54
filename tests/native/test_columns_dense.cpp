// take_dense against a plain loop over the batches: every width, a row
// outside the table, runs that do not hold their batches' rows.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "tarnwick/internal/columns.h"

namespace tc = tarnwick::columns;

namespace {

// The run tables hold addresses as integers, so pointers are converted here.
int64_t addr(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

// Batches of 300, 0 and 1,700 rows, each run in its own buffer.
struct Column {
  // Row 300 opens batch 2, since the empty batch 1 starts and ends there.
  std::vector<int64_t> starts{0, 300, 300, 2000};
  // Kept apart from starts so that a test can make a run disagree with its batch.
  std::vector<int64_t> length{300, 0, 1700};
  std::vector<std::vector<uint8_t>> data;
  std::vector<int64_t> address;

  explicit Column(int64_t width) {
    for (int64_t n : length) {
      data.emplace_back(n * width);
      // The seeds are 37, 74 and 111, as data.size() already includes the new run, so the runs of
      // a column begin with different bytes.
      std::iota(data.back().begin(), data.back().end(), uint8_t(data.size() * 37));
      address.push_back(addr(data.back().data()));
    }
  }
  // Hands out pointers into this column, not copies: the column must outlive the jobs made from
  // it.
  tc::Runs runs() const { return {address.data(), length.data(), 3}; }
  const uint8_t* row(int64_t r, int64_t width) const {
    // Walks past empty batches too: row 300 skips batches 0 and 1 and lands on element 0 of batch
    // 2. The row must be below 2000, or the loop would run off starts, and width must be the one
    // given to the constructor.
    int64_t b = 0;
    while (r >= starts[b + 1]) ++b;
    return data[b].data() + (r - starts[b]) * width;
  }
};

}  // namespace

TEST(ColumnsDense, EveryWidthGathersTheTablesRows) {
  std::mt19937_64 gen(3);
  std::vector<int64_t> rows(5000);
  for (auto& x : rows) x = int64_t(gen() % 2000);
  for (int threads : {1, 3})
    for (int64_t width : {1, 2, 4, 8, 3, 16, 64}) {
      // Two columns of different width share one call, for example 8 and 9 bytes, so each job has
      // to use its own element size and runs.
      Column a(width), b(width + 1);
      std::vector<uint8_t> out_a(rows.size() * width), out_b(rows.size() * (width + 1));
      tc::Job jobs[2] = {{tc::kFixedJob, int32_t(width), a.runs(), nullptr, out_a.data(),
                          nullptr, 0},
                         {tc::kFixedJob, int32_t(width + 1), b.runs(), nullptr, out_b.data(),
                          nullptr, 0}};
      tc::Refusal r;
      // The starts of a serve both jobs, because the batches are the same for any width.
      ASSERT_EQ(tc::take_dense({a.starts.data(), 3}, rows.data(), rows.size(), jobs, 2, threads,
                               -1, &r),
                0);
      for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(0, std::memcmp(&out_a[i * width], a.row(rows[i], width), width)) << width;
        ASSERT_EQ(0, std::memcmp(&out_b[i * (width + 1)], b.row(rows[i], width + 1), width + 1));
      }
    }
}

TEST(ColumnsDense, ARowOutsideTheTableIsRefused) {
  for (int64_t width : {8, 5})
    for (int64_t bad : {int64_t(-1), int64_t(2000), int64_t(1) << 62}) {
      Column a(width);
      // All other rows are a valid 7, so the refusal can come from position 2100 alone.
      std::vector<int64_t> rows(3000, 7);
      rows[2100] = bad;
      std::vector<uint8_t> out(rows.size() * width);
      tc::Job job{tc::kFixedJob, int32_t(width), a.runs(), nullptr, out.data(), nullptr, 0};
      tc::Refusal r;
      ASSERT_EQ(tc::take_dense({a.starts.data(), 3}, rows.data(), rows.size(), &job, 1, 2, -1,
                               &r),
                tarnwick::kOutOfRange);
      EXPECT_EQ(r.position, 2100);
      EXPECT_EQ(r.reason, tc::kBadRow);
      // Here the value is the table row as it was asked for, and the limit is the table's 2000
      // rows. At 2^62 a byte offset formed before the check would overflow, as 2^62 times 8 is
      // 2^65.
      EXPECT_EQ(r.value, bad);
      EXPECT_EQ(r.limit, 2000);
      // The row is wrong for the table as a whole, so no single job is named.
      EXPECT_EQ(r.job, -1);
    }
}

TEST(ColumnsDense, RunsShortOfTheirBatchesAreNotServed) {
  Column a(8);
  // Batch 2 spans 1700 rows but its run now claims 1699.
  a.length[2] = 1699;
  // Both rows lie in batch 0, whose run is complete: the call is declined for the run table as a
  // whole, not for a row that would miss.
  std::vector<int64_t> rows{0, 1};
  std::vector<uint8_t> out(16, 0xAB);
  tc::Job bits{tc::kBitsJob, 0, a.runs(), nullptr, out.data(), nullptr, 0};
  tc::Job fixed{tc::kFixedJob, 8, a.runs(), nullptr, out.data(), nullptr, 0};
  tc::Refusal r;
  for (tc::Job* job : {&fixed, &bits})
    EXPECT_EQ(tc::take_dense({a.starts.data(), 3}, rows.data(), 2, job, 1, 1, -1, &r),
              tarnwick::kUnsupportedSize);
  // Both jobs write to this one buffer, so an untouched pattern shows that neither wrote before it
  // was turned down.
  EXPECT_EQ(out, std::vector<uint8_t>(16, 0xAB));
}

// Columns of the widths staged as records, more of them than one record
// holds (13 x 8 bytes and smaller ones): every column against the plain
// loop, and a bad row refused at its position whichever record sees it.
TEST(ColumnsDense, ColumnsStagedAsRecordsGatherTheirOwnRows) {
  std::mt19937_64 gen(5);
  // One row takes 116 bytes over these 18 columns. The widths are mixed in order, so a column's
  // place in a record can't simply follow its index.
  std::vector<int64_t> widths{8, 4, 8, 2, 1, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 1, 4};
  std::vector<int64_t> rows(4000);
  for (auto& x : rows) x = int64_t(gen() % 2000);
  for (int threads : {1, 3})
    for (int64_t bad : {int64_t(0), int64_t(-1), int64_t(2000)}) {  // 0: none
      // All columns are built before the first job, since the jobs point into them.
      std::vector<Column> cols;
      std::vector<std::vector<uint8_t>> outs;
      std::vector<tc::Job> jobs;
      // Bytes of their own: a field read from another column of its width
      // must show.
      for (int64_t w : widths) {
        // The constructor seeds by batch alone, which would make columns of equal width identical;
        // the loop below overwrites the bytes in place, so sizes and addresses hold.
        cols.emplace_back(w);
        for (auto& run : cols.back().data)
          for (auto& byte : run) byte = uint8_t(gen());
      }
      for (size_t k = 0; k < widths.size(); ++k) {
        outs.emplace_back(rows.size() * widths[k]);
        jobs.push_back({tc::kFixedJob, int32_t(widths[k]), cols[k].runs(), nullptr,
                        outs[k].data(), nullptr, 0});
      }
      std::vector<int64_t> sel = rows;
      // 0 can serve as the mark for no bad row because row 0 is valid and would never be refused.
      if (bad != 0) sel[3100] = bad;
      tc::Refusal r;
      // The starts of the first column stand for all, as every Column has the same batches.
      const int status = tc::take_dense({cols[0].starts.data(), 3}, sel.data(), sel.size(),
                                        jobs.data(), int(jobs.size()), threads, -1, &r);
      if (bad != 0) {
        ASSERT_EQ(status, tarnwick::kOutOfRange);
        EXPECT_EQ(r.position, 3100);
        EXPECT_EQ(r.reason, tc::kBadRow);
        EXPECT_EQ(r.value, bad);
        EXPECT_EQ(r.limit, 2000);
        // After a refusal the outputs are not compared; the test asks nothing of their content.
        continue;
      }
      ASSERT_EQ(status, 0);
      for (size_t k = 0; k < widths.size(); ++k)
        for (size_t i = 0; i < rows.size(); ++i)
          ASSERT_EQ(0, std::memcmp(&outs[k][i * widths[k]], cols[k].row(rows[i], widths[k]),
                                   widths[k]))
              << "column " << k << " position " << i;
    }
}
