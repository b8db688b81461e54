// Kernel behaviour the Python tests cannot reach: threads granted short of
// the request, prefetch distances at the extremes, raw native calls.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "tarnwick/gather.h"
#include "tarnwick/internal/mask.h"
#include "tarnwick/internal/single_record.h"
#include "tarnwick/internal/uniform.h"

namespace {

// Calls the native gather, range-copy and mask kernels directly and compares their output with
// values computed from row numbers. Most stored values follow from the row, so a wrong record or
// byte offset shows up as a wrong number. Where a kernel writes bins (record numbers), the test
// feeds them to the matching withbins kernel, so the first call has to succeed first. Prefilled
// markers expose positions that must stay unwritten. With this distance, a plain sum of position
// and distance would overflow for every position above zero.
constexpr int64_t kMaxDistance = std::numeric_limits<int64_t>::max();

// One 4-byte column in records of 4, 0, 0, 5 rows; body r at 16 * r + 3 so
// elements sit at odd addresses.  Element of row g holds 100 + g.
struct SmallStore {
  // Holds one entry more than there are records: record r owns rows starts_rows[r] up to, but not
  // including, starts_rows[r + 1]. Equal neighbours such as 4 and 4 mark an empty record, and the
  // final 9 is the row total.
  std::vector<int64_t> starts_rows{0, 4, 4, 4, 9};
  std::vector<int64_t> rows{4, 0, 0, 5};
  std::vector<int64_t> starts_bytes{3, 19, 35, 51};
  std::vector<uint8_t> bytes = std::vector<uint8_t>(80, 0xEE);
  SmallStore() {
    for (int r = 0; r < 4; ++r)
      for (int64_t k = 0; k < rows[r]; ++k) {
        const int32_t v = int32_t(100 + starts_rows[r] + k);
        // The odd address rules out a plain int32_t store. Row 6 is k = 2 of record 3, so 106 goes
        // to byte 51 + 8 = 59.
        std::memcpy(&bytes[starts_bytes[r] + k * 4], &v, 4);
      }
  }
};

}  // namespace

TEST(GatherIndexed, EveryDistanceGivesTheSameOutput) {
  std::vector<int32_t> src(1000);
  std::iota(src.begin(), src.end(), 0);
  std::vector<int64_t> idx(300000);
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = int64_t((i * 7919) % src.size());
  // The values around the call length matter most: 299999 leaves only position 0 with a selector
  // entry that far ahead, and 300000 leaves none.
  for (int64_t d : {int64_t(-1), int64_t(0), int64_t(1), int64_t(8), int64_t(299999),
                    int64_t(300000), kMaxDistance}) {
    std::vector<int32_t> out(idx.size(), -1);
    ASSERT_EQ(
        tarnwick_gather_indexed(src.data(), idx.data(), out.data(), int64_t(idx.size()), 4, 0, d),
        0);
    for (size_t i = 0; i < idx.size(); ++i) ASSERT_EQ(out[i], src[idx[i]]);
  }
}

TEST(GatherBytes, UnalignedOffsets) {
  const uint8_t raw[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const int64_t off[3] = {1, 3, 5};
  uint32_t out[3];
  ASSERT_EQ(tarnwick_gather_bytes(raw, off, out, 3, 4, 0, kMaxDistance), 0);
  for (int i = 0; i < 3; ++i) {
    uint32_t want;
    std::memcpy(&want, raw + off[i], 4);
    EXPECT_EQ(out[i], want);
  }
}

TEST(Multirecord, SmallLayoutWithZeroRowRecords) {
  SmallStore s;
  // Row 4 is the hard case: records 1, 2 and 3 all start there, and its owner is record 3, the
  // last of them, because the other two are empty.
  const int64_t idx[4] = {8, 0, 8, 4};
  int32_t out[4];
  int32_t bins[4];
  ASSERT_EQ(
      tarnwick_gather_multirecord_bins(s.bytes.data(), idx, out, bins, 4, s.starts_rows.data(),
                                       s.starts_bytes.data(), s.rows.data(), 4, 0, 4, 0, 1),
      0);
  EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{108, 100, 108, 104}));
  EXPECT_EQ(std::vector<int32_t>(bins, bins + 4), (std::vector<int32_t>{3, 0, 3, 3}));
  int32_t again[4] = {};
  ASSERT_EQ(tarnwick_gather_multirecord_withbins(s.bytes.data(), idx, again, bins, 4,
                                                 s.starts_rows.data(), s.starts_bytes.data(),
                                                 s.rows.data(), 0, 4, 0, 8),
            0);
  EXPECT_EQ(std::vector<int32_t>(again, again + 4), std::vector<int32_t>(out, out + 4));
}

