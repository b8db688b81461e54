// tarnwick/internal/columns_runs.h: the walks of ordered selections (step
// slices and boolean masks) by runs.
//
// The rows of a slice or a mask ascend (or, for a negative step, descend)
// through the table, so the positions a share of a call holds fall into
// segments, one per batch: batch b's rows x0, x0 + step, ... (a slice) or
// its selected rows from x0 on (a mask).  Each job copies a whole segment
// at a time: a step-1 slice memcpy's it, a mask compacts it as the mask
// gather does (compact_segment), bitmaps are extracted 64 rows at a time.
// Nothing is resolved per position and each buffer is walked once, where
// the position walk of columns_jobs.h resolves every position and copies
// every job's element of it in turn (a 50% filter of one int64 column of
// 2*10^6 rows, two threads: 4.8 ms by positions, 0.95 by runs, measured).
//
// Checks are those of the position walk: a segment's rows are tested
// against each job's run once (its last row, the rows being ordered), every
// offset against its extent, and a mask that no longer holds the rows its
// counts promised is refused (kSelectionChanged) at the first position it
// cannot fill; every store stays inside the call's outputs.
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "tarnwick/internal/columns_jobs.h"
#include "tarnwick/internal/mask.h"

namespace tarnwick::columns::detail {

// One segment of a share: output positions [q, q + count) read rows of
// batch b.  A slice's rows are x0 + j * step; a mask's are the selected rows
// of [x0, x_end), mask indexed by the batch's rows.
struct Segment {
  int64_t b, q, count, x0, step;
  const uint8_t* mask;  // nullptr for a slice
  int64_t x_end;
};

// Output bits appended in order from a position that is a multiple of 64;
// words are stored whole, so no two shares write one word.
struct BitWriter {
  uint64_t* out;
  int64_t at = 0;  // the next position
  uint64_t acc = 0;
  int64_t ones = 0;

  // k (<= 64) bits, the first in bit 0; bits above k are zero.
  void append(uint64_t bits, int k) {
    if (k == 0) return;
    const int fill = int(at & 63);
    const int64_t word = at >> 6;
    acc |= bits << fill;
    at += k;
    if (fill + k >= 64) {
      store(word);
      acc = fill + k > 64 ? bits >> (64 - fill) : 0;
    }
  }
  // The share's last word, however full.
  void finish() {
    if (at & 63) store(at >> 6);
  }

 private:
  void store(int64_t word) {
    out[word] = acc;
    ones += __builtin_popcountll(acc);
  }
};

// k (<= 64) bits from bit address `at`, reading only their bytes.
inline uint64_t load_bits(uint64_t at, int k) {
  const uint8_t* p = pointer(static_cast<int64_t>(at >> 3));
  const int shift = int(at & 7);
  const int bytes = (shift + k + 7) >> 3;
  uint64_t v = 0;
  std::memcpy(&v, p, size_t(std::min(bytes, 8)));
  v >>= shift;
  if (bytes > 8) v |= uint64_t(p[8]) << (64 - shift);
  return k == 64 ? v : v & ((uint64_t(1) << k) - 1);
}

// The bits of v at the set bits of m, packed from bit 0.
inline uint64_t extract_bits(uint64_t v, uint64_t m) {
  uint64_t r = 0;
  for (int k = 0; m; m &= m - 1, ++k) r |= ((v >> __builtin_ctzll(m)) & 1) << k;
  return r;
}

// Mask bits of rows [x, x + k) for k <= 64; whole groups read 64 bytes.
inline uint64_t mask_bits(const uint8_t* mask, int64_t x, int64_t k) {
  if (k == 64) return tarnwick::detail::nonzero_bits(mask + x);
  uint64_t bits = 0;
  for (int64_t j = 0; j < k; ++j) bits |= uint64_t(mask[x + j] != 0) << j;
  return bits;
}

// Calls each(x, i) for the segment's rows x in order, i from o, stopping
// at o_end; returns the position reached.
template <class Each>
inline int64_t each_row(const Segment& g, int64_t o, int64_t o_end, int64_t x_end, Each&& each) {
  if (!g.mask) {
    for (int64_t j = 0; o < o_end; ++o, ++j) each(g.x0 + j * g.step, o);
    return o;
  }
  for (int64_t x = g.x0; x < x_end && o < o_end; x += 64) {
    for (uint64_t bits = mask_bits(g.mask, x, std::min<int64_t>(64, x_end - x)); bits && o < o_end;
         bits &= bits - 1, ++o)
      each(x + __builtin_ctzll(bits), o);
  }
  return o;
}

// What RunLane::fill returns for a segment whose refusal it has kept.
constexpr int64_t kRefusedSegment = -1;

// A job's walk of its segments on one thread.
struct RunLane {
  Lane lane;  // the job's fields, the offsets' sum
  BitWriter bits{nullptr};

