// The schedules of the gathers: which schedule a call gets, and that every
// schedule (plain, far look-ahead, sorted windows, probe) gives every gather
// family the same bytes, the same bins and the same first refusal.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick/gather.h"
#include "tarnwick/internal/checked.h"
#include "tarnwick/internal/mask.h"
#include "tarnwick/internal/single_record.h"

namespace d = tarnwick::detail;
using d::Plan;
using d::Schedule;

namespace {

const Schedule kSchedules[] = {{Plan::kPlain, 0},
                               {Plan::kFar, 1},
                               {Plan::kFar, d::kFarDistance},
                               {Plan::kFar, 300},
                               {Plan::kWindowSort, 0},
                               {Plan::kWindowSort, d::kFarDistance},
                               {Plan::kProbe, d::kFarDistance}};

std::string name_of(const Schedule& s) {
  const char* names[] = {"plain", "far", "probe", "window sort"};
  return std::string(names[int(s.plan)]) + " " + std::to_string(s.far);
}

// Element of row g: distinct bytes in every width.
template <int W>
void put_value(uint8_t* at, int64_t g) {
  const uint64_t v = uint64_t(g) * 0x9E3779B97F4A7C15ull;
  std::memcpy(at, &v, W);
}

// One column of W-byte elements stored three ways over the same rows: flat
// (one dense array, one byte in so byte offsets are odd), in records of
// varying row counts (a 3-byte column before it in each body, 40 header
// bytes between bodies, some records empty), and in a uniform layout.
template <int W>
struct Fixture {
  static constexpr int64_t kPrefix = 3;
  int64_t total = 0;
  std::vector<uint8_t> flat;
  std::vector<int64_t> starts_rows, starts_bytes, rows, record_base;
  std::vector<uint8_t> records;
  d::UniformLayout uniform{};
  std::vector<uint8_t> uniform_bytes;

