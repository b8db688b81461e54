// The kernel frame: thread-count rule, splits, prefetch bound, record
// search, width dispatch and the divider.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "tarnwick/gather.h"
#include "tarnwick/internal/mask.h"
#include "tarnwick/internal/single_record.h"
#include "tarnwick/internal/uniform.h"

using namespace tarnwick;

namespace {

// Runs the body with the runtime's maximum set to `threads`, then restores it.
template <class F>
void with_max_threads(int threads, F&& body) {
  // The maximum is a runtime setting that later tests would inherit. A failed ASSERT inside the
  // lambda leaves only the lambda, so the restore still runs; an exception would skip it.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  body();
  omp_set_num_threads(saved);
}

}  // namespace

TEST(ResolveThreadCount, SerialBelowThresholdWithoutAskingTheRuntime) {
  with_max_threads(8, [] {
    // One below the threshold of 2^18 = 262144. Negative and zero sizes are serial as well, and a
    // cap of 5 does not raise the count.
    EXPECT_EQ(resolve_thread_count(262143, 0), 1);
    EXPECT_EQ(resolve_thread_count(-5, 0), 1);
    EXPECT_EQ(resolve_thread_count(0, 5), 1);
  });
}

TEST(ResolveThreadCount, OneThreadPerMillionAtLeastTwo) {
  with_max_threads(8, [] {
    // The count is n divided by 2^20, rounded up, but not less than 2: 2^18 items would give 1 and
    // are lifted to 2, and 2^21 + 1 = 2097153 items give 3.
    EXPECT_EQ(resolve_thread_count(262144, 0), 2);
    EXPECT_EQ(resolve_thread_count(2097152, 0), 2);
    EXPECT_EQ(resolve_thread_count(2097153, 0), 3);
    EXPECT_EQ(resolve_thread_count(3145728, 0), 3);
    EXPECT_EQ(resolve_thread_count(3145729, 0), 4);
  });
}

TEST(ResolveThreadCount, CapAndRuntimeMaximumClamp) {
  with_max_threads(8, [] {
    // 100000000 / 2^20 is about 95.4, rounded up to 96, far above both limits tried here.
    const long hundred_million = 100000000;  // wants 96
    EXPECT_EQ(resolve_thread_count(hundred_million, 3), 3);
    // A cap at or above the runtime's maximum changes nothing, and zero or a negative cap means no
    // cap.
    for (int cap : {8, 16, 0, -1}) EXPECT_EQ(resolve_thread_count(hundred_million, cap), 8);
    // Rounding up by first adding to n would overflow at this size, yet the answer must still be
    // the maximum.
    EXPECT_EQ(resolve_thread_count(std::numeric_limits<long>::max(), 0), 8);
  });
  // A maximum of one thread wins over the minimum of two for large inputs.
  with_max_threads(1, [] {
    for (long n : {262144L, 100000000L}) EXPECT_EQ(resolve_thread_count(n, 0), 1);
  });
  // The exported function follows the same rule: this size asks for 3 threads and is held to 2.
  with_max_threads(2, [] { EXPECT_EQ(tarnwick_resolve_thread_count(2097153, 0), 2); });
}

TEST(StaticSplit, TenOverFourThreads) {
  // 10 = 4 * 2 + 2, so the two spare positions go to the first two shares, one each.
  const detail::Range expected[] = {{0, 3}, {3, 6}, {6, 8}, {8, 10}};
  for (int t = 0; t < 4; ++t) {
    const detail::Range s = detail::static_share(10, 4, t);
    EXPECT_EQ(s.begin, expected[t].begin);
    EXPECT_EQ(s.end, expected[t].end);
  }
}