  // The segment's positions [g.q, g.q + count) for rows below x_end (the
  // job's run holds x_end rows; rows are checked against it by the caller,
  // who limits count).  Returns the position reached, or kRefusedSegment.
  int64_t fill(const Segment& g, int64_t count, int64_t x_end, int64_t job,
               FirstRefusal& refusals) {
    const int64_t o0 = g.q, o_end = g.q + count;
    const int64_t b = g.b;
    switch (lane.code) {
      case Lane::kFixed: {
        const uint8_t* src = pointer(lane.address[b]);
        uint8_t* out = lane.out;
        int64_t reached = o_end;
        tarnwick::detail::dispatch_width(lane.width, [&](auto w) {
          constexpr int W = w.value;
          if (g.mask)
            reached = tarnwick::detail::compact_segment<W>([&](int64_t x) { return src + x * W; },
                                                           g.mask, g.x0, x_end, out, o0, o_end);
          else if (g.step == 1)
            std::memcpy(out + o0 * W, src + g.x0 * W, size_t(count * W));
          else
            for (int64_t j = 0; j < count; ++j)
              tarnwick::detail::copy_element<W>(out + (o0 + j) * W, src + (g.x0 + j * g.step) * W);
          return int(kOk);
        });
        return reached;
      }
      case Lane::kFixedAny: {
        const uint8_t* src = pointer(lane.address[b]);
        const int64_t w = lane.width;
        return each_row(g, o0, o_end, x_end, [&](int64_t x, int64_t o) {
          std::memcpy(lane.out + o * w, src + x * w, size_t(w));
        });
      }
      case Lane::kBits: return fill_bits(g, o0, o_end, x_end);
      case Lane::kOffsets4:
      case Lane::kOffsets8: {
        bool ok = true;
        int64_t o = each_row(g, o0, o_end, x_end, [&](int64_t x, int64_t i) {
          if (ok)
            ok = lane.code == Lane::kOffsets4 ? lane.offsets<int32_t>(i, b, x, job, refusals)
                                              : lane.offsets<int64_t>(i, b, x, job, refusals);
        });
        return ok ? o : kRefusedSegment;  // the refusal is kept
      }
      case Lane::kRows:
        return each_row(g, o0, o_end, x_end,
                        [&](int64_t x, int64_t o) { reinterpret_cast<int64_t*>(lane.out)[o] = x; });
    }
    return o0;
  }

