// tarnwick/internal/columns_jobs.h: the jobs of a call, each position's
// elements of every job copied together, and the region that walks a
// selection with them.
//
// A position is resolved once (to its batch and row) and serves every job:
// a take of many columns pays for one search per row, and the misses of
// all its columns overlap.  Each job checks the row against its own runs
// and its offsets against their extent before it reads through them.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "tarnwick/internal/columns_select.h"

namespace tarnwick::columns::detail {

using tarnwick::detail::kBlock;
using tarnwick::detail::resolve_prefetch;

// A job as one thread walks it: the job's fields next to each other, and
// what the thread accumulates for it.
struct Lane {
  // kFixed: a width the engine's dispatch_width serves; kFixedAny: any other.
  enum Code : int32_t { kFixed, kFixedAny, kBits, kOffsets4, kOffsets8, kRows };
  int32_t code = kRows;
  int32_t width = 0;
  const int64_t* address = nullptr;
  const int64_t* length = nullptr;
  const int64_t* extent = nullptr;
  uint8_t* out = nullptr;
  int64_t* starts = nullptr;
  uint64_t scale = 0;  // bytes (bits for kBits) per row, for the look-ahead
  int32_t shift = 0;
  uint64_t word = 0;  // kBits: the output word being filled
  int64_t sum = 0;    // kBits: one bits so far; kOffsets: the share's total length
  // Every run holds at least its batch's rows, and the selection resolves
  // each row inside its batch (run_jobs decides both once per call): a
  // resolved row then lies inside the run, and the walks skip its test.
  bool whole = false;

  // The code of a job, or -1 for a kind or width no lane serves.
  static int32_t code_of(const Job& j) {
    switch (j.kind) {
      case kFixedJob:
        if (tarnwick::detail::dispatched_width(j.width)) return kFixed;
        return j.width >= 1 ? kFixedAny : -1;
      case kBitsJob: return kBits;
      case kOffsetsJob: return j.width == 4 ? kOffsets4 : j.width == 8 ? kOffsets8 : -1;
      case kRowsJob: return kRows;
      default: return -1;
    }
  }

  Lane() = default;
  Lane(const Job& j, int32_t c)
      : code(c),
        width(j.width),
        address(j.runs.address),
        length(j.runs.length),
        extent(j.extent),
        out(static_cast<uint8_t*>(j.out)),
        starts(j.starts),
        scale(c == kBits ? 1 : static_cast<uint64_t>(j.width)),
        shift(c == kBits ? 3 : 0) {}

  // The address a look-ahead prefetches for (b, x): no check, no undefined
  // arithmetic (a row outside the run wraps harmlessly).  A bit run's
  // address counts bits: scale 1, shift 3; every other run scales by width.
  __attribute__((always_inline)) const void* ahead(int64_t b, int64_t x) const {
    const uint64_t base = static_cast<uint64_t>(address[b]), ux = static_cast<uint64_t>(x);
    return pointer(static_cast<int64_t>((base + ux * scale) >> shift));
  }

  template <class O>
  bool offsets(int64_t i, int64_t b, int64_t x, int64_t job, FirstRefusal& refusals) {
    // length[b] counts rows; the offsets run holds length[b] + 1 entries.
    O v[2];
    std::memcpy(v, pointer(address[b]) + x * int64_t(sizeof(O)), sizeof v);
    const int64_t lo = v[0], hi = v[1];
    if (hi < lo) {
      refusals.keep(refusal_at(i, kOffsetsDecrease, x, b, job, 0));
      return false;
    }
    if (lo < 0 || hi > extent[b]) {
      refusals.keep(refusal_at(i, kOffsetsOutside, x, b, job, extent[b]));
      return false;
    }
    reinterpret_cast<O*>(out)[i + 1] = static_cast<O>(hi - lo);
    starts[i] = lo;
    sum += hi - lo;
    return true;
  }

  // Positions [i0, i0 + count) at rows x[l] of batches b[l] (all valid
  // batches), each row checked against the lane's run before it is read.
  // `each` fills one position (false: refused); returns false at the
  // lane's first refusal.
  template <class Each>
  __attribute__((always_inline)) bool rows_of(int64_t i0, int64_t count, const int32_t* b,
                                              const int64_t* x, int64_t job, FirstRefusal& refusals,
                                              Each&& each) {
    for (int64_t l = 0; l < count; ++l) {
      if (static_cast<uint64_t>(x[l]) >= static_cast<uint64_t>(length[b[l]])) {
        refusals.keep(refusal_at(i0 + l, kBadRow, x[l], b[l], job, length[b[l]]));
        return false;
      }
      if (!each(i0 + l, b[l], x[l])) return false;
    }
    return true;
  }

