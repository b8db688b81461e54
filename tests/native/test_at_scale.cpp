// Paths that only exist at scale, with every exported kernel checked against
// a scalar loop: teams larger than the build machine's, the streaming range
// copy, the look-ahead ring's last distance and the one past it, and masks
// split into many chunks, each chunk's output followed by guard bytes.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tarnwick/gather.h"
#include "tarnwick/internal/mask.h"
#include "tarnwick/internal/single_record.h"
#include "tarnwick/internal/uniform.h"

namespace {

using tarnwick::detail::kRingDistance;
using tarnwick::detail::kStreamBytes;

constexpr int kWidths[4] = {1, 2, 4, 8};
constexpr int64_t kRowBytes = 1 + 2 + 4 + 8;

// Records holding columns of 1, 2, 4 and 8 bytes back to back after a
// header, all bytes random.  Odd headers put elements at every alignment.
struct Store {
  std::vector<int64_t> starts_rows{0}, starts_bytes, rows;
  std::vector<uint8_t> bytes;
  int64_t total = 0;

  Store(const std::vector<int64_t>& record_rows, int64_t header, std::mt19937_64& rng)
      : rows(record_rows) {
    int64_t pos = 0;
    for (const int64_t n : rows) {
      pos += header;
      starts_bytes.push_back(pos);
      pos += n * kRowBytes;
      starts_rows.push_back(starts_rows.back() + n);
    }
    total = starts_rows.back();
    bytes.resize(size_t(pos + 8));
    for (auto& b : bytes) b = uint8_t(rng());
  }
  int64_t n_records() const { return int64_t(rows.size()); }
  static int64_t prefix(int c) {
    int64_t p = 0;
    for (int k = 0; k < c; ++k) p += kWidths[k];
    return p;
  }
  int64_t record_of(int64_t row) const {
    return std::upper_bound(starts_rows.begin(), starts_rows.end(), row) - starts_rows.begin() - 1;
  }
  // The scalar oracle: row's element of column c.
  const uint8_t* element(int c, int64_t row) const {
    const int64_t r = record_of(row);
    return &bytes[size_t(starts_bytes[r] + rows[r] * prefix(c) +
                         (row - starts_rows[r]) * kWidths[c])];
  }
  std::vector<int64_t> record_base(int c) const {
    std::vector<int64_t> base(rows.size());
    for (size_t r = 0; r < rows.size(); ++r)
      base[r] = starts_bytes[r] + rows[r] * prefix(c) - starts_rows[r] * kWidths[c];
    return base;
  }
};

// True when out holds, element by element, column c at the given rows.
::testing::AssertionResult gathered(const Store& s, int c, const std::vector<uint8_t>& out,
                                    const std::vector<int64_t>& rows) {
  const int w = kWidths[c];
  for (size_t i = 0; i < rows.size(); ++i)
    if (std::memcmp(&out[i * w], s.element(c, rows[i]), size_t(w)) != 0)
      return ::testing::AssertionFailure() << "position " << i << " row " << rows[i];
  return ::testing::AssertionSuccess();
}

std::vector<int64_t> random_rows(std::mt19937_64& rng, int64_t n, int64_t total) {
  std::vector<int64_t> rows(static_cast<size_t>(n));
  for (auto& x : rows) x = int64_t(rng() % uint64_t(total));
  return rows;
}

Store varied_store(std::mt19937_64& rng, int64_t n_records, int64_t max_rows) {
  std::vector<int64_t> rows(static_cast<size_t>(n_records));
  for (auto& n : rows) n = rng() % 16 == 0 ? 0 : int64_t(rng() % uint64_t(max_rows + 1));
  return Store(rows, 3, rng);
}

// Every kernel that takes indices or a row pattern, for each column, against
// the oracle; n indices decide the team the runtime is asked for.
void check_every_kernel(const Store& s, std::mt19937_64& rng, int64_t n, int64_t d,
                        const std::vector<int>& columns) {
  const std::vector<int64_t> idx = random_rows(rng, n, s.total);
  std::vector<int64_t> ordered = idx;
  std::sort(ordered.begin(), ordered.end());
  std::vector<int32_t> bins(idx.size()), want_bins(idx.size());
  for (size_t i = 0; i < idx.size(); ++i) want_bins[i] = int32_t(s.record_of(idx[i]));
  const int64_t* R = s.starts_rows.data();
  const int64_t* B = s.starts_bytes.data();
  const int64_t* N = s.rows.data();
  const int64_t nr = s.n_records();
  for (const int c : columns) {
    const int w = kWidths[c];
    const int64_t p = Store::prefix(c);
    std::vector<uint8_t> out(static_cast<size_t>(n * w));
    ASSERT_EQ(tarnwick_gather_multirecord(s.bytes.data(), idx.data(), out.data(), n, R, B, N, nr, p,
                                          w, 0, d),
              0);
    EXPECT_TRUE(gathered(s, c, out, idx)) << "multirecord width " << w << " d " << d;
    std::fill(out.begin(), out.end(), 0);
    ASSERT_EQ(tarnwick_gather_multirecord_bins(s.bytes.data(), idx.data(), out.data(), bins.data(),
                                               n, R, B, N, nr, p, w, 0, d),
              0);
    EXPECT_TRUE(gathered(s, c, out, idx)) << "bins width " << w << " d " << d;
    EXPECT_EQ(bins, want_bins);
    std::fill(out.begin(), out.end(), 0);
    ASSERT_EQ(tarnwick_gather_multirecord_withbins(s.bytes.data(), idx.data(), out.data(),
                                                   bins.data(), n, R, B, N, p, w, 0, d),
              0);
    EXPECT_TRUE(gathered(s, c, out, idx)) << "withbins width " << w << " d " << d;
    std::fill(out.begin(), out.end(), 0);
    const std::vector<int64_t> base = s.record_base(c);
    ASSERT_EQ(tarnwick_gather_multirecord_withbins_rbase(s.bytes.data(), idx.data(), out.data(),
                                                         bins.data(), n, base.data(), w, 0, d),
              0);
    EXPECT_TRUE(gathered(s, c, out, idx)) << "rbase width " << w << " d " << d;
    ASSERT_EQ(tarnwick_gather_multirecord_sorted(s.bytes.data(), ordered.data(), out.data(), n, R,
                                                 B, N, nr, p, w, 0, d),
              0);
    EXPECT_TRUE(gathered(s, c, out, ordered)) << "sorted width " << w << " d " << d;
    // Forward by 3 from row 5 and backward by 2 from the last row.
    for (const int64_t step : {int64_t(3), int64_t(-2)}) {
      const int64_t first = step > 0 ? 5 : s.total - 1;
      const int64_t count = step > 0 ? (s.total - 1 - first) / step + 1 : first / -step + 1;
      std::vector<int64_t> walked(static_cast<size_t>(count));
      for (int64_t i = 0; i < count; ++i) walked[i] = first + i * step;
      std::vector<uint8_t> strided(static_cast<size_t>(count * w));
      ASSERT_EQ(tarnwick_gather_multirecord_strided(s.bytes.data(), strided.data(), first, step,
                                                    count, R, B, N, nr, p, w, 0, d),
                0);
      EXPECT_TRUE(gathered(s, c, strided, walked)) << "strided " << step << " width " << w;
    }
  }
}

}  // namespace