  int64_t fill_bits(const Segment& g, int64_t o, int64_t o_end, int64_t x_end) {
    const int64_t a = lane.address[g.b];
    if (!g.mask && g.step != 1) {
      // Up to 64 bits gathered into one word per append.
      for (int64_t j = 0; o < o_end;) {
        const int k = int(std::min<int64_t>(64, o_end - o));
        uint64_t v = k == 64 ? ~uint64_t(0) : (uint64_t(1) << k) - 1;
        if (a >= 0) {
          v = 0;
          for (int l = 0; l < k; ++l, ++j) {
            const uint64_t at = uint64_t(a) + uint64_t(g.x0 + j * g.step);
            v |= uint64_t((*pointer(static_cast<int64_t>(at >> 3)) >> (at & 7)) & 1) << l;
          }
        } else {
          j += k;
        }
        bits.append(v, k);
        o += k;
      }
      return o;
    }
    for (int64_t x = g.x0; x < x_end && o < o_end; x += 64) {
      const int k = int(std::min<int64_t>({64, x_end - x, g.mask ? 64 : o_end - o}));
      uint64_t v = a < 0 ? ~uint64_t(0) : load_bits(uint64_t(a) + uint64_t(x), k);
      int taken = k;
      if (g.mask) {
        uint64_t m = mask_bits(g.mask, x, k);
        // Never past o_end: a mask changed since its count may hold more.
        for (int64_t extra = __builtin_popcountll(m) - (o_end - o); extra > 0; --extra)
          m &= ~(uint64_t(1) << (63 - __builtin_clzll(m)));
        taken = __builtin_popcountll(m);
        v = m == ~uint64_t(0) ? v : extract_bits(v, m);
      }
      if (taken < 64) v &= (uint64_t(1) << taken) - 1;
      bits.append(v, taken);
      o += taken;
    }
    return o;
  }
};

// The refusal of position i, the first the job cannot fill: its row x lies
// past the job's run of `length` rows, or the mask holds no row for it.
inline Refusal segment_refusal(const Segment& g, int64_t i, int64_t length, int64_t job) {
  int64_t x;
  if (g.mask) {
    x = tarnwick::detail::next_selected(g.mask, std::max(g.x0, length), g.x_end);
    if (x >= g.x_end) return refusal_at(i, kSelectionChanged, i, 0, -1, 0);
  } else {
    x = g.x0 + (i - g.q) * g.step;
  }
  return refusal_at(i, kBadRow, x, g.b, job, length);
}

// The rows of an ordered selection on one thread: its segments in order.
// next(cursor, q, end, first, g) makes g the segment of positions from q
// (first: the share's first, found by a seek; else the one after the last
// segment's batch), false when the selection holds no row for q.
template <class Next>
inline void walk_segments(const Batches& t, Range s, std::vector<RunLane>& lanes, int32_t* bins,
                          FirstRefusal& refusals, Next&& next) {
  BatchCursor c{t.starts, t.n_batches};
  Segment g{};
  int64_t q = s.begin;
  bool first = true;
  while (q < s.end) {
    if (!next(c, q, s.end, first, g)) {
      refusals.keep(refusal_at(q, kSelectionChanged, q, 0, -1, 0));
      return;
    }
    first = false;
    std::fill(bins + g.q, bins + g.q + g.count, static_cast<int32_t>(g.b));
    bool stop = false;
    for (size_t k = 0; k < lanes.size(); ++k) {
      RunLane& l = lanes[k];
      const int64_t length = std::max<int64_t>(l.lane.length[g.b], 0);
      // The positions whose rows lie inside the job's run.
      int64_t inside = g.count;
      const int64_t x_end = g.mask ? std::min(g.x_end, length) : length;
      if (!g.mask) {
        if (g.step > 0) {
          if (g.x0 >= length)
            inside = 0;
          else
            inside = std::min(g.count, 1 + (length - 1 - g.x0) / g.step);
        } else if (g.x0 >= length) {
          inside = 0;
        }
      }
      const int64_t reached = l.fill(g, inside, x_end, int64_t(k), refusals);
      if (reached < g.q + g.count) {
        stop = true;
        if (reached != kRefusedSegment)
          refusals.keep(segment_refusal(g, reached, length, int64_t(k)));
      }
    }
    if (stop) return;
    q += g.count;
  }
}

// A call over an ordered selection: the walk of every share's segments,
// then the prefix sums of the offsets jobs, as run_jobs does for the
// position walk.  Shares are of whole 64-position words (bitmaps).
template <class Next>
int run_segments(const Batches& t, int64_t n, Job* jobs, int n_jobs, int32_t* bins, int thread_cap,
                 Refusal* refusal, Next&& next) {
  // The team is sized by the call's elements, every job's (each position
  // costs every job a copy), kRunGrain times as many per thread as the
  // engine's rule gives a position walk: a walk by runs is bound by memory
  // bandwidth, which four threads all but reach (a 50% filter of every
  // column of the headline file: 27 ms on one thread, 13 on two, 12 on four
  // or six), and a larger team that must meet at the phases' barrier loses
  // whenever the machine is busy (41-83 ms on eight or eleven threads at a
  // load of 12 on 15 cores, measured).
  constexpr int64_t kRunGrain = 4;
  const int64_t elements = n > INT64_MAX / (n_jobs + 1) ? INT64_MAX : n * (n_jobs + 1);
  JobsCall c(jobs, n_jobs, n);
  if (const int status = c.prepare(elements / kRunGrain, thread_cap); status != kOk) return status;
  if (n <= 0) return kOk;
  run_phased(
      elements / kRunGrain, thread_cap,
      [&](int t_, int P) {
        const Range s = word_share(n, P, t_);
        std::vector<RunLane> lanes(static_cast<size_t>(n_jobs));
        for (int k = 0; k < n_jobs; ++k) {
          lanes[k].lane = Lane(jobs[k], c.codes[k]);
          lanes[k].bits.out = static_cast<uint64_t*>(jobs[k].out);
        }
        FirstRefusal mine;
        if (s.begin < s.end) {
          for (auto& l : lanes) l.bits.at = s.begin;
          walk_segments(t, s, lanes, bins, mine, next);
          if (!mine.first.refused())
            for (auto& l : lanes)
              if (l.lane.code == Lane::kBits) l.bits.finish();
        }
        for (int k = 0; k < n_jobs; ++k)
          c.sum(t_, k) = lanes[k].lane.code == Lane::kBits ? lanes[k].bits.ones : lanes[k].lane.sum;
        tarnwick::detail::merge_share(c.call, mine.first);
      },
      [&](int P) { c.bases(P); }, [&](int t_, int P) { c.prefix_sums(word_share(n, P, t_), t_); });
  return c.finish(refusal);
}

}  // namespace tarnwick::columns::detail