  // A fixed-width block: W bytes per element, or (W = 0) the lane's width.
  template <int W>
  bool fixed(int64_t i0, int64_t count, const int32_t* b, const int64_t* x, int64_t job,
             FirstRefusal& refusals) {
    const int64_t w = W > 0 ? W : width;
    uint8_t* const o = out;
    const int64_t* const a = address;
    if constexpr (W == 0) {
      // Rows of whole words (a flat float32[16] list: 64 bytes) copied word
      // by word in line: a call of memcpy per row cost more than the copy.
      if (w % 8 == 0)
        return rows_of(i0, count, b, x, job, refusals, [&](int64_t i, int64_t bi, int64_t xi) {
          const uint8_t* src = pointer(a[bi]) + xi * w;
          for (int64_t k = 0; k < w; k += 8)
            tarnwick::detail::copy_element<8>(o + i * w + k, src + k);
          return true;
        });
    }
    return rows_of(i0, count, b, x, job, refusals, [&](int64_t i, int64_t bi, int64_t xi) {
      const uint8_t* src = pointer(a[bi]) + xi * w;
      if constexpr (W > 0)
        tarnwick::detail::copy_element<W>(o + i * W, src);
      else
        std::memcpy(o + i * w, src, static_cast<size_t>(w));
      return true;
    });
  }

  // A kFixed block inside batch b: one run, its length tested once for the
  // whole block without branches, then the copies alone.  False, with
  // nothing written, when a row lies outside the run: the checked path
  // reports it.  count: an int64_t, or a constant kBlock (unrolled).
  template <class Count>
  __attribute__((always_inline)) bool fixed_one(int64_t i0, Count count, int64_t b,
                                                const int64_t* x) const {
    const uint64_t rows = static_cast<uint64_t>(length[b]);
    uint64_t outside = 0;
    for (int64_t l = 0; l < count; ++l) outside |= uint64_t(static_cast<uint64_t>(x[l]) >= rows);
    if (outside) return false;
    const uint8_t* const src = pointer(address[b]);
    uint8_t* const o = out;
    return tarnwick::detail::dispatch_width(width, [&](auto w) {
             constexpr int W = w.value;
             for (int64_t l = 0; l < count; ++l)
               tarnwick::detail::copy_element<W>(o + (i0 + l) * W, src + x[l] * W);
             return 1;
           }) == 1;
  }

  // The same for a block of any batches (all valid): each row tested
  // against its own run, again once for the block and without branches.
  template <class Count>
  __attribute__((always_inline)) bool fixed_many(int64_t i0, Count count, const int32_t* b,
                                                 const int64_t* x) const {
    uint64_t outside = 0;
    for (int64_t l = 0; l < count; ++l)
      outside |= uint64_t(static_cast<uint64_t>(x[l]) >= static_cast<uint64_t>(length[b[l]]));
    if (outside) return false;
    uint8_t* const o = out;
    const int64_t* const a = address;
    return tarnwick::detail::dispatch_width(width, [&](auto w) {
             constexpr int W = w.value;
             for (int64_t l = 0; l < count; ++l)
               tarnwick::detail::copy_element<W>(o + (i0 + l) * W, pointer(a[b[l]]) + x[l] * W);
             return 1;
           }) == 1;
  }

  // One bit per position into the output word; `last` is the share's last
  // position, where a word ends however full.
  bool bits(int64_t i0, int64_t count, const int32_t* b, const int64_t* x, int64_t last,
            int64_t job, FirstRefusal& refusals) {
    return rows_of(i0, count, b, x, job, refusals, [&](int64_t i, int64_t bi, int64_t xi) {
      uint64_t bit = 1;
      if (address[bi] >= 0) {
        const uint64_t at = static_cast<uint64_t>(address[bi]) + static_cast<uint64_t>(xi);
        bit = (*pointer(static_cast<int64_t>(at >> 3)) >> (at & 7)) & 1;
      }
      word |= bit << (i & 63);
      if ((i & 63) == 63 || i == last) {
        std::memcpy(out + (i >> 6) * 8, &word, 8);
        sum += __builtin_popcountll(word);
        word = 0;
      }
      return true;
    });
  }

  // Positions [i0, i0 + count) of the lane: one dispatch on the lane's
  // kind per block, each kind's loop compiled for its width.
  bool block(int64_t i0, int64_t count, const int32_t* b, const int64_t* x, int64_t last,
             int64_t job, FirstRefusal& refusals) {
    switch (code) {
      case kFixed:
        return tarnwick::detail::dispatch_width(width, [&](auto w) {
                 return int(fixed<w.value>(i0, count, b, x, job, refusals));
               }) == 1;
      case kFixedAny: return fixed<0>(i0, count, b, x, job, refusals);
      case kBits: return bits(i0, count, b, x, last, job, refusals);
      case kOffsets4:
        return rows_of(i0, count, b, x, job, refusals, [&](int64_t i, int64_t bi, int64_t xi) {
          return offsets<int32_t>(i, bi, xi, job, refusals);
        });
      case kOffsets8:
        return rows_of(i0, count, b, x, job, refusals, [&](int64_t i, int64_t bi, int64_t xi) {
          return offsets<int64_t>(i, bi, xi, job, refusals);
        });
      case kRows:
        return rows_of(i0, count, b, x, job, refusals, [&](int64_t i, int64_t, int64_t xi) {
          reinterpret_cast<int64_t*>(out)[i] = xi;
          return true;
        });
    }
    return true;
  }

