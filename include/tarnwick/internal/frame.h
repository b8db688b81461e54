// tarnwick/internal/frame.h: what every kernel shares.
//
// Shares and splits of a call's positions, loads of any alignment and the
// layout arithmetic that wraps, the prefetch bound and the one prefetch
// helper, element copies, the width dispatch, refusals and the bounds that
// produce them, the runners that own each call's parallel region, and the
// walks of a share with their look-ahead pipeline.  Which look-ahead a call
// uses, whether it sorts windows of positions first, and how a block copy
// stores its bytes is its schedule: tarnwick/internal/schedule.h, the frame's
// other half.  Its out-of-line functions, resolve_thread_count and
// forked_child, are in src/thread_control.cpp.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "tarnwick/gather.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace tarnwick::detail {

// ---------------------------------------------------------------------------
// Loads and layout arithmetic.
// ---------------------------------------------------------------------------

// One value of a caller's array, at any alignment: NumPy hands over views
// such as raw[1:].view(np.int64) whose items are not aligned to their size.
// The memcpy makes the load defined and compiles to the same single move on
// x86-64.  Every index, offset, layout value and bin is read through here,
// once per use, into a local that the checks and the address then share.
template <class T>
inline T load(const T* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
inline void store(T* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Layout arithmetic in 64-bit two's complement, which wraps by design: a
// term of base(r) or of the uniform bases may leave the signed range while
// the address the whole sum gives lies inside the source.  Only these
// helpers wrap; any other signed overflow stays visible to the sanitizer.
inline int64_t wrap_add(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrap_sub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t wrap_mul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// ---------------------------------------------------------------------------
// Teams and shares.
// ---------------------------------------------------------------------------

// True in a process forked from another.  The parent's OpenMP runtime may
// have held a pool of worker threads, which fork does not copy, and a region
// in the child would wait for them forever; so in a forked child every call
// resolves one thread and runs inline, without entering a region.
bool forked_child();

inline int team_size() {
#ifdef _OPENMP
  return omp_get_num_threads();
#else
  return 1;
#endif
}

inline int team_rank() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

inline bool in_parallel() {
#ifdef _OPENMP
  return omp_in_parallel() != 0;
#else
  return false;
#endif
}

struct Range {
  int64_t begin;
  int64_t end;
};

// \pre P >= 1, 0 <= t < P.  \post shares of consecutive threads are
// consecutive, cover [0, n) once, and the first n mod P are one longer.
inline Range static_share(int64_t n, int64_t P, int64_t t) {
  if (n <= 0) return {0, 0};
  const int64_t q = n / P, r = n % P;
  if (t < r) return {t * (q + 1), t * (q + 1) + q + 1};
  return {t * q + r, t * q + r + q};
}

// \pre P >= 1, 0 <= t < P.  \post chunks of ceil(n / P) positions; the last
// non-empty chunk takes the remainder and later ones are empty.
inline Range chunk_share(int64_t n, int64_t P, int64_t t) {
  if (n <= 0) return {0, 0};
  const int64_t chunk = n / P + (n % P != 0);
  const int64_t lo = t * chunk;
  return {std::min(lo, n), std::min(n, lo + chunk)};
}

// ---------------------------------------------------------------------------
// Addresses, prefetch and copies.
// ---------------------------------------------------------------------------

// Positions i with a look-ahead position i + d < n are [0, prefetch_end).
// Comparing d with n rather than forming i + d keeps every distance exact,
// INT64_MAX included.
inline int64_t prefetch_end(int64_t n, int64_t d) { return (d > 0 && d < n) ? n - d : 0; }

// Address arithmetic in unsigned space: a look-ahead address may be built
// from a value a bounded instance later refuses, and a prefetch of it is
// harmless, but forming it must not be undefined behaviour.  A bounded
// instance dereferences only offsets its bound has placed in the source.
inline const uint8_t* at(const void* base, int64_t byte_offset) {
  return reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(base) +
                                          static_cast<uint64_t>(byte_offset));
}

// Every software prefetch of the library goes through here: a read into L2
// (prefetcht2), which never faults.  From DRAM it took 0.77-0.87 of the
// plain loop's time 128 positions ahead, where the non-temporal hint
// (prefetchnta) was at best even with no prefetch and, on sources of 1-16
// MiB, 1.9-2.6x slower; prefetcht1 measured the same as t2.  How far ahead
// a kernel prefetches is its schedule's (tarnwick/internal/schedule.h).
// GCC deletes a loop whose only effect is prefetches (the column kernels'
// look-ahead over a call's jobs vanished from the object code at -O1 and
// above, and random takes ran 2x slower); an empty volatile asm on the
// address keeps such a loop.
inline void prefetch(const void* p) {
  __builtin_prefetch(p, 0, 1);
  asm volatile("" : : "r"(p));
}

// The bytes at an absolute address held as a value (the column kernels'
// runs are located that way).
inline const uint8_t* pointer(int64_t address) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

// One load and one store of width W; memcpy makes any source alignment safe.
template <int W>
inline void copy_element(void* dst, const void* src) {
  std::memcpy(dst, src, W);
}

// ---------------------------------------------------------------------------
// Width dispatch.
// ---------------------------------------------------------------------------

template <int W>
using Width = std::integral_constant<int, W>;

// The one switch from a run-time element size to a width instance.
template <class F>
inline int dispatch_width(int64_t itemsize, F&& f) {
  switch (itemsize) {
    case 1: return f(Width<1>{});
    case 2: return f(Width<2>{});
    case 4: return f(Width<4>{});
    case 8: return f(Width<8>{});
    default: return kUnsupportedSize;
  }
}

// True for the element sizes dispatch_width serves.
inline bool dispatched_width(int64_t itemsize) {
  return dispatch_width(itemsize, [](auto) { return int(kOk); }) == kOk;
}

// What every call of a kernel is given besides its selector, output and
// layout: the element size, the thread cap (<= 0: the OpenMP maximum) and
// the caller's prefetch distance (<= 0: none; kDefaultPrefetchDistance: the
// engine's choice).  64 bits of itemsize: the range copy takes any size.
struct CallOptions {
  int64_t itemsize;
  int thread_cap;
  int64_t prefetch_distance;
};

// ---------------------------------------------------------------------------
// Refusals and bounds.  A bounded instance (the binding's) checks each
// selector value against a bound before reading through it; a refused
// position is reported with its reason and the values that were refused, so
// the caller formats a message without looking at the inputs again.  The
// exported instances take NoBound, which admits everything and compiles to
// nothing.
// ---------------------------------------------------------------------------

// Why a position was refused, and which Refusal fields carry the diagnosis.
enum Reason : int32_t {
  kNoReason = 0,
  kIndexOutOfRange = 1,    // value: the element index; limit: the source's elements
  kOffsetOutOfRange = 2,   // value: the byte offset; limit: the source's bytes
  kRowOutOfRange = 3,      // value: the row; limit: the store's rows
  kBinOutOfRange = 4,      // value: the bin; limit: the record count
  kBinMissesRow = 5,       // value: the row; bin; [first, limit): the rows of record bin
  kBinWithoutBase = 6,     // value: the bin; limit: the entries of record_base
  kBaseOutsideSource = 7,  // value: the row; bin; limit: the source's bytes
  // Damage of a record a call uses (bin: the record), tested in this order.
  kRowsNegative = 8,       // value: n_rows_per_record[bin]
  kStartsDisagree = 9,     // first + value != limit: the record's start, rows, next start
  kRunOutsideSource = 10,  // limit: the source's bytes
  // value: a row; [first, limit): the rows of record bin, which the search
  // found for it.  Only an unsorted record_starts_rows does this.
  kRecordMissesRow = 11,
};

// Refusals of rank 0 concern a selector value itself or a record it uses;
// rank 1 a bin that does not fit a valid row.  Bins derive from rows, so a
// bad row anywhere is reported before a bad bin anywhere, and within a rank
// the lowest position.
struct Refusal {
  int64_t position = INT64_MAX;
  int32_t reason = kNoReason;
  int32_t rank = 0;
  int64_t value = 0;
  int64_t bin = 0;
  int64_t first = 0;
  int64_t limit = 0;
  int64_t job = -1;  // the column kernels' job that refused (-1: none, or the selection)

  bool refused() const { return reason != kNoReason; }
  bool precedes(const Refusal& other) const {
    if (!other.refused()) return refused();
    return refused() && (rank < other.rank || (rank == other.rank && position < other.position));
  }
};

// Marks a position whose element offset a bounded instance refused.
constexpr int64_t kRefused = INT64_MIN;

// The first refusal of a share, or of a whole call.
struct FirstRefusal {
  Refusal first;
  bool stopped = false;  // a share without a diagnosis stopped early

  void keep(const Refusal& r) {
    if (r.precedes(first)) first = r;
  }
  // Keeps r and returns the offset marker of a refused position.  Out of
  // line and cold, so the loops that call it keep their registers and their
  // branch-free selects.
  __attribute__((noinline, cold)) int64_t refuse(const Refusal& r) {
    keep(r);
    return kRefused;
  }
  // True once every position up to i has been checked and nothing at a later
  // position can precede what is kept: the share may stop.
  bool settled_at(int64_t i) const {
    return first.refused() && first.rank == 0 && first.position <= i;
  }
};

// The span of a source whose size a kernel was not given: the exported
// kernels take the caller's word for every address and get no source size.
constexpr int64_t kUnknownSpan = -1;

// count elements of w >= 1 bytes, saturated: the span a bound admits.
inline int64_t span_of(int64_t count, int64_t w) {
  if (count <= 0) return 0;
  return count > INT64_MAX / w ? INT64_MAX : count * w;
}

// The bound of the exported instances: every value is the caller's contract.
// Each bound offers admits(values...) for the loop, refusal(position,
// values...) for the diagnosis of a value it did not admit, and span(w): the
// bytes of the source that admitted values of width w can reach, which picks
// the call's schedule.  Shares take their bound by value: a local copy stays
// in registers, where one read through a reference is reloaded after every
// store to the output.
struct NoBound {
  template <class... Values>
  static constexpr bool admits(const Values&...) {
    return true;
  }
  static constexpr int64_t span(int64_t) { return kUnknownSpan; }
  template <class... Values>
  static Refusal refusal(int64_t, const Values&...) {
    return {};
  }
};

template <class Bound>
constexpr bool kChecks = !std::is_same<Bound, NoBound>::value;

// Values in [0, limit): element indices into a source, rows of a store.
// The element width, which some callers pass, plays no part in admitting;
// the span is limit elements of width w (for rows: the column's bytes, all
// that its rows can reach).
template <Reason R>
struct Below {
  int64_t limit;

  bool admits(int64_t v, int = 0) const {
    return static_cast<uint64_t>(v) < static_cast<uint64_t>(limit);
  }
  Refusal refusal(int64_t i, int64_t v) const { return {i, R, 0, v, 0, 0, limit}; }
  int64_t span(int64_t w) const { return span_of(limit, w); }
};
using IndexBound = Below<kIndexOutOfRange>;
using RowBound = Below<kRowOutOfRange>;

// Byte offsets whose w bytes lie inside a source of source_bytes bytes.
struct OffsetBound {
  int64_t source_bytes;

  // source_bytes - w cannot overflow, and is negative (nothing fits) for a
  // source smaller than one element.
  bool admits(int64_t o, int w) const { return o >= 0 && o <= source_bytes - w; }
  Refusal refusal(int64_t i, int64_t o) const {
    return {i, kOffsetOutOfRange, 0, o, 0, 0, source_bytes};
  }
  int64_t span(int64_t) const { return source_bytes; }
};

// ---------------------------------------------------------------------------
// Runners: the parallel region of a call.  A body takes one thread's share
// and returns its first Refusal, or a bool: true when the share finished,
// false when it stopped without a diagnosis.  The runner keeps the first
// refusal over all threads, so the reported position does not depend on the
// schedule.
// ---------------------------------------------------------------------------

// Runs body() on every thread of one region with a requested team of T, or
// once on the calling thread for a team of one or in a forked child.
template <class Body>
inline void in_region(int64_t T, Body&& body) {
  // A team of one enters no region either: starting one cost a one-row
  // take of the reader's seven columns about 1 us of its 10 (libgomp's team
  // set-up and futex calls, measured with perf), and outside any region
  // team_size() is 1 and team_rank() 0, so the one share is the caller's.
  // Inside another region those name the outer team: a region is needed.
  if (forked_child() || (T <= 1 && !in_parallel())) {
    body();
    return;
  }
#pragma omp parallel num_threads(int(T))
  body();
}

// Runs only for a share that refused.  The critical section is unnamed: a
// named one would add its lock to the shared object's exported symbols.  A
// team of one takes no lock: in a forked child the lock may be held by a
// thread of the parent that fork did not copy.
inline void merge_share(FirstRefusal& call, const Refusal& share) {
  if (!share.refused()) return;
  if (team_size() == 1) {
    call.keep(share);
    return;
  }
#pragma omp critical
  call.keep(share);
}

inline void merge_share(FirstRefusal& call, bool finished) {
  if (finished) return;
  if (team_size() == 1) {
    call.stopped = true;
    return;
  }
#pragma omp critical
  call.stopped = true;
}

// The one way a refusal leaves a call: kOutOfRange, with *refusal filled
// when a share said why, or kOk.
inline int outcome(const FirstRefusal& call, Refusal* refusal) {
  if (call.first.refused()) {
    if (refusal) *refusal = call.first;
    return kOutOfRange;
  }
  return call.stopped ? kOutOfRange : kOk;
}

inline int outcome(const Refusal& first, Refusal* refusal) {
  if (!first.refused()) return kOk;
  if (refusal) *refusal = first;
  return kOutOfRange;
}

// Runs body(share) on every thread of one region, each thread over its
// static share of [0, n).  The team size is a request: the split uses the
// size actually granted.
template <class Body>
inline int run_static(int64_t n, int thread_cap, Body&& body, Refusal* refusal = nullptr) {
  const int64_t T = resolve_thread_count(n, thread_cap);
  FirstRefusal call;
  in_region(T, [&] { merge_share(call, body(static_share(n, team_size(), team_rank()))); });
  return outcome(call, refusal);
}

// The chunked split of the record walks: a region only when more than one
// thread is resolved, otherwise the caller's thread walks [0, n) inline.
template <class Body>
inline int run_chunked(int64_t n, int thread_cap, Body&& body, Refusal* refusal = nullptr) {
  const int64_t T = resolve_thread_count(n, thread_cap);
  FirstRefusal call;
  if (T <= 1) {
    if (n <= 0) return kOk;
    merge_share(call, body(Range{0, n}));
  } else {
    in_region(T, [&] { merge_share(call, body(chunk_share(n, team_size(), team_rank()))); });
  }
  return outcome(call, refusal);
}

// The most threads a phased region uses.
constexpr int kMaxTeam = 256;

// The team a phased region of n elements requests: the phases use at most
// this many threads, so tables per thread can be sized by it.
inline int64_t phased_team(int64_t n, int thread_cap) {
  return std::min<int64_t>(resolve_thread_count(n, thread_cap), kMaxTeam);
}

// One region in two phases: first(rank, team size), then once between(team
// size) on one thread, then second(rank, team size).  The prefix sums of
// the column kernels' offsets jobs need the totals of every share before any
// share can finish.  The team size is a request: the phases use the size
// granted.
template <class First, class Between, class Second>
inline void run_phased(int64_t n, int thread_cap, First&& first, Between&& between,
                       Second&& second) {
  const int64_t T = phased_team(n, thread_cap);
  // A forked child has none of its parent's worker threads: in_region runs
  // it inline, and so do the phases here.
  if (T <= 1 || forked_child()) {
    first(0, 1);
    between(1);
    second(0, 1);
    return;
  }
  in_region(T, [&] {
    const int P = team_size(), t = team_rank();
    first(t, P);
#pragma omp barrier
#pragma omp single
    between(P);
    second(t, P);
  });
}

// ---------------------------------------------------------------------------
// Walks of a share.
// ---------------------------------------------------------------------------

// Walks a static share, calling ahead(i + d) before work(i) wherever the
// look-ahead position exists below n.  The prefetch test is hoisted: the
// share splits into a prefetching stretch and a plain one.  work returns
// false to stop the share.
template <class Ahead, class Work>
inline bool walk_share(Range s, int64_t n, int64_t d, Ahead&& ahead, Work&& work) {
  const int64_t split = std::max(s.begin, std::min(s.end, prefetch_end(n, d)));
  int64_t i = s.begin;
  for (; i < split; ++i) {
    ahead(i + d);
    if (!work(i)) return false;
  }
  for (; i < s.end; ++i)
    if (!work(i)) return false;
  return true;
}

// The look-ahead pipeline of the gathers whose element address costs more
// than a load (a record search, a division, a record-table lookup): each
// position's address is resolved once, in blocks, ahead of its copy.  A
// position that is some share position's look-ahead (i + d for i in the
// share, below n) is prefetched as soon as it is resolved: the prefetched
// addresses are exactly those of the per-position rule, issued early enough
// to cover a DRAM miss even though every block pays for its searches.
// Blocks let those searches run interleaved instead of one dependent chain
// at a time.
constexpr int64_t kBlock = 8;  // measured faster than 16, whose search state spills
// Slots of resolved positions, a power of two and a multiple of kBlock.
// Distances past the ring resolve one position at a time: with 256 slots,
// prefetch_distance=512 took 2.5x the time of 128 on the build machine's
// 68-batch Arrow file (188 vs 70 ms, 10^7 rows, 4 KiB pages, 2 threads);
// with 1024 (8 KiB of stack per share) it takes 77 ms, and every distance
// of the benchmark's explicit settings fits.
constexpr int64_t kRing = 1024;
constexpr int64_t kRingDistance = kRing - 3 * kBlock;  // the largest d the ring holds

// resolve(q0, count, slot): resolves positions [q0, q0 + count) into slots
//   [slot, slot + count); count <= kBlock and the slots never wrap.
// ahead(slot, count): prefetches the resolved addresses in slots [slot,
//   slot + count), all look-ahead positions; the slots never wrap.
// work(i0, count, slot): copies positions [i0, i0 + count) from slots
//   [slot, slot + count) (false: stop).  Blocks are kBlock positions from
//   the share's start, the share's last block shorter; beyond the ring
//   each position is a block of its own, in slot 1.
// Every position of a block is resolved before its work runs, and nothing
// is resolved between one block's work and the next one's resolve.  The
// work and the look-ahead take whole blocks: the per-position calls and
// end-of-block tests they replace cost 1.7 ns of a row's 9.3 (the reader's
// sorted take of 10^6 of 10^7 rows of one 8-byte column, one thread).  Distances beyond the
// ring resolve each look-ahead and each position on its own, in slots 0
// and 1.
template <class Resolve, class Ahead, class Work>
inline bool walk_share_resolved(Range s, int64_t n, int64_t d, Resolve&& resolve, Ahead&& ahead,
                                Work&& work) {
  if (d > kRingDistance) {
    for (int64_t i = s.begin; i < s.end; ++i) {
      if (d < n - i) {
        resolve(i + d, 1, 0);
        ahead(0, 1);
      }
      resolve(i, 1, 1);
      if (!work(i, 1, 1)) return false;
    }
    return true;
  }
  auto slot = [&](int64_t i) { return (i - s.begin) & (kRing - 1); };
  const int64_t look = d > 0 ? d : 0;
  // Positions [first_ahead, last_ahead) are the share's look-ahead positions.
  const int64_t first_ahead = look > 0 ? s.begin + look : n;
  const int64_t last_ahead = std::min(n, s.end + look);
  int64_t frontier = s.begin;
  for (int64_t p = s.begin; p < s.end; p += kBlock) {
    // Keep one whole block resolved beyond the furthest look-ahead in use.
    const int64_t reach = p + 2 * kBlock + look - s.begin;
    const int64_t want = std::min(n, s.begin + (reach + kBlock - 1) / kBlock * kBlock);
    for (; frontier < want; frontier += kBlock) {
      const int64_t count = std::min(kBlock, want - frontier);
      resolve(frontier, count, slot(frontier));
      const int64_t lo = std::max(frontier, first_ahead);
      const int64_t hi = std::min(frontier + count, last_ahead);
      if (lo < hi) ahead(slot(lo), hi - lo);
    }
    const int64_t count = std::min(kBlock, s.end - p);
    if (!work(p, count, slot(p))) return false;
  }
  return true;
}

}  // namespace tarnwick::detail