TEST(AtScale, EveryKernelOfEveryWidthAtTheRingBoundary) {
  std::mt19937_64 rng(1);
  const Store s = varied_store(rng, 3000, 500);
  // Distances around the ring's capacity take both of its paths.
  const int64_t n = tarnwick::kParallelThreshold + 17;
  check_every_kernel(s, rng, n, 8, {0, 1, 2, 3});
  check_every_kernel(s, rng, n, 0, {3});
  check_every_kernel(s, rng, n, kRingDistance, {1, 3});
  check_every_kernel(s, rng, n, kRingDistance + 1, {0, 3});
}

TEST(AtScale, TeamsOfThreeAndFive) {
  std::mt19937_64 rng(2);
  const Store s = varied_store(rng, 2000, 400);
  const int saved = omp_get_max_threads();
  for (const int threads : {3, 5}) {
    omp_set_num_threads(threads);
    const int64_t n = (threads - 1) * tarnwick::kElementsPerThread + 1;
    ASSERT_EQ(tarnwick::resolve_thread_count(n, 0), threads);
    check_every_kernel(s, rng, n, tarnwick::kDefaultPrefetchDistance, {3});
  }
  omp_set_num_threads(saved);
}

TEST(AtScale, RangeCopyStreamsPastItsThreshold) {
  std::mt19937_64 rng(3);
  const Store s = varied_store(rng, 4000, 600);
  ASSERT_GT(s.total * 8, kStreamBytes);  // the 8-byte column streams, the others do not
  for (int c = 0; c < 4; ++c) {
    const int w = kWidths[c];
    // The whole store, then a range that starts inside a record and runs
    // past the last row: only the rows that exist are written.
    for (const auto& [start, stop] :
         {std::pair<int64_t, int64_t>{0, s.total}, std::pair<int64_t, int64_t>{7, s.total + 100}}) {
      const int64_t count = s.total - start;
      std::vector<uint8_t> out(size_t((count + 4) * w), 0xC3);
      tarnwick_copy_multirecord_range(s.bytes.data(), out.data(), start, stop, s.starts_rows.data(),
                                      s.starts_bytes.data(), s.rows.data(), s.n_records(),
                                      Store::prefix(c), w);
      std::vector<int64_t> rows(static_cast<size_t>(count));
      for (int64_t i = 0; i < count; ++i) rows[i] = start + i;
      EXPECT_TRUE(gathered(s, c, out, rows)) << "width " << w << " from " << start;
      for (size_t k = size_t(count * w); k < out.size(); ++k) ASSERT_EQ(out[k], 0xC3);
    }
  }
}