  // Phase two of an offsets job over a share: lengths into offsets from
  // the share's base.  Refuses the first position whose end offset leaves
  // the offset type.
  template <class O>
  bool prefix_sums(Range s, int64_t base, int64_t job, FirstRefusal& refusals) {
    constexpr int64_t kMax = std::numeric_limits<O>::max();
    O* o = reinterpret_cast<O*>(out);
    int64_t running = base;
    for (int64_t i = s.begin; i < s.end; ++i) {
      running += static_cast<int64_t>(o[i + 1]);
      if (running > kMax) {
        refusals.keep(refusal_at(i, kOffsetOverflow, 0, 0, job, kMax));
        return false;
      }
      o[i + 1] = static_cast<O>(running);
    }
    return true;
  }
};

// Whether m positions resolved to batches b keep to one batch.
inline bool one_batch(const int32_t* b, int64_t m) {
  int32_t differ = 0;
  for (int64_t l = 0; l < m; ++l) differ |= b[l] ^ b[0];
  return differ == 0;
}

// Positions [i0, i0 + m) resolved to b[l], x[l]: every lane's element
// copied, each row checked against the lane's run first.  False when the
// block holds a refusal (kept in refusals).
template <class Sel, class Count>
__attribute__((always_inline)) inline bool copy_block(const Sel& sel, int64_t i0, Count m,
                                                      const int32_t* b, const int64_t* x,
                                                      Lane* lanes, int n_lanes, int32_t* bins,
                                                      int64_t last, FirstRefusal& refusals) {
  // One batch for the whole block, and so no refused position: the
  // fixed-width lanes copy it in line (a sorted take's common case).
  if (one_batch(b, m) && b[0] >= 0) {
    for (int64_t l = 0; l < m; ++l) bins[i0 + l] = b[0];
    bool ok = true;
    for (int k = 0; k < n_lanes; ++k)
      if (lanes[k].code != Lane::kFixed || !lanes[k].fixed_one(i0, m, b[0], x))
        ok &= lanes[k].block(i0, m, b, x, last, k, refusals);
    return ok;
  }
  int64_t valid = m;
  bool ok = true;
  for (int64_t l = 0; l < m; ++l)
    if (b[l] < 0) {
      refusals.keep(sel.refusal(i0 + l));
      valid = l;
      ok = false;
      break;
    }
  for (int64_t l = 0; l < valid; ++l) bins[i0 + l] = b[l];
  for (int k = 0; k < n_lanes; ++k) {
    if (valid == m && lanes[k].code == Lane::kFixed && lanes[k].fixed_many(i0, m, b, x))
      continue;
    ok &= lanes[k].block(i0, valid, b, x, last, k, refusals);
  }
  return ok;
}

// One thread's walk of its share: each position resolved by the selection
// (in blocks, ahead of its copies, through the engine's look-ahead
// pipeline), its batch stored in bins, and every lane's element copied.
// The look-ahead prefetches every lane's element of a later position.
// Returns false when the share stopped at a refusal.
template <class Sel>
__attribute__((always_inline)) inline bool walk_lanes_with(Sel& sel, Range s, int64_t n,
                                                           int64_t lookahead, Lane* lanes,
                                                           int n_lanes, int32_t* bins,
                                                           FirstRefusal& refusals) {
  int32_t rb[tarnwick::detail::kRing];
  int64_t rx[tarnwick::detail::kRing];
  // A walking cursor resolves in order: the ring must hold the look-ahead.
  if (Sel::kInOrder) lookahead = std::min(lookahead, tarnwick::detail::kRingDistance);
  const int64_t last = s.end - 1;
  return tarnwick::detail::walk_share_resolved(
      s, n, lookahead,
      [&](int64_t q0, int64_t count, int64_t slot) {
        // Whole blocks with a constant count: their loops unroll.
        if (count == kBlock)
          sel.resolve(q0, std::integral_constant<int64_t, kBlock>{}, rb + slot, rx + slot);
        else
          sel.resolve(q0, count, rb + slot, rx + slot);
      },
      [&](int64_t slot, int64_t count) {
        // The rows the block spans when it keeps to one batch: a lane whose
        // elements of them lie within kStreamBytes is left to the hardware's
        // stream prefetcher.  Every row of a 10^7-row file in sorted order
        // (three fixed-width columns, 2 threads, 2 MiB pages) took 45-49 ms
        // with a prefetch per position and lane, 28-35 ms with none (a
        // memcpy of the spans: 32); 10^6 sorted rows of 10^7, a row every
        // ~10 (8 rows of int64 span ~640 bytes), keep theirs: 7.9 ms
        // against 8.4-8.9 without.
        constexpr uint64_t kStreamBytes = 256;
        int32_t differ = 0;
        int64_t lo = rx[slot], hi = rx[slot];
        for (int64_t j = slot; j < slot + count; ++j) {
          differ |= rb[j] ^ rb[slot];
          lo = std::min(lo, rx[j]);
          hi = std::max(hi, rx[j]);
        }
        const uint64_t span =
            differ == 0 && rb[slot] >= 0 ? static_cast<uint64_t>(hi - lo) : ~uint64_t(0);
        // Lane by lane over the block's look-ahead positions, so that each
        // lane's kind is tested once per block.  A refused position (batch
        // -1) has no run to look in: a table may have no batch at all.
        for (int k = 0; k < n_lanes; ++k) {
          const Lane& lane = lanes[k];
          if (lane.code == Lane::kRows) continue;
          if (span <= kStreamBytes && ((span * lane.scale) >> lane.shift) < kStreamBytes) continue;
          // A wide element's last line too: rows of 64 bytes at an offset
          // of 8 span two lines.
          const int64_t tail = lane.code == Lane::kFixedAny && lane.width > 16 ? lane.width - 1 : 0;
          for (int64_t j = slot; j < slot + count; ++j) {
            if (rb[j] < 0) continue;
            const auto* p = static_cast<const uint8_t*>(lane.ahead(rb[j], rx[j]));
            prefetch(p);
            if (tail) prefetch(p + tail);
          }
        }
      },
      [&](int64_t i0, int64_t count, int64_t slot0) {
        const int32_t* const b = rb + slot0;
        const int64_t* const x = rx + slot0;
        if (count == kBlock)
          return copy_block(sel, i0, std::integral_constant<int64_t, kBlock>{}, b, x, lanes,
                            n_lanes, bins, last, refusals);
        return copy_block(sel, i0, count, b, x, lanes, n_lanes, bins, last, refusals);
      });
}

// Whether m rows resolved to batches b and rows x keep to one batch and lie
// at most two apart on average (every row of a file in sorted order): the
// walk's look-ahead then has nothing to do that the stream prefetcher does
// not (see walk_lanes_with), and its pipeline itself costs.  Every row of a
// 10^7-row file in sorted order, 2 threads, 2 MiB pages: three fixed-width
// columns 31-33 ms with the look-ahead and 26-27 ms without; a string
// column 69 ms and 53 (prefetch_distance=0: 48-49); every column of seven
// 176 ms and 148 (127-131).
inline bool dense_rows(const int32_t* b, const int64_t* x, int64_t m) {
  int64_t lo = x[0], hi = x[0];
  for (int64_t l = 0; l < m; ++l) {
    lo = std::min(lo, x[l]);
    hi = std::max(hi, x[l]);
  }
  return one_batch(b, m) && b[0] >= 0 && hi - lo < 2 * m;
}

// The look-ahead of a share that walk_lanes_with walks from its start:
// none when its first kDenseProbe rows are dense_rows.  They are resolved
// for the test and again by the walk (a selection's state is only a hint);
// a walking cursor, which resolves in order once, and a short share keep
// the look-ahead they are given.
constexpr int64_t kDenseProbe = 256;
template <class Sel>
int64_t share_lookahead(Sel& sel, Range s, int64_t lookahead) {
  if constexpr (Sel::kInOrder) {
    return lookahead;
  } else {
    if (lookahead <= 0 || s.end - s.begin < kDenseProbe) return lookahead;
    int32_t b[kDenseProbe];
    int64_t x[kDenseProbe];
    for (int64_t q = 0; q < kDenseProbe; q += kBlock)
      sel.resolve(s.begin + q, std::integral_constant<int64_t, kBlock>{}, b + q, x + q);
    return dense_rows(b, x, kDenseProbe) ? 0 : lookahead;
  }
}

// The chunked walks' positions a chunk: of 64-512 (measured with a
// prefetch in the address loop, since dropped), 64 took 1.4x as long on a
// 10^5-row take; 128-512 were within the noise of each other.
constexpr int64_t kChunkRows = 256;
// The lanes a walk copies to its stack (walk_lanes), and so the most a
// chunked walk serves.
constexpr int kLocalLanes = 8;

// Whether walk_fixed_lanes serves a lane: kFixed, or kFixedAny rows of
// whole words (a flat float32[16] list: 64 bytes a row).
inline bool chunked_lane(const Lane& l) {
  return l.code == Lane::kFixed || (l.code == Lane::kFixedAny && l.width % 8 == 0);
}

// A chunk of a kFixedAny lane of whole words, its rows checked before:
// every row's address first, its lines prefetched there, then the rows
// copied word by word in line.  Rows of 64 bytes, float32[16], 10^6 of
// them in 4 KiB pages, 2 threads, side by side (pyarrow's take after
// combine_chunks 1.54-1.77 ms and 69-73 us): 10^5 random rows took
// 1.02-1.19 ms here, 1.47-1.61 without the prefetch and 1.14-1.15 through
// walk_lanes_with (a call of memcpy per row); 4,096 rows 106-109 us here,
// 100-107 without and 128-130 there.  In 2 MiB pages the prefetch was
// within the noise (4,096 rows: 91-93 us against 91-98).
inline void fixed_words_chunk(const Lane& lane, int64_t p, int64_t m, const int32_t* cb,
                              const int64_t* cx, const uint8_t** from) {
  const int64_t w = lane.width;
  for (int64_t l = 0; l < m; ++l) {
    from[l] = pointer(lane.address[cb[l]]) + cx[l] * w;
    for (int64_t k = 0; k < w; k += 64) prefetch(from[l] + k);
    prefetch(from[l] + (w - 1));
  }
  uint8_t* const o = lane.out + p * w;
  for (int64_t l = 0; l < m; ++l)
    for (int64_t k = 0; k < w; k += 8)
      tarnwick::detail::copy_element<8>(o + l * w + k, from[l] + k);
}

// Positions [p, p + m) of a chunked walk resolved into b and x, each row
// tested against every lane's run that is not whole (one unsigned test per
// row and lane, folded without branches).  True when the chunk holds a
// refused position or a row outside a run.
template <class Sel>
__attribute__((always_inline)) inline bool resolve_chunk(Sel& sel, int64_t p, int64_t m,
                                                         const Lane* lanes, int n_lanes,
                                                         int32_t* b, int64_t* x) {
  for (int64_t q = 0; q < m; q += kBlock) {
    if (m - q >= kBlock)
      sel.resolve(p + q, std::integral_constant<int64_t, kBlock>{}, b + q, x + q);
    else
      sel.resolve(p + q, m - q, b + q, x + q);
  }
  uint64_t bad = 0;
  for (int64_t l = 0; l < m; ++l) bad |= static_cast<uint32_t>(b[l]) >> 31;
  if (!bad)
    for (int k = 0; k < n_lanes; ++k) {
      if (lanes[k].whole) continue;
      const int64_t* const length = lanes[k].length;
      for (int64_t l = 0; l < m; ++l)
        bad |= uint64_t(static_cast<uint64_t>(x[l]) >= static_cast<uint64_t>(length[b[l]]));
    }
  return bad != 0;
}

// The walk of a share whose lanes are all chunked_lane, by chunks of kChunk
// positions: a chunk's positions resolved first, then each lane's elements
// copied by one loop of its width.  Measured against walk_lanes_with (2 MiB
// pages, 2 threads on 2 cores, load 3-8): 10^6 random rows of 10^7, int64,
// float64 and int32, 20.1-20.4 ms there and 15.3-15.7 ms here (pyarrow's
// take after combine_chunks: 20.0); 10^5 of 10^6, 1.27 and 0.79-0.80 ms
// (pyarrow: 0.77-0.90); from the caches (10^6 of 10^5 rows, one thread),
// 15.3-16.0 ns a row there and 10.5-10.6 here.  The walk above spends a
// row's copies in one dispatch per lane and block of 8; here each lane's
// loop runs a whole chunk.
// A chunk that holds a refused position or a row outside a lane's run goes
// through copy_block, block by block, and so is refused as by the walk
// above: the same checks, the same first refusal.
template <class Sel>
__attribute__((always_inline)) inline bool walk_fixed_lanes(Sel& sel, Range s, int64_t n,
                                                            int64_t lookahead,
                                                            Lane* lanes, int n_lanes,
                                                            int32_t* bins, FirstRefusal& refusals) {
  static_assert(!Sel::kInOrder, "the chunked walks resolve a share's first chunk twice");
  constexpr int64_t kChunk = kChunkRows;
  int32_t cb[kChunk];
  int64_t cx[kChunk];
  const uint8_t* from[kChunk];
  const int64_t last = s.end - 1;
  for (int64_t p = s.begin; p < s.end; p += kChunk) {
    const int64_t m = std::min(kChunk, s.end - p);
    const bool bad = resolve_chunk(sel, p, m, lanes, n_lanes, cb, cx);
    if (bad) {
      for (int64_t q = 0; q < m; q += kBlock)
        if (!copy_block(sel, p + q, std::min(kBlock, m - q), cb + q, cx + q, lanes, n_lanes, bins,
                        last, refusals))
          return false;
      continue;
    }
    const bool same = one_batch(cb, m);
    // A share whose first chunk keeps to one batch, as a sorted take's do,
    // is walked by walk_lanes_with, whose look-ahead pipeline and in-line
    // blocks served 10^6 sorted rows of 10^7 in 6.5 ms against 7.8-9.9
    // here.  Its resolves start over: a selection's state is only a hint.
    // A dense first chunk (dense_rows) is walked there without look-ahead.
    if (same && p == s.begin && m == kChunk)
      return walk_lanes_with(sel, s, n, dense_rows(cb, cx, m) ? 0 : lookahead, lanes, n_lanes,
                             bins, refusals);
    std::copy(cb, cb + m, bins + p);
    for (int k = 0; k < n_lanes; ++k) {
      const Lane& lane = lanes[k];
      if (lane.code == Lane::kFixedAny) {
        fixed_words_chunk(lane, p, m, cb, cx, from);
        continue;
      }
      tarnwick::detail::dispatch_width(lane.width, [&](auto w) {
        constexpr int W = w.value;
        uint8_t* const o = lane.out + p * W;
        if (same) {
          const uint8_t* const src = pointer(lane.address[cb[0]]);
          for (int64_t l = 0; l < m; ++l)
            tarnwick::detail::copy_element<W>(o + l * W, src + cx[l] * W);
          return 1;
        }
        // The addresses first, in cache, so that the loop of misses holds
        // one load and one store a row: with the address worked out in
        // that loop (three loads a row) the random take above took 17.1-
        // 18.2 ms, and with a prefetch there or in the address loop no less.
        for (int64_t l = 0; l < m; ++l) from[l] = pointer(lane.address[cb[l]]) + cx[l] * W;
        for (int64_t l = 0; l < m; ++l) tarnwick::detail::copy_element<W>(o + l * W, from[l]);
        return 1;
      });
    }
  }
  return true;
}

// walk_fixed_lanes for lanes that are all kFixed, a chunk ahead: the next
// chunk is resolved, tested and turned into addresses before the current
// one is copied, so that each copy prefetches the element `lookahead`
// positions on, across the chunk's end.  There, each chunk's misses were
// left to its copy loop alone and the resolves and tests of the next chunk
// ran with nothing in flight: 10^6 random rows of 10^7 took, side by side
// (4 KiB pages, load 1-4), 15.3-15.5 ms for one int64 column on one
// thread, 41.1-42.7 ms for int64, float64 and int32 on one thread and
// 20.3-22.7 on two; here 13.4-14.2, 35.0-36.3 and 17.6-18.3 (the engine's
// look-ahead: 64 and 21 positions; 16-64 within the noise of each other, 0
// and 128 as slow as before).  Rows of whole words measured slower so
// (10^5 rows of float32[16], one thread: 1.20-1.46 ms against 0.98-1.10
// there) and keep walk_fixed_lanes.
template <class Sel>
__attribute__((always_inline)) inline bool walk_ahead_lanes(Sel& sel, Range s, int64_t n,
                                                            int64_t lookahead,
                                                            Lane* lanes, int n_lanes,
                                                            int32_t* bins, FirstRefusal& refusals) {
  static_assert(!Sel::kInOrder, "the chunked walks resolve a share's first chunk twice");
  constexpr int64_t kChunk = kChunkRows;
  struct Chunk {
    int32_t b[kChunk];
    int64_t x[kChunk];
    const uint8_t* from[kLocalLanes][kChunk];
    int64_t m = 0;
    bool bad = false;
  };
  Chunk chunks[2];
  const int64_t last = s.end - 1;
  const int64_t far = std::min(std::max<int64_t>(lookahead, 0), kChunk);
  auto ready = [&](int64_t p, Chunk& c) {
    c.m = std::min(kChunk, s.end - p);
    c.bad = resolve_chunk(sel, p, c.m, lanes, n_lanes, c.b, c.x);
    if (c.bad) return;
    // The addresses first, in cache, so that the loop of misses holds one
    // load and one store a row (see walk_fixed_lanes).
    for (int k = 0; k < n_lanes; ++k) {
      const int64_t w = lanes[k].width;
      const int64_t* const a = lanes[k].address;
      const uint8_t** const f = c.from[k];
      for (int64_t l = 0; l < c.m; ++l) f[l] = pointer(a[c.b[l]]) + c.x[l] * w;
    }
  };
  ready(s.begin, chunks[0]);
  // A share whose first chunk keeps to one batch: see walk_fixed_lanes.
  if (const Chunk& c = chunks[0]; !c.bad && c.m == kChunk && one_batch(c.b, kChunk))
    return walk_lanes_with(sel, s, n, dense_rows(c.b, c.x, kChunk) ? 0 : lookahead, lanes,
                           n_lanes, bins, refusals);
  for (int64_t p = s.begin, h = 0; p < s.end; p += kChunk, h ^= 1) {
    Chunk& c = chunks[h];
    Chunk& next = chunks[h ^ 1];
    const bool more = p + kChunk < s.end;
    if (more) ready(p + kChunk, next);
    const int64_t m = c.m;
    if (c.bad) {
      for (int64_t q = 0; q < m; q += kBlock)
        if (!copy_block(sel, p + q, std::min(kBlock, m - q), c.b + q, c.x + q, lanes, n_lanes,
                        bins, last, refusals))
          return false;
      continue;
    }
    std::copy(c.b, c.b + m, bins + p);
    // Positions whose element `far` on has its address: up to the next
    // chunk's end, unless that chunk holds a refusal (it has none).
    const int64_t known = m + (more && !next.bad ? next.m : 0);
    const int64_t ahead = far > 0 ? std::max<int64_t>(0, std::min(m, known - far)) : 0;
    for (int k = 0; k < n_lanes; ++k) {
      const uint8_t* const* const f = c.from[k];
      const uint8_t* const* const g = next.from[k];
      tarnwick::detail::dispatch_width(lanes[k].width, [&](auto w) {
        constexpr int W = w.value;
        uint8_t* const o = lanes[k].out + p * W;
        int64_t l = 0;
        for (; l < ahead; ++l) {
          prefetch(l + far < m ? f[l + far] : g[l + far - m]);
          tarnwick::detail::copy_element<W>(o + l * W, f[l]);
        }
        for (; l < m; ++l) tarnwick::detail::copy_element<W>(o + l * W, f[l]);
        return 1;
      });
    }
  }
  return true;
}

// The walk with the lanes copied to this thread's stack: the outputs' byte
// stores cannot alias them there, so the compiler need not reload their
// fields after every copy.
template <class Sel>
bool walk_lanes(Sel& sel, Range s, int64_t n, int64_t lookahead, Lane* lanes, int n_lanes,
                int32_t* bins, FirstRefusal& refusals) {
  if (n_lanes > kLocalLanes)
    return walk_lanes_with(sel, s, n, share_lookahead(sel, s, lookahead), lanes, n_lanes, bins,
                           refusals);
  Lane own[kLocalLanes];
  std::copy(lanes, lanes + n_lanes, own);
  const bool ok =
      std::all_of(own, own + n_lanes, [](const Lane& l) { return l.code == Lane::kFixed; })
          ? walk_ahead_lanes(sel, s, n, lookahead, own, n_lanes, bins, refusals)
      : std::all_of(own, own + n_lanes, chunked_lane)
          ? walk_fixed_lanes(sel, s, n, lookahead, own, n_lanes, bins, refusals)
          : walk_lanes_with(sel, s, n, share_lookahead(sel, s, lookahead), own, n_lanes, bins,
                            refusals);
  std::copy(own, own + n_lanes, lanes);
  return ok;
}

// What every call over jobs shares, whichever walk fills them (run_jobs
// here, run_segments in columns_runs.h): the jobs' lane codes checked and
// their counts cleared before the region; per thread and job the share's
// sum, turned into each share's base between the two phases; then the
// offsets jobs' prefix sums from those bases, and the counts after the
// region.
struct JobsCall {
  Job* jobs;
  int n_jobs;
  int64_t n;
  std::vector<int32_t> codes;
  // Per thread and job: the share's sum, then its base; rows for the team
  // the region requests (run_phased's, from the same elements), not for
  // kMaxTeam: a table of 256 rows allocated and cleared per call was about
  // 0.5 us of a one-row take (measured with perf).  Small tables live here.
  static constexpr size_t kLocalSums = 64;
  int64_t local_sums[kLocalSums];
  std::vector<int64_t> heap_sums;
  int64_t* sums = local_sums;
  FirstRefusal call;
  bool failed = false;