  Fixture() {
    std::mt19937_64 rng(11);
    const int64_t n_records = 97;
    int64_t bytes = 0;
    starts_rows.push_back(0);
    for (int64_t r = 0; r < n_records; ++r) {
      const int64_t k = rng() % 20 == 0 ? 0 : int64_t(rng() % 60000);
      rows.push_back(k);
      starts_bytes.push_back(bytes + 40);
      bytes += 40 + k * (kPrefix + W);
      starts_rows.push_back(starts_rows.back() + k);
    }
    total = starts_rows.back();
    records.assign(size_t(bytes + 40), 0xEE);
    flat.assign(size_t(1 + total * W), 0xEE);
    for (int64_t r = 0; r < n_records; ++r) {
      const int64_t base = starts_bytes[r] + rows[r] * kPrefix - starts_rows[r] * W;
      record_base.push_back(base);
      for (int64_t g = starts_rows[r]; g < starts_rows[r + 1]; ++g)
        put_value<W>(&records[size_t(base + g * W)], g);
    }
    for (int64_t g = 0; g < total; ++g) put_value<W>(&flat[size_t(1 + g * W)], g);
    // Uniform: R rows per record, the last one shorter.
    const int64_t R = 30011, N = (total + R - 1) / R, layout = total - R * (N - 1);
    const int64_t S = R * (kPrefix + W) + 40, F = 17;
    uniform = {R, S, F, N, layout, kPrefix};
    uniform_bytes.assign(size_t(F + N * S), 0xEE);
    const d::UniformBases bases(uniform, W);
    for (int64_t g = 0; g < total; ++g) {
      const int64_t q = std::min(g / R, N - 1);
      put_value<W>(&uniform_bytes[size_t(bases.offset(q, g, W))], g);
    }
  }
  d::RecordLayout layout() const {
    return {starts_rows.data(),     starts_bytes.data(), rows.data(), int64_t(rows.size()), kPrefix,
            int64_t(records.size())};
  }
  int64_t record_of(int64_t g) const {
    return d::find_record(starts_rows.data(), int64_t(starts_rows.size()), g);
  }
};

enum class Family {
  kIndexed,
  kBytes,
  kSearch,
  kSearchBins,
  kWithbins,
  kRbase,
  kUniform,
  kUniformBins,
  kUniformWithbins,
};
const Family kFamilies[] = {Family::kIndexed,    Family::kBytes,       Family::kSearch,
                            Family::kSearchBins, Family::kWithbins,    Family::kRbase,
                            Family::kUniform,    Family::kUniformBins, Family::kUniformWithbins};

bool writes_bins(Family f) { return f == Family::kSearchBins || f == Family::kUniformBins; }
bool uniform_family(Family f) {
  return f == Family::kUniform || f == Family::kUniformBins || f == Family::kUniformWithbins;
}

// One share [s.begin, s.end) of family f under schedule `sched`: the bounded
// (binding) instance when `bounded`, else the exported one.  `bins` holds the
// right bins for the families that read them.
template <int W>
d::Refusal run_share(Family f, bool bounded, const Fixture<W>& fx, const std::vector<int64_t>& rows,
                     const std::vector<int64_t>& offsets, int32_t* bins, uint8_t* out,
                     const Schedule& sched, d::Range s) {
  const int64_t n = int64_t(rows.size());
  const d::RecordLayout layout = fx.layout();
  const d::RecordIndex index(layout, n);
  const d::UniformBases bases(fx.uniform, W);
  const d::Divider div(uint64_t(fx.uniform.rows_per_record));
  const uint8_t* src = fx.records.data();
  const uint8_t* usrc = fx.uniform_bytes.data();
  const int64_t* idx = rows.data();
  const d::StoreBound store_bound{fx.total};
  switch (f) {
    case Family::kIndexed:
      if (bounded)
        return d::gather_single_share<d::kElementIndex, W>(fx.flat.data() + 1, idx, out, n, s,
                                                           sched, d::IndexBound{fx.total});
      return d::gather_single_share<d::kElementIndex, W>(fx.flat.data() + 1, idx, out, n, s, sched,
                                                         d::NoBound{});
    case Family::kBytes:
      if (bounded)
        return d::gather_single_share<d::kByteOffset, W>(fx.flat.data(), offsets.data(), out, n, s,
                                                         sched,
                                                         d::OffsetBound{int64_t(fx.flat.size())});
      return d::gather_single_share<d::kByteOffset, W>(fx.flat.data(), offsets.data(), out, n, s,
                                                       sched, d::NoBound{});
    case Family::kSearch:
      if (bounded)
        return d::gather_multirecord_share<W, false>(src, idx, out, nullptr, n, layout, index, s,
                                                     sched, store_bound);
      return d::gather_multirecord_share<W, false>(src, idx, out, nullptr, n, layout, index, s,
                                                   sched, d::NoBound{});
    case Family::kSearchBins:
      if (bounded)
        return d::gather_multirecord_share<W, true>(src, idx, out, bins, n, layout, index, s, sched,
                                                    store_bound);
      return d::gather_multirecord_share<W, true>(src, idx, out, bins, n, layout, index, s, sched,
                                                  d::NoBound{});
    case Family::kWithbins:
      if (bounded)
        return d::gather_withbins_share<W>(src, idx, out, bins, n, layout, s, sched,
                                           d::BinBound{fx.total});
      return d::gather_withbins_share<W>(src, idx, out, bins, n, layout, s, sched, d::NoBound{});
    case Family::kRbase:
      if (bounded)
        return d::gather_withbins_rbase_share<W>(
            src, idx, out, bins, n, fx.record_base.data(), s, sched,
            d::BaseBound{int64_t(fx.record_base.size()), {int64_t(fx.records.size())}});
      return d::gather_withbins_rbase_share<W>(src, idx, out, bins, n, fx.record_base.data(), s,
                                               sched, d::NoBound{});
    case Family::kUniform:
    case Family::kUniformBins: {
      int32_t* b = f == Family::kUniformBins ? bins : nullptr;
      if (bounded)
        return b ? d::gather_uniform_share<W, true>(usrc, idx, out, b, n, bases, div, s, sched,
                                                    d::RowBound{fx.total})
                 : d::gather_uniform_share<W, false>(usrc, idx, out, b, n, bases, div, s, sched,
                                                     d::RowBound{fx.total});
      return b ? d::gather_uniform_share<W, true>(usrc, idx, out, b, n, bases, div, s, sched,
                                                  d::NoBound{})
               : d::gather_uniform_share<W, false>(usrc, idx, out, b, n, bases, div, s, sched,
                                                   d::NoBound{});
    }
    case Family::kUniformWithbins:
      if (bounded)
        return d::gather_uniform_withbins_share<W>(usrc, idx, out, bins, n, bases, s, sched,
                                                   d::UniformBinBound{fx.uniform});
      return d::gather_uniform_withbins_share<W>(usrc, idx, out, bins, n, bases, s, sched,
                                                 d::NoBound{});
  }
  return {};
}

// The rows a test gathers and what each family must produce from them.
template <int W>
struct Selection {
  std::vector<int64_t> rows, offsets;
  std::vector<int32_t> bins, uniform_bins;
  std::vector<uint8_t> expected;

