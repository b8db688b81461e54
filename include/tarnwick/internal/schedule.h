// tarnwick/internal/schedule.h: how a gather walks its share, part of the kernel
// frame.
//
// A gather's schedule is chosen once, before its region, from the caller's
// prefetch_distance and the source span its selector can reach: a
// look-ahead prefetch in position order, and from DRAM windows of positions
// sorted by source region where that measures faster (small pages, very
// large sources).  No output depends
// on the schedule: every one writes each output position once, with the same
// bytes; it decides only the order in which a window's elements are read and
// which addresses are prefetched ahead.  A block copy (the range copy)
// likewise chooses once how its runs store their bytes.
//
// Measurements quoted below, unless they name the 15-vCPU build machine
// (AMD EPYC): 2 vCPUs of a Sapphire Rapids class KVM guest (L2 2 MiB per
// core), 10^7 uniformly random positions, 2 threads, reused output, medians
// of interleaved runs.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <new>

#include "tarnwick/internal/frame.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tarnwick::detail {

// ---------------------------------------------------------------------------
// Regimes.
// ---------------------------------------------------------------------------

enum class Plan : int {
  kPlain,       // no prefetch: prefetch_distance <= 0, or a walk in order from a resident source
  kFar,         // one prefetch `far` positions ahead, positions in order
  kProbe,       // windows in order timed against region-sorted ones; the faster kept
  kWindowSort,  // every window region-sorted (forced by tests and the benchmark)
};

struct Schedule {
  Plan plan = Plan::kPlain;
  int64_t far = 0;  // look-ahead in positions; 0 for kPlain
};

// The look-ahead from DRAM of the walks in position order (the record
// walks, the reader's column kernels).  One prefetcht2 128 positions ahead
// took 0.77-0.87 of the plain loop's time on 64-334 MiB sources with 2 MiB
// pages; 64..256 lie within 5% of each other, 384 starts to lose, and the
// former default (prefetchnta 8 ahead) was never better than no prefetch.  A
// second, near prefetcht0 (16 ahead) measured 5-10% slower on 64 MiB and
// within +-5% elsewhere, so there is none.  On the build machine, for the
// sorted and strided record walks 32 ahead took 1.1x the time of 128 (a
// 305 MiB Arrow file, 4 KiB pages, 10^7 rows); the reader's random take
// was even (134 vs 140 ms).
constexpr int64_t kFarDistance = 128;

// A source of at most this many L2 caches is cache-resident: no window
// sort, no probe.  The plain loop kept up with the far prefetch while the
// host's last-level cache held the source (1 MiB: 0.89 vs 1.10 ns, 16 MiB:
// 2.99 vs 2.99, 64 MiB: 3.73 vs 3.57, 128 MiB: 5.21 vs 4.02 ns per
// element), and no interface reveals how much of that cache a guest gets
// (sysconf reports the host's 480 MiB).  8 x L2 (16 MiB here) stays where
// the far prefetch never won by more than noise.
constexpr int64_t kResidentL2s = 8;

// The look-ahead of the random gathers, from any source.  On the 15-vCPU
// build machine (2 threads, 10^7 random 8-byte elements, reused output,
// medians of 7-9 interleaved runs, load 6-13), 32 ahead against 128:
// anonymous 32 MiB 42.4 vs 45.2 ms and 64 MiB 50.6 vs 52.5; a 334 MiB file
// with 4 KiB pages 49.9 vs 52.3 and 51.6 vs 54.5, with 2 MiB pages 52.6 vs
// 52.3; gather_multirecord on the 68-batch Arrow file of 10^7 rows 68.5 vs
// 71.7 (4 KiB pages) and 55.6 vs 57.5 (2 MiB); only a 2 GiB file with 4 KiB
// pages measured 154 vs 148 at a load of 15.  On cache-resident sources of
// 1-8 MiB it took 0.80-0.85 of the plain loop's time (1 MiB: 10.8 vs 12.6
// ms), within 3% of 64 ahead; 8 ahead was as slow as none.  The plain loop,
// the resident default before, ran 1.2-1.33x behind these explicit settings.
constexpr int64_t kGatherDistance = 32;