TEST(AtScale, UniformKernelsMatchTheScalarLoop) {
  std::mt19937_64 rng(4);
  const int64_t R = 700, N = 900, layout = 123, H = 5;
  std::vector<int64_t> rows(N, R);
  rows.back() = layout;
  const Store s(rows, H, rng);
  const int64_t n = tarnwick::kParallelThreshold + 5;
  const std::vector<int64_t> idx = random_rows(rng, n, s.total);
  std::vector<int32_t> bins(idx.size());
  for (int c = 0; c < 4; ++c) {
    const int w = kWidths[c];
    const int64_t p = Store::prefix(c), stride = H + R * kRowBytes;
    for (const int64_t d : {int64_t(8), kRingDistance + 1}) {
      std::vector<uint8_t> out(static_cast<size_t>(n * w)), again(size_t(n * w));
      ASSERT_EQ(tarnwick_gather_multirecord_uniform(s.bytes.data(), idx.data(), out.data(), n, R,
                                                    stride, H, N, layout, p, w, 0, d),
                0);
      EXPECT_TRUE(gathered(s, c, out, idx)) << "uniform width " << w;
      ASSERT_EQ(tarnwick_gather_multirecord_uniform_bins(s.bytes.data(), idx.data(), out.data(),
                                                         bins.data(), n, R, stride, H, N, layout, p,
                                                         w, 0, d),
                0);
      ASSERT_EQ(tarnwick_gather_multirecord_uniform_withbins(s.bytes.data(), idx.data(),
                                                             again.data(), bins.data(), n, R,
                                                             stride, H, N, layout, p, w, 0, d),
                0);
      EXPECT_TRUE(gathered(s, c, again, idx)) << "uniform withbins width " << w;
      for (size_t i = 0; i < idx.size(); ++i) ASSERT_EQ(bins[i], s.record_of(idx[i]));
    }
  }
}

