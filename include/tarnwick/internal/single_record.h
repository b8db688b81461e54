// tarnwick/internal/single_record.h: the gathers of a column that is one dense
// array, by element index and by byte offset.
// src/single_record.cpp instantiates the exported kernels,
// src/checked.cpp the bounded ones.
#pragma once

#include "tarnwick/internal/schedule.h"

namespace tarnwick::detail {

// What a single-record selector holds: element positions (the element is at
// source + v * W) or byte offsets (at source + v, any alignment).
enum Selector { kElementIndex, kByteOffset };

template <Selector K, int W>
constexpr int64_t kSelectorScale = K == kElementIndex ? W : 1;

// Positions checked together before any of them is copied: the block's
// values are loaded once, admitted with one branch (for an index bound the
// compiler folds the eight compares into one unsigned maximum), and copied
// through the values that were admitted; a block that holds a refused
// position is walked again one by one, so the positions before the refusal
// are copied and none after it.  Blocks of 16 took 1.1x the time of 8 (64
// MiB source, 2 threads, 10^7 random 8-byte elements, three interleaved
// runs: 3.43-4.22 against 3.07-3.78 ns an element).
constexpr int64_t kCheckBlock = 8;

// The walk in position order of r, prefetching `far` positions ahead up to
// `reach`: false, with *refusal set, at the first position the bound
// refuses, every earlier position of r copied and no later one.  With
// Stream, the output is written by non-temporal stores from the first
// 64-byte aligned position on (see stream_words); the caller fences.
//
// A function of its own, taking its pointers and bound by value: as a lambda
// over references (out of line, since walk_planned calls it from three
// places) every store through the uint8_t* output, which may alias
// anything, reloaded the source, selector, output and limit before the next
// element, and with one branch per position the walk took 4.6 ns an element
// from a 64 MiB source (2 threads, 10^7 random 8-byte elements, reused
// output) against 2.4 for the prefetch-only loop; as written here it takes
// 3.1-3.8 (load 10-14), as long as a loop that only loads each element and
// sums them (3.1-3.7 in the same runs).
template <Selector K, int W, bool Stream, class Bound>
bool gather_single_in_order(const uint8_t* src, const int64_t* sel, uint8_t* out, Range r,
                            int64_t reach, int64_t far, Bound bound, Refusal* refusal) {
  constexpr int64_t scale = kSelectorScale<K, W>;
  auto copy_one = [&](int64_t i) {
    const int64_t v = load(sel + i);
    if (!bound.admits(v, W)) {
      *refusal = bound.refusal(i, v);
      return false;
    }
    copy_element<W>(out + i * W, at(src, wrap_mul(v, scale)));
    return true;
  };
  auto ahead = [&](int64_t j) { prefetch(at(src, wrap_mul(load(sel + j), scale))); };
  const int64_t split = std::max(r.begin, std::min(r.end, prefetch_end(reach, far)));
  int64_t i = r.begin;
  if constexpr (Stream) {
    for (; i < split && !line_aligned(out + i * W); ++i) {
      ahead(i + far);
      if (!copy_one(i)) return false;
    }
  }
  for (; i + kCheckBlock <= split; i += kCheckBlock) {
    for (int64_t l = 0; l < kCheckBlock; ++l) ahead(i + far + l);
    int64_t v[kCheckBlock];
    bool admitted = true;
    for (int64_t l = 0; l < kCheckBlock; ++l) {
      v[l] = load(sel + i + l);
      admitted &= bound.admits(v[l], W);
    }
    if (!admitted) {
      // Each position loaded again, checked and copied on its own: a
      // selector another thread rewrote since is never read through v.
      for (int64_t l = 0; l < kCheckBlock; ++l)
        if (!copy_one(i + l)) return false;
      continue;
    }
    if constexpr (Stream) {
      // kCheckBlock * W bytes: whole 8-byte words, inside one line.
      alignas(8) uint8_t block[kCheckBlock * W];
      for (int64_t l = 0; l < kCheckBlock; ++l)
        copy_element<W>(block + l * W, at(src, wrap_mul(v[l], scale)));
      stream_words(out + i * W, block, W);
    } else {
      for (int64_t l = 0; l < kCheckBlock; ++l)
        copy_element<W>(out + (i + l) * W, at(src, wrap_mul(v[l], scale)));
    }
  }
  // The positions short of a block: the frame's own walk of a share.
  return walk_share(Range{i, r.end}, reach, far, ahead, copy_one);
}

// One share of a single-record gather: output[i] = the element selector[i]
// names.  Bound: NoBound, IndexBound (element positions in [0, source
// elements)) or OffsetBound (W bytes inside the source).  In order, the
// look-ahead address is one load away, so the walk needs no ring; sorted
// windows resolve each position's offset and leave a refused one to the walk
// in order, which reports it.  stream: stream_output's answer for the call.
template <Selector K, int W, class Bound>
Refusal gather_single_share(const uint8_t* src, const int64_t* sel, uint8_t* out, int64_t n,
                            Range s, const Schedule& sched, Bound bound, bool stream = false) {
  constexpr int64_t scale = kSelectorScale<K, W>;
  Refusal refusal;
  const int64_t far = sched.far;
  auto in_order = [src, sel, out, far, bound, stream, &refusal](Range r, int64_t reach) {
    if (!stream)
      return gather_single_in_order<K, W, false>(src, sel, out, r, reach, far, bound, &refusal);
    const bool finished =
        gather_single_in_order<K, W, kCanStream>(src, sel, out, r, reach, far, bound, &refusal);
    end_streaming();
    return finished;
  };
  walk_planned(
      sched, s, n, src, in_order,
      [sel, bound](int64_t q0, int64_t count, int64_t* offsets) {
        for (int64_t l = 0; l < count; ++l) {
          const int64_t v = load(sel + q0 + l);
          offsets[l] = bound.admits(v, W) ? wrap_mul(v, scale) : kRefused;
        }
      },
      [out, src](int64_t i, int64_t o) { copy_element<W>(out + i * W, at(src, o)); });
  return refusal;
}

template <Selector K, class Bound>
int gather_single(const void* source, const int64_t* selector, void* output, int64_t n,
                  const Bound& bound, const CallOptions& options, Refusal* refusal) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  const bool stream = stream_output(out, n, options.itemsize);
  return run_gather(n, bound, options, refusal, [&](auto w, Range s, const Schedule& sched) {
    return gather_single_share<K, w.value>(src, selector, out, n, s, sched, bound, stream);
  });
}

}  // namespace tarnwick::detail