// The engine's choice of look-ahead for one kind of walk, from a
// cache-resident source and from DRAM (0: none).
struct Lookahead {
  int64_t resident, dram;
};
constexpr Lookahead kGatherLookahead{kGatherDistance, kGatherDistance};
constexpr Lookahead kWalkLookahead{0, kFarDistance};

// The per-core L2 from sysconf, or 1 MiB where it reports nothing.
inline int64_t private_cache_bytes() {
  static const int64_t bytes = [] {
    const long l2 = sysconf(_SC_LEVEL2_CACHE_SIZE);
    return l2 > 0 ? int64_t(l2) : int64_t(1) << 20;
  }();
  return bytes;
}

// The engine's look-ahead of a walk that prefetches for several lanes (the
// reader's column jobs) at every position: about kLaneLines lines in flight
// in all, and never fewer than kMinLaneLookahead positions ahead.  Each
// prefetch holds a miss buffer, and a prefetch that finds them all taken
// stalls the walk: on the build machine, the reader's random take of 10^6
// of 10^7 rows of three fixed-width columns (2 MiB pages, one thread) took
// 33.3 ms 16 ahead, 35.3 at 32, 36.0 at 64 and 38.1 at 128; of one column
// 11.6-12.2 ms at every distance from 16 to 256.
constexpr int64_t kLaneLines = 64;
constexpr int64_t kMinLaneLookahead = 16;

inline int64_t lanes_lookahead(int64_t lookahead, int64_t lanes) {
  if (lookahead <= 0 || lanes <= 1) return std::min(lookahead, kLaneLines);
  return std::min(lookahead, std::max(kMinLaneLookahead, kLaneLines / lanes));
}

// The bytes above which a span is not cache-resident.
inline int64_t resident_bytes() { return kResidentL2s * private_cache_bytes(); }

// What a call makes of its prefetch_distance d, for a source of `span`
// bytes (kUnknownSpan: not known), with `own` the engine's look-ahead for
// the kind of walk.
// \post d <= 0: kPlain.  d == kDefaultPrefetchDistance, what the binding
// passes for "no preference" and native callers pass for the default: the
// engine's choice, for a span within kResidentL2s x L2 kFar with
// own.resident (kPlain for 0), otherwise kProbe with own.dram (an unknown
// span is treated as DRAM: the probe never picks the sorted windows where
// they lose, and the far prefetch costs at most ~10% on a cache-resident
// source, where the former default cost 3.5-5x).  Any other d: kFar with
// look-ahead d, positions in order, so a caller tuning d measures exactly
// that look-ahead.
inline Schedule schedule_for(int64_t d, int64_t span, const Lookahead& own = kGatherLookahead) {
  if (d <= 0) return {Plan::kPlain, 0};
  if (d != kDefaultPrefetchDistance) return {Plan::kFar, d};
  if (span >= 0 && span <= resident_bytes())
    return own.resident > 0 ? Schedule{Plan::kFar, own.resident} : Schedule{Plan::kPlain, 0};
  return {Plan::kProbe, own.dram};
}

// The look-ahead of walks that stay in position order (the record walks, the
// reader's column kernels): their schedule's far distance, 0 for kPlain.
inline int64_t lookahead_for(int64_t d, int64_t span) {
  return schedule_for(d, span, kWalkLookahead).far;
}

// The runner of the gathers that walk static shares of [0, n) under one
// schedule: the width dispatch, the schedule for the span the bound admits,
// and one region in which share(width, range, schedule) runs per thread.
template <class Bound, class Share>
inline int run_gather(int64_t n, const Bound& bound, const CallOptions& options, Refusal* refusal,
                      Share&& share) {
  return dispatch_width(options.itemsize, [&](auto w) {
    const Schedule sched = schedule_for(options.prefetch_distance, bound.span(w.value));
    return run_static(
        n, options.thread_cap, [&](Range s) { return share(w, s, sched); }, refusal);
  });
}