namespace {

// A mask whose stretches of 4096 rows are each empty, sparse, dense or full,
// so that every path of the compaction runs.
std::vector<uint8_t> patchy_mask(std::mt19937_64& rng, int64_t n) {
  std::vector<uint8_t> mask(static_cast<size_t>(n));
  for (int64_t lo = 0; lo < n; lo += 4096) {
    const int mode = int(rng() % 4);
    for (int64_t i = lo; i < std::min(n, lo + 4096); ++i) {
      const unsigned roll = unsigned(rng() % 100);
      mask[i] = uint8_t(mode == 0 ? 0 : mode == 1 ? roll < 3 : mode == 2 ? (roll < 70) * 7 : 1);
    }
  }
  return mask;
}

template <class Width>
class MaskChunks : public ::testing::Test {};
using Widths = ::testing::Types<std::integral_constant<int, 1>, std::integral_constant<int, 2>,
                                std::integral_constant<int, 4>, std::integral_constant<int, 8>>;
TYPED_TEST_SUITE(MaskChunks, Widths);

}  // namespace

// Each of many chunks writes into an output of its own followed by guard
// bytes: first with room for exactly its selected rows, then with room for
// fewer, as when the mask gained rows after the count.
TYPED_TEST(MaskChunks, StoresStayInsideEachChunksShare) {
  constexpr int W = TypeParam::value;
  const int c = W == 1 ? 0 : W == 2 ? 1 : W == 4 ? 2 : 3;
  constexpr int64_t kGuard = 64;
  std::mt19937_64 rng(5 + W);
  const Store s = varied_store(rng, 1500, 700);
  const std::vector<uint8_t> mask = patchy_mask(rng, s.total);
  const tarnwick::detail::RecordLayout layout{s.starts_rows.data(), s.starts_bytes.data(),
                                              s.rows.data(), s.n_records(), Store::prefix(c)};
  const int64_t chunks = 37;
  for (int64_t k = 0; k < chunks; ++k) {
    const tarnwick::detail::Range rows = tarnwick::detail::chunk_share(s.total, chunks, k);
    std::vector<int64_t> selected;
    for (int64_t i = rows.begin; i < rows.end; ++i)
      if (mask[i]) selected.push_back(i);
    const int64_t count = int64_t(selected.size());
    for (const int64_t room : {count, count / 3}) {
      std::vector<uint8_t> out(size_t(room * W + kGuard), 0x5A);
      tarnwick::detail::gather_mask_chunk<W>(s.bytes.data(), mask.data(), out.data(), layout,
                                             tarnwick::detail::NoBound{}, rows.begin, rows.end, 0,
                                             room);
      selected.resize(size_t(room));
      EXPECT_TRUE(gathered(s, c, out, selected)) << "chunk " << k << " room " << room;
      for (size_t b = size_t(room * W); b < out.size(); ++b)
        ASSERT_EQ(out[b], 0x5A) << "chunk " << k << " room " << room;
    }
  }
  // The exported kernel over the same rows: the count pass and the chunks
  // of its own team agree with the oracle.
  std::vector<int64_t> selected;
  for (int64_t i = 0; i < s.total; ++i)
    if (mask[i]) selected.push_back(i);
  std::vector<uint8_t> out(selected.size() * W + kGuard, 0x5A);
  ASSERT_EQ(tarnwick_gather_multirecord_mask(s.bytes.data(), mask.data(), out.data(), s.total,
                                             int64_t(selected.size()), s.starts_rows.data(),
                                             s.starts_bytes.data(), s.rows.data(), s.n_records(),
                                             Store::prefix(c), W, 0, 0),
            0);
  EXPECT_TRUE(gathered(s, c, out, selected));
  for (size_t b = selected.size() * W; b < out.size(); ++b) ASSERT_EQ(out[b], 0x5A);
}