  Selection(const Fixture<W>& fx, int64_t n, uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (int64_t i = 0; i < n; ++i) {
      const int64_t g = int64_t(rng() % uint64_t(fx.total));
      rows.push_back(g);
      offsets.push_back(1 + g * W);
      bins.push_back(int32_t(fx.record_of(g)));
      uniform_bins.push_back(
          int32_t(std::min(g / fx.uniform.rows_per_record, fx.uniform.n_records - 1)));
    }
    expected.resize(size_t(n * W));
    for (int64_t i = 0; i < n; ++i) put_value<W>(&expected[size_t(i * W)], rows[i]);
  }
  std::vector<int32_t> bins_for(Family f) const {
    if (writes_bins(f)) return std::vector<int32_t>(rows.size(), -7);
    return uniform_family(f) ? uniform_bins : bins;
  }
  const std::vector<int32_t>& right_bins(Family f) const {
    return uniform_family(f) ? uniform_bins : bins;
  }
};

template <int W>
const Fixture<W>& fixture() {
  static const Fixture<W> fx;
  return fx;
}

// Set on a thread, its non-throwing array allocations of 256 KiB or more
// fail, as they would without memory.
thread_local bool refuse_large_nothrow_arrays = false;

template <class F>
void with_max_threads(int threads, F&& body) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  body();
  omp_set_num_threads(saved);
}

}  // namespace

// The test binary's non-throwing array allocation: the window scratch's, made
// to fail on request.
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
  if (refuse_large_nothrow_arrays && bytes >= (std::size_t(256) << 10)) return nullptr;
  return std::malloc(bytes ? bytes : 1);
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