// The look-ahead for a caller's distance (negative: the engine's choice) over
// a span that is not known, as the column kernels walk their runs.
inline int64_t resolve_prefetch(int64_t d) {
  return lookahead_for(d < 0 ? kDefaultPrefetchDistance : d, kUnknownSpan);
}

// The same over a span of `span` bytes (kUnknownSpan: not known).
inline int64_t resolve_prefetch(int64_t d, int64_t span) {
  return lookahead_for(d < 0 ? kDefaultPrefetchDistance : d, span);
}

// ---------------------------------------------------------------------------
// The window sort.  A window of positions is counting-sorted by source
// region and gathered in that order, each value still written to its own
// output position (the window's output, at most 512 KiB, stays in L2).  On
// sources mapped with 4 KiB pages it gains 1.3-1.45x over the far prefetch
// (the accesses to one region share their page-walk path), and 1.07-1.14x
// on a 2 GiB source with 2 MiB pages (1024 regions no longer fit the TLB);
// on smaller sources with 2 MiB pages it loses 1.1-1.6x.  It costs ~3.5-4 ns
// of CPU per element, which the misses hide only from DRAM.
// ---------------------------------------------------------------------------

// 2^16 positions: a position in the window takes 16 bits, so a sorted entry
// packs (offset << 16 | position) into one word.
constexpr int kWindowLog = 16;
constexpr int64_t kWindow = int64_t(1) << kWindowLog;
// Regions of 2 MiB (one page-table page of 4 KiB entries); 1 to 16 MiB
// regions measured within ~10% of each other, 2 MiB best or near it.
constexpr int kRegionShift = 21;
// Region keys modulo this many buckets (16 KiB of counts, in L1); regions
// sharing a bucket are only interleaved.
constexpr int64_t kRegionBuckets = 4096;
// A packed entry keeps 48 bits of offset; a window reaching further (no
// mapping does) is walked in position order.
constexpr uint64_t kPackedOffsetLimit = uint64_t(1) << 48;

// One thread's scratch for a sorted window: the packed entries and the
// bucket starts, 528 KiB.
struct WindowScratch {
  uint64_t* entries = nullptr;  // kWindow entries
  uint32_t* starts = nullptr;   // kRegionBuckets + 1 entries
  explicit operator bool() const { return entries != nullptr && starts != nullptr; }
};

// The calling thread's scratch, allocated on its first sorted window and
// reused by every later call on that thread; released when the thread ends
// (an OpenMP worker lives as long as its host thread's pool).  So memory
// grows by 528 KiB per thread that ever sorted a window, never per call.
// Allocation does not throw: an empty scratch means the window is walked in
// position order, and a later call tries again.  A forked child inherits the
// forking thread's scratch as a private copy.
inline WindowScratch thread_window_scratch() {
  struct Owned {
    std::unique_ptr<uint64_t[]> entries;
    std::unique_ptr<uint32_t[]> starts;
  };
  static thread_local Owned owned;
  if (!owned.entries) owned.entries.reset(new (std::nothrow) uint64_t[kWindow]);
  if (!owned.starts) owned.starts.reset(new (std::nothrow) uint32_t[kRegionBuckets + 1]);
  return {owned.entries.get(), owned.starts.get()};
}