TEST(RangeCopy, CopiesAcrossZeroRowRecords) {
  SmallStore s;
  std::vector<int32_t> out(8, -1);
  tarnwick_copy_multirecord_range(s.bytes.data(), out.data(), 2, 7, s.starts_rows.data(),
                                  s.starts_bytes.data(), s.rows.data(), 4, 0, 4);
  EXPECT_EQ(out, (std::vector<int32_t>{102, 103, 104, 105, 106, -1, -1, -1}));
  // Without this refill out[2] would still hold 104 from the first copy, and the last check could
  // not show that the second copy stopped after row 8.
  std::fill(out.begin(), out.end(), -1);
  tarnwick::copy_multirecord_range(s.bytes.data(), out.data(), 7, 100, s.starts_rows.data(),
                                   s.starts_bytes.data(), s.rows.data(), 4, 0, 4);
  EXPECT_EQ(out[0], 107);
  EXPECT_EQ(out[1], 108);
  EXPECT_EQ(out[2], -1);
}

TEST(Strided, BackwardAcrossZeroRowRecords) {
  SmallStore s;
  std::vector<int32_t> out(9);
  for (int64_t d : {int64_t(0), int64_t(2), kMaxDistance}) {
    // Start 8, step -1 and count 9 visit rows 8 down to 0. Between rows 4 and 3 the walk must pass
    // from record 3 over both empty records to record 0.
    ASSERT_EQ(tarnwick_gather_multirecord_strided(s.bytes.data(), out.data(), 8, -1, 9,
                                                  s.starts_rows.data(), s.starts_bytes.data(),
                                                  s.rows.data(), 4, 0, 4, 1, d),
              0);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(out[i], 108 - i);
  }
}

TEST(Sorted, ChunksOfTwoThreadsMatchTheSerialWalk) {
  const int64_t n_records = 1000, per = 300;
  std::vector<int64_t> starts_rows(n_records + 1), starts_bytes(n_records), rows(n_records, per);
  for (int64_t r = 0; r <= n_records; ++r) starts_rows[r] = r * per;
  for (int64_t r = 0; r < n_records; ++r) starts_bytes[r] = r * per * 2;
  std::vector<uint16_t> src(n_records * per);
  std::iota(src.begin(), src.end(), 0);
  const int64_t n = 262145;
  std::vector<int64_t> idx(n);
  for (int64_t i = 0; i < n; ++i) idx[i] = (i * 3) / 2 % int64_t(src.size());
  // From i = 200000 the selector wraps back to row 0, so it is not ascending until sorted. Sorting
  // also puts the repeated low rows side by side.
  std::sort(idx.begin(), idx.end());
  std::vector<uint16_t> serial(n), parallel(n);
  ASSERT_EQ(tarnwick_gather_multirecord_sorted(src.data(), idx.data(), serial.data(), n,
                                               starts_rows.data(), starts_bytes.data(), rows.data(),
                                               n_records, 0, 2, 1, 8),
            0);
  ASSERT_EQ(tarnwick_gather_multirecord_sorted(src.data(), idx.data(), parallel.data(), n,
                                               starts_rows.data(), starts_bytes.data(), rows.data(),
                                               n_records, 0, 2, 0, 8),
            0);
  EXPECT_EQ(serial, parallel);
  for (int64_t i = 0; i < n; ++i) ASSERT_EQ(serial[i], src[idx[i]]);
}

TEST(Mask, EveryChunkIsGatheredWhenFewerThreadsAreGranted) {
  // Inside an active region with nesting off, the kernel resolves T > 1 from
  // the runtime's maximum but is granted a team of one.
  const int64_t n_rows = 3 * 1048576 + 1;
  std::vector<int64_t> starts_rows{0, n_rows}, starts_bytes{0}, rows{n_rows};
  std::vector<uint8_t> src(n_rows), mask(n_rows);
  for (int64_t i = 0; i < n_rows; ++i) {
    src[i] = uint8_t(i * 31);
    mask[i] = uint8_t(i % 3 == 0 ? 2 : 0);  // non-zero bytes other than 1 count as one row
  }
  // Rounds up because row 0 is selected too: 3145729 rows give 1048577 outputs. The last row,
  // 3145728, is one of them, so a skipped final chunk would be noticed.
  const int64_t n_out = (n_rows + 2) / 3;
  std::vector<uint8_t> out(n_out + 16, 0xAB);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(4);
  // The test's own parallel region uses up the single active level, so a region opened inside it
  // runs with one thread even though the maximum is 4.
  omp_set_max_active_levels(1);
  int status = -9;
#pragma omp parallel num_threads(2)
  {
#pragma omp single
    status = tarnwick_gather_multirecord_mask(src.data(), mask.data(), out.data(), n_rows, n_out,
                                              starts_rows.data(), starts_bytes.data(), rows.data(),
                                              1, 0, 1, 0, 0);
  }
  // Restored before the first ASSERT, because a failing ASSERT returns from the test at once and
  // would leave the changed thread count to later tests.
  omp_set_num_threads(saved);
  ASSERT_EQ(status, 0);
  for (int64_t k = 0; k < n_out; ++k) ASSERT_EQ(out[k], uint8_t(3 * k * 31)) << k;
  for (int64_t k = n_out; k < n_out + 16; ++k) ASSERT_EQ(out[k], 0xAB);  // nothing past the end
}