TEST(ScheduleFor, RegimeFromDistanceAndSpan) {
  const int64_t resident = d::kResidentL2s * d::private_cache_bytes();
  for (int64_t span : {int64_t(0), resident, resident + 1, d::kUnknownSpan}) {
    for (int64_t off : {int64_t(0), int64_t(-1), std::numeric_limits<int64_t>::min()})
      EXPECT_EQ(d::schedule_for(off, span).plan, Plan::kPlain);
    for (int64_t explicit_d :
         {int64_t(1), int64_t(7), int64_t(9), int64_t(128), std::numeric_limits<int64_t>::max()}) {
      const Schedule s = d::schedule_for(explicit_d, span);
      EXPECT_EQ(s.plan, Plan::kFar);
      EXPECT_EQ(s.far, explicit_d);
    }
  }
  for (int64_t span : {int64_t(0), int64_t(1) << 20, resident}) {
    const Schedule s = d::schedule_for(8, span);
    EXPECT_EQ(s.plan, Plan::kFar);
    EXPECT_EQ(s.far, d::kGatherDistance);
    EXPECT_EQ(d::lookahead_for(8, span), 0);  // walks in order: no prefetch
  }
  for (int64_t span : {resident + 1, int64_t(1) << 40, d::kUnknownSpan}) {
    const Schedule s = d::schedule_for(8, span);
    EXPECT_EQ(s.plan, Plan::kProbe);
    EXPECT_EQ(s.far, d::kGatherDistance);
    EXPECT_EQ(d::lookahead_for(8, span), d::kFarDistance);
  }
  EXPECT_EQ(d::span_of(std::numeric_limits<int64_t>::max() / 2, 8),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(d::span_of(-3, 8), 0);
}

template <class T>
class EverySchedule : public ::testing::Test {};
using Widths = ::testing::Types<std::integral_constant<int, 1>, std::integral_constant<int, 8>>;
TYPED_TEST_SUITE(EverySchedule, Widths);

// 2^20 + 12345 positions: one share of 17 windows probes and sorts a partial
// last window; three shares of 5.3 windows sort (kWindowSort) or walk in
// order (kProbe: too short to probe).
TYPED_TEST(EverySchedule, SameBytesAndBinsInEveryFamily) {
  constexpr int W = TypeParam::value;
  const Fixture<W>& fx = fixture<W>();
  const int64_t n = (int64_t(1) << 20) + 12345;
  const Selection<W> sel(fx, n, 5);
  for (Family f : kFamilies) {
    for (bool bounded : {false, true}) {
      for (const Schedule& sched : kSchedules) {
        for (int teams : {1, 3}) {
          std::vector<uint8_t> out(size_t(n * W), 0xAB);
          std::vector<int32_t> bins = sel.bins_for(f);
          if (teams == 1) {
            const d::Refusal r = run_share<W>(f, bounded, fx, sel.rows, sel.offsets, bins.data(),
                                              out.data(), sched, d::Range{0, n});
            ASSERT_FALSE(r.refused());
          } else {
            with_max_threads(teams, [&] {
              const int status = d::run_static(n, 0, [&](d::Range s) {
                return run_share<W>(f, bounded, fx, sel.rows, sel.offsets, bins.data(), out.data(),
                                    sched, s);
              });
              ASSERT_EQ(status, tarnwick::kOk);
            });
          }
          ASSERT_EQ(out, sel.expected) << "family " << int(f) << (bounded ? " bounded, " : ", ")
                                       << name_of(sched) << ", threads " << teams;
          if (writes_bins(f)) {
            ASSERT_EQ(bins, sel.right_bins(f));
          }
        }
      }
    }
  }
}

// A refused value inside a sorted window: the window walks in order, so the
// first refusal is that of the plain loop.  Rows precede bins: a bad row
// after a bad bin is still the first refusal.  Copies stop at the first
// refusal a share meets, whichever its rank: a prefix of the positions before
// the reported one holds the right bytes and nothing after it is written
// (the single-record gathers, which resolve no position ahead, copy every
// position before it).
TEST(Schedules, SameFirstRefusal) {
  constexpr int W = 4;
  const Fixture<W>& fx = fixture<W>();
  const int64_t n = 9 * d::kWindow + 77;
  Selection<W> sel(fx, n, 9);
  const int64_t bad_bin_at = 3 * d::kWindow + 1000, bad_row_at = 5 * d::kWindow + 4321;
  sel.rows[bad_row_at] = fx.total + 5;
  sel.offsets[bad_row_at] = int64_t(fx.flat.size());
  const std::vector<uint8_t> untouched(W, 0xAB);
  for (Family f : kFamilies) {
    std::vector<int32_t> bins = sel.bins_for(f);
    // A bin of the wrong record (rank 1, after every bad row); for the
    // base table, a bin without a base (rank 0).
    if (f == Family::kRbase)
      bins[bad_bin_at] = int32_t(fx.record_base.size()) + 3;
    else if (!writes_bins(f))
      bins[bad_bin_at] = int32_t(sel.right_bins(f)[bad_bin_at] + 1);
    d::Refusal first[std::size(kSchedules)];
    for (size_t k = 0; k < std::size(kSchedules); ++k) {
      std::vector<uint8_t> out(size_t(n * W), 0xAB);
      std::vector<int32_t> b = bins;
      first[k] = run_share<W>(f, true, fx, sel.rows, sel.offsets, b.data(), out.data(),
                              kSchedules[k], d::Range{0, n});
      ASSERT_TRUE(first[k].refused()) << name_of(kSchedules[k]);
      EXPECT_EQ(first[k].position, first[0].position) << name_of(kSchedules[k]);
      EXPECT_EQ(first[k].reason, first[0].reason) << name_of(kSchedules[k]);
      int64_t copied = 0;
      while (copied < first[k].position &&
             std::memcmp(&out[size_t(copied * W)], &sel.expected[size_t(copied * W)], W) == 0)
        ++copied;
      if (f == Family::kIndexed || f == Family::kBytes) {
        EXPECT_EQ(copied, first[k].position) << name_of(kSchedules[k]);
      }
      for (int64_t i = copied; i < n; ++i) {
        ASSERT_EQ(std::memcmp(&out[size_t(i * W)], untouched.data(), W), 0)
            << "family " << int(f) << ", " << name_of(kSchedules[k]) << ", position " << i
            << " written after the copies stopped at " << copied;
      }
    }
    EXPECT_EQ(first[0].position, f == Family::kRbase ? bad_bin_at : bad_row_at) << int(f);
  }
}

// The probe runs again every kReprobeWindows windows of a long share.
TEST(Schedules, ProbeAcrossReprobes) {
  constexpr int W = 8;
  const Fixture<W>& fx = fixture<W>();
  const int64_t n = (d::kReprobeWindows + 2 * d::kProbePairs + 3) * d::kWindow + 5;
  const Selection<W> sel(fx, n, 3);
  std::vector<uint8_t> out(size_t(n * W), 0xAB);
  std::vector<int32_t> bins = sel.bins;
  for (Family f : {Family::kIndexed, Family::kSearch}) {
    const d::Refusal r = run_share<W>(f, true, fx, sel.rows, sel.offsets, bins.data(), out.data(),
                                      {Plan::kProbe, d::kFarDistance}, d::Range{0, n});
    ASSERT_FALSE(r.refused());
    ASSERT_EQ(out, sel.expected);
  }
}

// The exported and the bounded gather by element index and the bounded
// gather_multirecord give sel's bytes under prefetch distance pd.  The
// selector is an exact-size copy, so that the sanitizer build catches a
// look-ahead read past its end.
template <int W>
void expect_gathers_agree(const Fixture<W>& fx, const Selection<W>& sel, int64_t pd) {
  const int64_t n = int64_t(sel.rows.size());
  const std::vector<int64_t> rows(sel.rows.begin(), sel.rows.end());
  std::vector<uint8_t> a(size_t(n * W), 0xAB), b(size_t(n * W), 0xAB), c(size_t(n * W), 0xAB);
  ASSERT_EQ(tarnwick_gather_indexed(fx.flat.data() + 1, rows.data(), a.data(), n, W, 0, pd), 0);
  ASSERT_EQ(tarnwick::checked::gather_indexed(fx.flat.data() + 1, rows.data(), b.data(), n,
                                              fx.total, {W, 0, pd}, nullptr),
            0);
  ASSERT_EQ(tarnwick::checked::gather_multirecord(fx.records.data(), rows.data(), c.data(), nullptr,
                                                  n, fx.layout(), {W, 0, pd}, nullptr),
            0);
  EXPECT_EQ(a, sel.expected) << "n " << n << ", distance " << pd;
  EXPECT_EQ(b, sel.expected) << "n " << n << ", distance " << pd;
  EXPECT_EQ(c, sel.expected) << "n " << n << ", distance " << pd;
}

// Exported kernels (no source size: the probe) and bounded ones (a known
// span) give the same bytes for the default, no prefetch and explicit
// distances; the runner picks the schedule.
TEST(Schedules, RunnersForEveryDistance) {
  constexpr int W = 8;
  const Fixture<W>& fx = fixture<W>();
  const Selection<W> sel(fx, 3 * (int64_t(1) << 20), 1);
  for (int64_t pd : {tarnwick::kDefaultPrefetchDistance, int64_t(8), int64_t(0), int64_t(-5),
                     int64_t(64), int64_t(1) << 40})
    expect_gathers_agree<W>(fx, sel, pd);
}

// The default gather on a cache-resident source (the 1-byte column, 2.9 MB)
// looks kGatherDistance positions ahead: calls shorter than, as long as and
// just longer than that distance read no selector value past their end.
TEST(Schedules, ResidentDistanceAroundCallLength) {
  constexpr int W = 1;
  const Fixture<W>& fx = fixture<W>();
  const int64_t ahead = d::kGatherDistance;
  const int64_t pd = tarnwick::kDefaultPrefetchDistance;
  ASSERT_EQ(d::schedule_for(pd, d::span_of(fx.total, W)).far, ahead);
  for (const int64_t n : {int64_t(1), ahead - 1, ahead, ahead + 1, 3 * ahead + 5})
    expect_gathers_agree<W>(fx, Selection<W>(fx, n, 6), pd);
}

// Without memory for its scratch, a thread walks every window in order: same
// bytes, no failure, and it tries again on its next call.
TEST(WindowScratch, NoMemoryMeansWindowsInOrder) {
  constexpr int W = 8;
  const Fixture<W>& fx = fixture<W>();
  const int64_t n = 3 * d::kWindow + 9;
  const Selection<W> sel(fx, n, 4);
  std::vector<int32_t> bins = sel.bins;
  // A fresh thread: the scratch of this one may exist already.
  std::thread([&] {
    for (bool starved : {true, false}) {
      refuse_large_nothrow_arrays = starved;
      EXPECT_EQ(bool(d::thread_window_scratch()), !starved);
      std::vector<uint8_t> out(size_t(n * W), 0xAB);
      const d::Refusal r =
          run_share<W>(Family::kSearch, true, fx, sel.rows, sel.offsets, bins.data(), out.data(),
                       {Plan::kWindowSort, 128}, d::Range{0, n});
      EXPECT_FALSE(r.refused());
      EXPECT_EQ(out, sel.expected);
    }
    refuse_large_nothrow_arrays = false;
  }).join();
}

// A range copy large enough to stream gives the same bytes into a fresh
// output (untouched pages: memcpy) and a resident one (long runs streamed,
// short ones copied): records of 1 to 40,000 rows of 3 bytes, so runs start
// and end at every alignment and lie on both sides of kStreamMinRunBytes.
TEST(RangeCopy, SameBytesIntoFreshAndResidentOutputs) {
  constexpr int64_t W = 3;
  std::mt19937_64 rng(5);
  std::vector<int64_t> starts_rows{0}, starts_bytes, rows;
  int64_t bytes = 0;
  while (starts_rows.back() * W < d::kStreamBytes + (int64_t(1) << 20)) {
    const int64_t r = rng() % 3 == 0 ? int64_t(rng() % 40) : int64_t(rng() % 40000);
    starts_bytes.push_back(bytes + 17);
    bytes += 17 + r * W + 5;
    rows.push_back(r);
    starts_rows.push_back(starts_rows.back() + r);
  }
  std::vector<uint8_t> source(static_cast<size_t>(bytes));
  for (auto& b : source) b = uint8_t(rng());
  const int64_t n_records = int64_t(rows.size()), total = starts_rows.back();
  const int64_t start = 7, stop = total - 11, size = (stop - start) * W;
  std::vector<uint8_t> expected;
  for (int64_t r = 0; r < n_records; ++r)
    for (int64_t g = std::max(start, starts_rows[r]); g < std::min(stop, starts_rows[r + 1]); ++g)
      for (int64_t k = 0; k < W; ++k)
        expected.push_back(source[size_t(starts_bytes[r] + (g - starts_rows[r]) * W + k)]);
  ASSERT_EQ(int64_t(expected.size()), size);

  void* fresh =
      mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(fresh, MAP_FAILED);
  std::vector<uint8_t> resident(size_t(size) + 1, 0xAB);  // +1: an unaligned output
  EXPECT_FALSE(d::stream_copy(fresh, size));
  EXPECT_TRUE(d::stream_copy(resident.data() + 1, size));
  EXPECT_FALSE(d::stream_copy(resident.data() + 1, d::kStreamBytes - 1));
  for (void* out : {fresh, static_cast<void*>(resident.data() + 1)}) {
    tarnwick_copy_multirecord_range(source.data(), out, start, stop, starts_rows.data(),
                                    starts_bytes.data(), rows.data(), n_records, 0, W);
    EXPECT_EQ(std::memcmp(out, expected.data(), size_t(size)), 0);
  }
  EXPECT_EQ(resident[0], 0xAB);
  munmap(fresh, size_t(size));
}

// The single-record walk in order, with plain and with non-temporal stores:
// an output start at every alignment (the streamed walk stores plainly up to
// the first line boundary), shares that end inside a check block, and a
// refused position at each place of a block: every earlier position of the
// share copied, the refused one and every later one untouched.
TYPED_TEST(EverySchedule, SingleRecordWalkInOrder) {
  constexpr int W = TypeParam::value;
  constexpr int64_t kSource = 1000, kSel = 300;
  std::mt19937_64 rng(W);
  std::vector<uint8_t> src(size_t(kSource * W));
  for (auto& b : src) b = uint8_t(rng());
  std::vector<int64_t> sel(kSel);
  for (auto& v : sel) v = int64_t(rng() % kSource);
  const d::IndexBound bound{kSource};
  for (bool stream : {false, true}) {
    for (int64_t shift : {int64_t(0), int64_t(1), int64_t(8), int64_t(W), int64_t(63)}) {
      for (int64_t refused_at : {int64_t(-1), int64_t(150), int64_t(157), int64_t(8), int64_t(288)}) {
        std::vector<int64_t> s = sel;
        if (refused_at >= 0) s[size_t(refused_at)] = refused_at % 2 ? kSource : -3;
        alignas(64) static uint8_t buffer[kSel * 8 + 64];
        std::memset(buffer, 0xAB, sizeof buffer);
        uint8_t* out = buffer + shift;
        const d::Range r{3, 290};
        d::Refusal refusal;
        const bool finished =
            stream ? d::gather_single_in_order<d::kElementIndex, W, d::kCanStream>(
                         src.data(), s.data(), out, r, kSel, 16, bound, &refusal)
                   : d::gather_single_in_order<d::kElementIndex, W, false>(
                         src.data(), s.data(), out, r, kSel, 16, bound, &refusal);
        d::end_streaming();
        EXPECT_EQ(finished, refused_at < 0);
        const int64_t stop = refused_at < 0 ? r.end : refused_at;
        if (refused_at >= 0) {
          EXPECT_EQ(refusal.position, refused_at);
          EXPECT_EQ(refusal.value, s[size_t(refused_at)]);
        }
        for (int64_t i = 0; i < kSel; ++i) {
          const bool copied = i >= r.begin && i < stop;
          for (int b = 0; b < W; ++b)
            ASSERT_EQ(out[i * W + b], copied ? src[size_t(s[size_t(i)] * W + b)] : 0xAB)
                << "stream " << stream << " shift " << shift << " refused " << refused_at
                << " position " << i;
        }
      }
    }
  }
}