  JobsCall(Job* jobs_, int n_jobs_, int64_t n_)
      : jobs(jobs_), n_jobs(n_jobs_), n(n_), codes(size_t(n_jobs_)) {}
  JobsCall(const JobsCall&) = delete;  // sums may point into the object
  JobsCall& operator=(const JobsCall&) = delete;

  // kOk, or kUnsupportedSize for a job no lane serves.  region_n and
  // thread_cap: what the call passes run_phased.
  int prepare(int64_t region_n, int thread_cap) {
    for (int k = 0; k < n_jobs; ++k) {
      codes[k] = Lane::code_of(jobs[k]);
      if (codes[k] < 0) return kUnsupportedSize;
      if (jobs[k].kind == kOffsetsJob) std::memset(jobs[k].out, 0, size_t(jobs[k].width));
      jobs[k].count = 0;
    }
    if (n <= 0) return kOk;
    const size_t cells =
        size_t(tarnwick::detail::phased_team(region_n, thread_cap)) * size_t(n_jobs);
    if (cells > kLocalSums) {
      heap_sums.assign(cells, 0);
      sums = heap_sums.data();
    } else {
      std::fill(local_sums, local_sums + cells, int64_t(0));
    }
    return kOk;
  }

  int64_t& sum(int t, int k) { return sums[size_t(t) * size_t(n_jobs) + size_t(k)]; }