// Gathers the window w in source-region order: fill(q0, count, offsets)
// resolves the element offsets of positions [q0, q0 + count) (count <=
// kBlock; negative for a position a bounded instance refused), copy(i,
// offset) copies position i from src + offset.  Offsets are resolved twice
// (to count, then to place) and kept only inside the packed entries, which
// keeps the scratch at one word per position; for a record search that
// doubles the search, which the probe weighs like any other cost.
// \pre w holds at most kWindow positions; scratch is not empty.
// \post false, having copied nothing, when some offset is negative or
// reaches 2^48: the caller walks that window in order.  Otherwise true,
// every position of w copied once, each read prefetched `far` entries ahead.
template <class Fill, class Copy>
bool gather_window_sorted(Range w, int64_t far, const uint8_t* src, const WindowScratch& scratch,
                          Fill& fill, Copy& copy) {
  constexpr uint64_t kBucketMask = kRegionBuckets - 1;
  const int64_t m = w.end - w.begin;
  uint32_t* starts = scratch.starts;
  uint64_t* entries = scratch.entries;
  std::fill(starts, starts + kRegionBuckets + 1, 0u);
  int64_t off[kBlock];
  uint64_t reach = 0;
  for (int64_t k = 0; k < m; k += kBlock) {
    const int64_t c = std::min(kBlock, m - k);
    fill(w.begin + k, c, off);
    for (int64_t l = 0; l < c; ++l) {
      reach |= static_cast<uint64_t>(off[l]);  // a negative offset sets bit 63
      ++starts[((static_cast<uint64_t>(off[l]) >> kRegionShift) & kBucketMask) + 1];
    }
  }
  if (reach >= kPackedOffsetLimit) return false;
  for (int64_t b = 0; b < kRegionBuckets; ++b) starts[b + 1] += starts[b];
  for (int64_t k = 0; k < m; k += kBlock) {
    const int64_t c = std::min(kBlock, m - k);
    fill(w.begin + k, c, off);
    for (int64_t l = 0; l < c; ++l) {
      const uint64_t o = static_cast<uint64_t>(off[l]);
      entries[starts[(o >> kRegionShift) & kBucketMask]++] = (o << kWindowLog) | uint64_t(k + l);
    }
  }
  constexpr uint64_t kPositionMask = kWindow - 1;
  const int64_t split = prefetch_end(m, far);
  int64_t j = 0;
  for (; j < split; ++j) {
    prefetch(at(src, static_cast<int64_t>(entries[j + far] >> kWindowLog)));
    const uint64_t e = entries[j];
    copy(w.begin + static_cast<int64_t>(e & kPositionMask), static_cast<int64_t>(e >> kWindowLog));
  }
  for (; j < m; ++j) {
    const uint64_t e = entries[j];
    copy(w.begin + static_cast<int64_t>(e & kPositionMask), static_cast<int64_t>(e >> kWindowLog));
  }
  return true;
}

// ---------------------------------------------------------------------------
// The probe: which of the in-order and the sorted walk is faster cannot be
// told from the source's size (2 MiB or 4 KiB pages), so a share times
// windows each way and keeps the faster.
// ---------------------------------------------------------------------------

// Windows timed per probe: kProbePairs each way, alternating.  One window's
// time varied by +-30% from the next on this shared machine; sums over two
// of each decided right where the two schedules differ by 10% or more.
constexpr int64_t kProbePairs = 2;
// Only shares of at least this many windows probe; below, the probe would be
// a large part of the work, and the share walks in order.
constexpr int64_t kMinProbeWindows = 8;
// A share probes again this many windows after a probe: the page state
// changes only when the page cache is rebuilt, and a sparse re-probe costs
// ~1/64 of a wrong window while still following such a change within a call.
constexpr int64_t kReprobeWindows = 64;
// A verdict this clear (the slower way took at least this many times the
// faster one's time) doubles the distance to the next probe.  On the build
// machine's 80 MB, 68-batch Arrow file (10^7 random rows, 2 threads, both
// page states) a sorted window took 1.6-1.7x an in-order one, and with a
// re-probe every 64 windows the default ran 7-10% behind
// prefetch_distance=128, whose walk it chose every time; one probe per
// share of 77 windows halves that cost.  A verdict inside the
// window-to-window noise (+-30% on this shared machine) keeps probing every
// kReprobeWindows.
constexpr double kClearVerdict = 1.3;
// The sorted walk must win by this margin: closer than that the two are
// within the probe's noise, and the walk in order costs less CPU.
constexpr double kSortMargin = 0.90;

template <class F>
inline int64_t elapsed_ns(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
      .count();
}