TEST(StaticSplit, CoversEveryPositionOnce) {
  for (int64_t n : {0, 1, 3, 7, 1000, 262145}) {
    for (int64_t P = 1; P <= 9; ++P) {
      int64_t next = 0;
      for (int64_t t = 0; t < P; ++t) {
        const detail::Range s = detail::static_share(n, P, t);
        // With more threads than positions some shares are empty. Where an empty share begins does
        // not matter, so it is left out of the chain.
        if (s.begin == s.end) continue;
        EXPECT_EQ(s.begin, next);
        next = s.end;
      }
      // Together with the check that each share starts where the last one ended, this rules out
      // gaps, overlaps and a missing tail.
      EXPECT_EQ(next, n);
    }
  }
}

TEST(ChunkSplit, EqualChunksThenTheRemainder) {
  // The chunk is 262145 / 2 rounded up, 131073, and the last share takes the 131072 that remain.
  EXPECT_EQ(detail::chunk_share(262145, 2, 0).end, 131073);
  EXPECT_EQ(detail::chunk_share(262145, 2, 1).begin, 131073);
  EXPECT_EQ(detail::chunk_share(262145, 2, 1).end, 262145);
  const detail::Range empty = detail::chunk_share(5, 4, 3);  // chunks of 2: 2, 2, 1, 0
  // Its begin would be 3 * 2 = 6, beyond the 5 positions, so the share must be clamped to an empty
  // one and not turn negative.
  EXPECT_EQ(empty.begin, empty.end);
}

TEST(PrefetchBound, ExactForEveryDistance) {
  EXPECT_EQ(detail::prefetch_end(10, 0), 0);
  EXPECT_EQ(detail::prefetch_end(10, -1), 0);
  // Positions 0 to 6 have a partner 3 ahead that is still below 10, so the bound is 10 - 3 = 7.
  // Distances of 0 or less switch prefetching off.
  EXPECT_EQ(detail::prefetch_end(10, 3), 7);
  EXPECT_EQ(detail::prefetch_end(10, 10), 0);
  // Adding a position to this distance would overflow; the bound must come out as 0 all the same.
  EXPECT_EQ(detail::prefetch_end(10, std::numeric_limits<int64_t>::max()), 0);
  EXPECT_EQ(detail::prefetch_end(std::numeric_limits<int64_t>::max(),
                                 std::numeric_limits<int64_t>::max()),
            0);
}

TEST(FindRecord, LastOfEqualStarts) {
  const int64_t starts[] = {0, 4, 4, 4, 9};
  // Entries 1, 2 and 3 all start at 4, so records 1 and 2 are empty and record 3, spanning 4 to 8,
  // is the one holding position 4. The closing 9 counts among the 5 entries.
  EXPECT_EQ(detail::find_record(starts, 5, 4), 3);
  EXPECT_EQ(detail::find_record(starts, 5, 3), 0);
  EXPECT_EQ(detail::find_record(starts, 5, 8), 3);
  EXPECT_EQ(detail::find_record(starts, 5, 0), 0);
  EXPECT_EQ(detail::find_record(starts, 1, 100), 0);  // no records: nothing is read
}

TEST(Dispatch, UnsupportedSizesWriteNothing) {
  const int64_t src[4] = {1, 2, 3, 4};
  const int64_t idx[2] = {0, 1};
  // The -7 is not a source value, so a write before the size is rejected would show.
  int64_t out[2] = {-7, -7};
  for (int size : {0, 3, 5, 16, -1}) {
    EXPECT_EQ(tarnwick_gather_indexed(src, idx, out, 2, size, 0, 8), -1);
    EXPECT_EQ(tarnwick_gather_bytes(src, idx, out, 2, size, 0, 8), -1);
    EXPECT_EQ(out[0], -7);
  }
  for (int size : {1, 2, 4, 8}) EXPECT_EQ(tarnwick_gather_indexed(src, idx, out, 2, size, 0, 8), 0);
  // An empty gather with a valid size succeeds, unlike an unsupported size.
  EXPECT_EQ(tarnwick_gather_indexed(src, idx, out, 0, 8, 0, 8), 0);
}