  // The serial step between the phases.
  void bases(int P) {
    failed = call.first.refused();
    if (failed) return;
    for (int k = 0; k < n_jobs; ++k) {
      int64_t total = 0;
      for (int t = 0; t < P; ++t) {
        int64_t& own = sum(t, k);
        const int64_t share = own;
        own = total;  // exclusive base of the share
        total += share;
      }
      jobs[k].count = jobs[k].kind == kBitsJob ? n - total : total;
    }
  }

  // The second phase, for thread t's share s of the positions.
  void prefix_sums(Range s, int t) {
    if (failed) return;
    FirstRefusal mine;
    for (int k = 0; k < n_jobs && !mine.first.refused(); ++k) {
      Lane lane(jobs[k], codes[k]);
      const int64_t base = sum(t, k);
      if (codes[k] == Lane::kOffsets4) lane.prefix_sums<int32_t>(s, base, k, mine);
      if (codes[k] == Lane::kOffsets8) lane.prefix_sums<int64_t>(s, base, k, mine);
    }
    tarnwick::detail::merge_share(call, mine.first);
  }

  int finish(Refusal* refusal) {
    if (!call.first.refused())
      for (int k = 0; k < n_jobs; ++k)
        if (jobs[k].kind == kOffsetsJob) {
          // The last offset is the total.
          if (jobs[k].width == 4)
            jobs[k].count = reinterpret_cast<const int32_t*>(jobs[k].out)[n];
          else
            jobs[k].count = reinterpret_cast<const int64_t*>(jobs[k].out)[n];
        }
    return outcome(call, refusal);
  }
};

// The bytes the jobs' runs hold, as far as the schedule needs it: the sum
// stops once it passes what a cache holds, so that a file of many batches
// costs a call no more than that (the look-ahead only asks whether the
// source is resident).  Rows jobs read nothing.
inline int64_t jobs_span(const Job* jobs, int n_jobs) {
  const int64_t enough = tarnwick::detail::resident_bytes();
  int64_t span = 0;
  for (int k = 0; k < n_jobs; ++k) {
    const Job& j = jobs[k];
    if (j.kind == kRowsJob) continue;
    for (int64_t b = 0; b < j.runs.n_batches && span <= enough; ++b) {
      const int64_t rows = std::max<int64_t>(j.runs.length[b], 0);
      const int64_t w = j.kind == kBitsJob ? 1 : std::max<int64_t>(j.width, 1);
      // Lengths come from the file's metadata: a huge one saturates.
      const int64_t bytes = j.kind == kBitsJob ? rows / 8 + 1
                            : rows >= INT64_MAX / w ? INT64_MAX : (rows + 1) * w;
      span = bytes > INT64_MAX - span ? INT64_MAX : span + bytes;
    }
  }
  return span;
}

// The batches within which a selection resolves every row it does not
// refuse (x < starts[b + 1] - starts[b]), or none (starts nullptr) where
// nothing bounds a resolved row but the runs: the rows of a take resolve
// to the last batch whose start is at or below them, the rows given with
// positions are the caller's.
inline Batches resolved_within(const RowsSelection& s) {
  return {s.layout.starts_rows, s.layout.n_records};
}
template <class Sel>
Batches resolved_within(const Sel&) {
  return {nullptr, 0};
}

// Whether every run of job j holds at least the rows of its batch in t.
inline bool runs_hold_batches(const Job& j, const Batches& t) {
  if (t.starts == nullptr || j.kind == kRowsJob || j.runs.n_batches != t.n_batches) return false;
  for (int64_t b = 0; b < t.n_batches; ++b)
    if (j.runs.length[b] < t.starts[b + 1] - t.starts[b]) return false;
  return true;
}

// A call: every job filled at every position of the selection, in one
// region of two phases (the walk; then, once every share's totals are
// known, the prefix sums of the offsets jobs).  Job counts are written
// after the region.  The team is sized from max(n, work) (see take_rows).
template <class Sel>
int run_jobs(const Sel& selection, int64_t n, Job* jobs, int n_jobs, int32_t* bins, int thread_cap,
             int64_t prefetch_distance, Refusal* refusal, int64_t work = 0) {
  JobsCall c(jobs, n_jobs, n);
  const int64_t region_n = std::max(n, work);
  if (const int status = c.prepare(region_n, thread_cap); status != kOk) return status;
  if (n <= 0) return kOk;
  // A resident source gets no look-ahead, as for every gather: from the
  // caches a prefetch per position and lane cost a sorted take of one
  // 8-byte column 1.4 ns of its 6.1 a row (10^6 rows of 10^5, one thread).
  int64_t lookahead = resolve_prefetch(prefetch_distance, jobs_span(jobs, n_jobs));
  // The engine's own distance is shared out among the lanes that prefetch;
  // a caller's distance is kept as given.
  if (prefetch_distance < 0 || prefetch_distance == kDefaultPrefetchDistance)
    lookahead = tarnwick::detail::lanes_lookahead(
        lookahead, std::count_if(c.codes.begin(), c.codes.end(),
                                 [](int32_t code) { return code != Lane::kRows; }));
  // Which jobs' rows need no test of their own: the selection resolves each
  // row inside its batch, and the job's runs hold every row of their
  // batches, which is tested here once, over the batches, when the call has
  // at least as many positions (a one-row take of a file of 10,000 batches
  // keeps its row's tests).  From the caches, 10^5 random rows of one int64
  // column of 10^6 (16 batches) took 603-704 us with the row tests and
  // 587-631 us without (np.take: 194-244 us).  Never for given positions:
  // their rows are the caller's.
  std::vector<uint8_t> whole(size_t(n_jobs), 0);
  const Batches within = resolved_within(selection);
  if (within.n_batches <= n)
    for (int k = 0; k < n_jobs; ++k) whole[k] = runs_hold_batches(jobs[k], within);
  run_phased(
      region_n, thread_cap,
      [&](int t, int P) {
        Sel sel = selection;
        const Range s = sel.share(t, P);
        std::vector<Lane> lanes;
        lanes.reserve(size_t(n_jobs));
        for (int k = 0; k < n_jobs; ++k) {
          lanes.emplace_back(jobs[k], c.codes[k]);
          lanes.back().whole = whole[k] != 0;
        }
        FirstRefusal mine;
        if (s.begin < s.end) {
          sel.seek(s);
          walk_lanes(sel, s, n, lookahead, lanes.data(), n_jobs, bins, mine);
        }
        for (int k = 0; k < n_jobs; ++k) c.sum(t, k) = lanes[k].sum;
        tarnwick::detail::merge_share(c.call, mine.first);
      },
      [&](int P) { c.bases(P); }, [&](int t, int P) { c.prefix_sums(selection.share(t, P), t); });
  return c.finish(refusal);
}

}  // namespace tarnwick::columns::detail