// One share under a schedule.  in_order(r, bound) -> bool walks the
// positions of r in order with the schedule's look-ahead, prefetching only
// positions below `bound` (false: a refusal stopped the share); fill and copy
// as for gather_window_sorted.  kPlain and kFar walk the whole share in
// order; kWindowSort sorts every window; kProbe probes, then walks the
// stretch up to the next probe the faster way.  Windows that cannot be
// sorted, and every window when no scratch can be had, walk in order.
// Stretches walked in order prefetch up to their own end, since the window
// after them may be sorted, except the share's last, which prefetches up to
// n like any in-order walk.
template <class InOrder, class Fill, class Copy>
bool walk_planned(const Schedule& sched, Range s, int64_t n, const uint8_t* src, InOrder&& in_order,
                  Fill fill, Copy copy) {
  if (sched.plan == Plan::kPlain || sched.plan == Plan::kFar || s.end <= s.begin)
    return in_order(s, n);
  const int64_t windows = (s.end - s.begin - 1) / kWindow + 1;
  const bool probe = sched.plan == Plan::kProbe;
  if (probe && windows < kMinProbeWindows) return in_order(s, n);
  const WindowScratch scratch = thread_window_scratch();
  if (!scratch) return in_order(s, n);
  auto window = [&](int64_t k) {
    return Range{s.begin + k * kWindow, std::min(s.end, s.begin + (k + 1) * kWindow)};
  };
  auto sorted = [&](Range r) {
    return gather_window_sorted(r, sched.far, src, scratch, fill, copy) || in_order(r, r.end);
  };
  bool sort = !probe;
  int64_t next_probe = 0, interval = kReprobeWindows;
  for (int64_t k = 0; k < windows;) {
    if (probe && k >= next_probe && k + 2 * kProbePairs > windows) next_probe = windows;
    if (probe && k >= next_probe) {
      const int64_t probed_at = k;
      int64_t t_in_order = 0, t_sorted = 0;
      bool ok = true;
      for (int64_t p = 0; p < 2 * kProbePairs && ok; ++p, ++k) {
        const Range r = window(k);
        if (p % 2 == 0)
          t_in_order += elapsed_ns([&] { ok = in_order(r, r.end); });
        else
          t_sorted += elapsed_ns([&] { ok = sorted(r); });
      }
      if (!ok) return false;
      sort = double(t_sorted) < kSortMargin * double(t_in_order);
      const double slower = double(std::max(t_sorted, t_in_order));
      const double faster = double(std::max<int64_t>(1, std::min(t_sorted, t_in_order)));
      interval =
          slower >= kClearVerdict * faster ? std::min(windows, 2 * interval) : kReprobeWindows;
      next_probe = probed_at + interval;
      continue;
    }
    const int64_t stretch_end = probe ? std::min(windows, next_probe) : windows;
    if (sort) {
      for (; k < stretch_end; ++k)
        if (!sorted(window(k))) return false;
    } else {
      const Range r{window(k).begin, window(stretch_end - 1).end};
      if (!in_order(r, stretch_end == windows ? n : r.end)) return false;
      k = stretch_end;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The copy side of the gathers that resolve offsets in blocks.
// ---------------------------------------------------------------------------

// fill(q0, count, offsets) writes the element offsets of positions [q0, q0 +
// count); a bounded instance writes kRefused for a position its bound
// refused, having kept the refusal in `refusals`.  In order, each offset is
// resolved once into the look-ahead ring, prefetched `far` positions ahead
// and copied.  Once a share has refused a position it copies nothing more,
// and it stops once its first refusal is settled: positions are resolved
// ahead of their copies, so a refusal among a call's first resolved
// positions leaves the output untouched.  A sorted window resolves all its
// offsets before its first copy; one that holds a refused position copies
// nothing and hands the window to the walk in order, which stops there.
template <int W, class Bound, class Fill>
void gather_offsets(const uint8_t* src, uint8_t* out, int64_t n, Range s, const Schedule& sched,
                    FirstRefusal& refusals, Fill&& fill) {
  int64_t offset[kRing];
  auto in_order = [&](Range r, int64_t bound) {
    return walk_share_resolved(
        r, bound, sched.far,
        [&](int64_t q0, int64_t count, int64_t slot) { fill(q0, count, offset + slot); },
        [&](int64_t slot, int64_t count) {
          for (int64_t l = slot; l < slot + count; ++l)
            if (!kChecks<Bound> || offset[l] != kRefused) prefetch(at(src, offset[l]));
        },
        [&](int64_t i0, int64_t count, int64_t slot) {
          // No block resolves between the copies of another: a refusal seen
          // at a block's first position holds for all of it.
          if (kChecks<Bound> && refusals.first.refused()) {
            for (int64_t i = i0; i < i0 + count; ++i)
              if (refusals.settled_at(i)) return false;
            return true;
          }
          for (int64_t l = 0; l < count; ++l)
            copy_element<W>(out + (i0 + l) * W, at(src, offset[slot + l]));
          return true;
        });
  };
  walk_planned(
      sched, s, n, src, in_order,
      [&](int64_t q0, int64_t count, int64_t* offsets) {
        fill(q0, count, offsets);
        // After a refusal, a window that would be sorted walks in order instead,
        // which copies nothing and only looks for a refusal that ranks first.
        if (kChecks<Bound> && refusals.first.refused()) offsets[0] = kRefused;
      },
      [out, src](int64_t i, int64_t o) { copy_element<W>(out + i * W, at(src, o)); });
}

// The pipeline for kernels whose positions map one by one to an element
// offset: offset_of(i) returns it, or refusals.refuse(...) for a refused i.
template <int W, class Bound, class OffsetOf>
void gather_each(const uint8_t* src, uint8_t* out, int64_t n, Range s, const Schedule& sched,
                 FirstRefusal& refusals, OffsetOf&& offset_of) {
  gather_offsets<W, Bound>(src, out, n, s, sched, refusals,
                           [&](int64_t q0, int64_t count, int64_t* offsets) {
                             for (int64_t l = 0; l < count; ++l) offsets[l] = offset_of(q0 + l);
                           });
}

// ---------------------------------------------------------------------------
// Block copies.  Measured: 1.7 GB of runs of 10^4..10^6 bytes out of a
// mapped source, against per-run memcpy (glibc's rep movsb at these sizes).
// Into an output already faulted in, 64-byte lines of non-temporal stores
// took 0.67-0.79 of memcpy's time: the output, far larger than L2, would be
// evicted unread, and skipping each line's read-for-ownership saves a third
// of the traffic.  Into a freshly allocated output, where every page faults
// inside the copy and the kernel zeroes it through the cache, streaming
// stores took 1.2-1.4x memcpy's time.
// ---------------------------------------------------------------------------

// Copies of fewer bytes in all stay in the caches: their output may well be
// read while it is still there.
constexpr int64_t kStreamBytes = int64_t(8) << 20;
// Runs shorter than this are copied by memcpy even in a streamed copy: at
// 10^4 bytes streaming still gained 1.29x; shorter runs were not measured,
// and their head and tail are a growing share of the run.
constexpr int64_t kStreamMinRunBytes = int64_t(8) << 10;

// False only when the page holding p is certainly not resident: a fresh
// output (np.empty of a large array is an untouched mapping).  An address
// mincore refuses counts as resident.
inline bool page_resident(const void* p) {
  static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  unsigned char vec = 1;
  void* base = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1));
  if (mincore(base, page, &vec) != 0) return true;
  return (vec & 1) != 0;
}

// Whether a copy of `bytes` in all into out streams its long runs: at least
// kStreamBytes, into an output whose first, middle and last pages are
// resident (three system calls, against milliseconds of copying).
inline bool stream_copy(void* out, int64_t bytes) {
  if (bytes < kStreamBytes) return false;
  const auto* o = static_cast<const uint8_t*>(out);
  return page_resident(o) && page_resident(o + bytes / 2) && page_resident(o + bytes - 1);
}

#if defined(__x86_64__)
// One 64-byte line from s to the 64-byte aligned d, bypassing the caches.
__attribute__((target("avx2"))) inline void stream_line_avx2(uint8_t* d, const uint8_t* s) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
  _mm256_stream_si256(reinterpret_cast<__m256i*>(d), a);
  _mm256_stream_si256(reinterpret_cast<__m256i*>(d + 32), b);
}