TEST(Mask, CountMismatchAndUnsupportedSizeWriteNothing) {
  SmallStore s;
  const uint8_t mask[9] = {1, 0, 1, 0, 1, 1, 0, 0, 1};
  int32_t out[6] = {-1, -1, -1, -1, -1, -1};
  // The mask selects five rows (0, 2, 4, 5 and 8), so these counts are one too few and one too
  // many.
  for (int64_t n_out : {4, 6})
    EXPECT_EQ(
        tarnwick_gather_multirecord_mask(s.bytes.data(), mask, out, 9, n_out, s.starts_rows.data(),
                                         s.starts_bytes.data(), s.rows.data(), 4, 0, 4, 0, -1),
        1);
  EXPECT_EQ(tarnwick_gather_multirecord_mask(s.bytes.data(), mask, out, 9, 5, s.starts_rows.data(),
                                             s.starts_bytes.data(), s.rows.data(), 4, 0, 3, 0, -1),
            -1);
  EXPECT_EQ(out[0], -1);
  ASSERT_EQ(tarnwick_gather_multirecord_mask(s.bytes.data(), mask, out, 9, 5, s.starts_rows.data(),
                                             s.starts_bytes.data(), s.rows.data(), 4, 0, 4, 0, -1),
            0);
  EXPECT_EQ(std::vector<int32_t>(out, out + 6),
            (std::vector<int32_t>{100, 102, 104, 105, 108, -1}));
}

TEST(Uniform, TailGuardAndBinsAgreeWithTheGeneralLayout) {
  // R = 3, N = 4, L = 2: 11 rows; bodies 40 bytes apart from 5; 2-byte
  // column after a 1-byte one (prefix 1).
  const int64_t R = 3, N = 4, layout = 2, S = 40, F = 5, P = 1;
  std::vector<uint8_t> file(F + N * S, 0);
  std::vector<uint16_t> expect;
  for (int64_t r = 0; r < N; ++r) {
    const int64_t rows = r == N - 1 ? layout : R;
    for (int64_t k = 0; k < rows; ++k) {
      const uint16_t v = uint16_t(1000 + r * R + k);
      // The 1-byte column in front takes one byte per row of its own record, so the short last
      // record has a smaller prefix: row 9 sits at 5 + 3 * 40 + 1 * 2 = 127, where a prefix for
      // three rows would give 128.
      std::memcpy(&file[F + r * S + P * rows + k * 2], &v, 2);
      expect.push_back(v);
    }
  }
  std::vector<int64_t> idx{10, 0, 8, 9, 5, 2, 3};
  std::vector<uint16_t> out(idx.size()), again(idx.size());
  std::vector<int32_t> bins(idx.size());
  ASSERT_EQ(
      tarnwick_gather_multirecord_uniform_bins(file.data(), idx.data(), out.data(), bins.data(),
                                               int64_t(idx.size()), R, S, F, N, layout, P, 2, 0, 2),
      0);
  // Reads the bins written by the call above, so this result also depends on those being right.
  ASSERT_EQ(tarnwick_gather_multirecord_uniform_withbins(file.data(), idx.data(), again.data(),
                                                         bins.data(), int64_t(idx.size()), R, S, F,
                                                         N, layout, P, 2, 0, kMaxDistance),
            0);
  for (size_t i = 0; i < idx.size(); ++i) {
    EXPECT_EQ(out[i], expect[idx[i]]);
    EXPECT_EQ(again[i], expect[idx[i]]);
    EXPECT_EQ(bins[i], std::min<int64_t>(idx[i] / R, N - 1));
  }
}