TEST(Runners, KeepTheFirstRefusalByRankThenPosition) {
  // Four shares: the first refuses a bin at its start (rank 1), the others a
  // value at their end (rank 0).  The second share's refusal comes first.
  with_max_threads(4, [] {
    // 4 * 2^20 items ask for exactly four threads, which the maximum of 4 allows, so there are
    // four shares.
    const int64_t n = int64_t(4) << 20;
    for (int pass = 0; pass < 2; ++pass) {
      detail::Refusal first;
      auto body = [&](detail::Range s) {
        detail::Refusal r;
        if (s.begin == 0)
          r = {s.begin, detail::kBinOutOfRange, 1, 5, 0, 0, 9};
        else if (s.begin < s.end)
          r = {s.end - 1, detail::kRowOutOfRange, 0, s.end - 1, 0, 0, 9};
        return r;
      };
      // n divides evenly by four, so both runners cut the same shares and one expected position
      // serves both passes.
      const int status = pass == 0 ? detail::run_static(n, 0, body, &first)
                                   : detail::run_chunked(n, 0, body, &first);
      EXPECT_EQ(status, kOutOfRange);
      // Rank is compared before position: the bin refusal sits at position 0, ahead of all others,
      // and still loses to rank 0.
      EXPECT_EQ(first.reason, detail::kRowOutOfRange);
      // Among equal ranks the lowest position wins: the second share ends at 2 * 2^20, which gives
      // 2097151.
      EXPECT_EQ(first.position, detail::static_share(n, 4, 1).end - 1);
    }
  });
  // A bool body: true finishes the share, false stops it without a diagnosis.
  EXPECT_EQ(detail::run_static(10, 0, [](detail::Range) { return true; }), kOk);
  // No refusal is passed in, so the status is all that tells the caller a share stopped.
  EXPECT_EQ(detail::run_static(10, 0, [](detail::Range) { return false; }), kOutOfRange);
  EXPECT_EQ(detail::run_chunked(10, 0, [](detail::Range) { return false; }), kOutOfRange);
}

TEST(Divider, ExactAgainstPlainDivision) {
  std::mt19937_64 rng(7);
  // Covers 1, powers of two, both sides of 2^63 and the largest value. 641 and 6700417 are the two
  // factors of 2^32 + 1.
  std::vector<uint64_t> divisors = {1,
                                    2,
                                    3,
                                    5,
                                    7,
                                    4096,
                                    1000000,
                                    641,
                                    6700417,
                                    (uint64_t(1) << 63) - 1,
                                    uint64_t(1) << 63,
                                    std::numeric_limits<uint64_t>::max()};
  // The shift is done before the or, so the random shift spreads the divisors over all sizes and
  // the low bit then keeps them from being 0.
  for (int i = 0; i < 200; ++i) divisors.push_back(rng() >> (rng() % 64) | 1);
  std::vector<uint64_t> xs = {0,
                              1,
                              2,
                              3,
                              4095,
                              4096,
                              (uint64_t(1) << 62) + 12345,
                              std::numeric_limits<uint64_t>::max(),
                              std::numeric_limits<uint64_t>::max() - 1,
                              uint64_t(1) << 63};
  for (int i = 0; i < 200; ++i) xs.push_back(rng());
  for (uint64_t d : divisors) {
    const detail::Divider div(d);
    for (uint64_t x : xs) ASSERT_EQ(div.divide(x), x / d) << x << " / " << d;
    for (uint64_t k : {uint64_t(1), uint64_t(2), uint64_t(1000)}) {
      const uint64_t x = d * k;
      // d * k can wrap around 2^64; dividing back shows whether it did, and wrapped products are
      // skipped.
      if (x / k == d) {
        ASSERT_EQ(div.divide(x), k);
        // The quotient changes exactly at a multiple, so a reciprocal that is slightly off fails
        // here first: for d = 7 and k = 2, 14 gives 2 and 13 gives 1.
        ASSERT_EQ(div.divide(x - 1), k - 1);
      }
    }
  }
}