inline void stream_line_sse2(uint8_t* d, const uint8_t* s) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
  const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
  _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
  _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
  _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
  _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
}

// The lines of one run: 32-byte stores where the CPU has them (0.73-0.94
// of one large glibc memcpy's time, against 0.67-0.89 with 16-byte stores).
__attribute__((target("avx2"))) inline void stream_lines_avx2(uint8_t* d, const uint8_t* s,
                                                              size_t lines) {
  for (size_t k = 0; k < lines; ++k) stream_line_avx2(d + 64 * k, s + 64 * k);
}

inline void stream_lines(uint8_t* d, const uint8_t* s, size_t lines) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return stream_lines_avx2(d, s, lines);
  for (size_t k = 0; k < lines; ++k) stream_line_sse2(d + 64 * k, s + 64 * k);
}
#endif

// Whether this build can write an output by non-temporal stores.
#if defined(__x86_64__)
constexpr bool kCanStream = true;
#else
constexpr bool kCanStream = false;
#endif

inline bool line_aligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 63) == 0; }

// Writes `words` 8-byte words of the 8-byte aligned local `from` to d (8-byte
// aligned) by non-temporal stores (movnti, SSE2: every x86-64 has it); a
// line written whole in a row leaves the write-combining buffer as one
// write, without the read for ownership.  A plain copy elsewhere.
inline void stream_words(void* d, const void* from, int words) {
  for (int k = 0; k < words; ++k) {
    const int64_t v = load(static_cast<const int64_t*>(from) + k);
#if defined(__x86_64__)
    _mm_stream_si64(reinterpret_cast<long long*>(static_cast<uint8_t*>(d)) + k, v);
#else
    store(static_cast<int64_t*>(d) + k, v);
#endif
  }
}

// Whether a random gather of n elements of w bytes writes its output by
// non-temporal stores: the rule of the block copies (stream_copy).  The
// random gathers' output is written in order while their reads go
// everywhere; streaming it saves the read for ownership of each output line.
// Measured on the build machine (2 threads, 10^7 random 8-byte elements,
// reused output, 4 interleaved runs at a load of 4-6): a 64 MiB source
// 3.79-4.32 ns an element against 3.86-4.48 with plain stores, 16 MiB 1.64
// and 1.84 against 1.83 and 1.88; from a 1 MiB source both stay at 0.95-1.04,
// which is what a loop that only writes the output by non-temporal stores
// takes there (1.00-1.01): the output's own traffic is the bound.
// A width the dispatch refuses answers false before any address is formed.
inline bool stream_output(void* out, int64_t n, int64_t w) {
  return kCanStream && n > 0 && dispatched_width(w) && stream_copy(out, span_of(n, w));
}

// One run of a block copy.  With stream set (stream_copy's answer for the
// whole copy), a run of kStreamMinRunBytes or more goes through
// non-temporal stores, its unaligned head and its tail through memcpy; the
// caller calls end_streaming() once after its last block.
inline void copy_block(void* dst, const void* src, size_t bytes, bool stream) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
#if defined(__x86_64__)
  if (!stream || bytes < size_t(kStreamMinRunBytes)) {
    std::memcpy(d, s, bytes);
    return;
  }
  const size_t head = (64 - (reinterpret_cast<uintptr_t>(d) & 63)) & 63;
  std::memcpy(d, s, head);
  d += head;
  s += head;
  bytes -= head;
  const size_t lines = bytes / 64;
  stream_lines(d, s, lines);
  d += 64 * lines;
  s += 64 * lines;
  bytes -= 64 * lines;
#else
  (void)stream;
#endif
  std::memcpy(d, s, bytes);
}

// Orders the streamed stores of copy_block before anything written later.
inline void end_streaming() {
#if defined(__x86_64__)
  _mm_sfence();
#endif
}

}  // namespace tarnwick::detail
