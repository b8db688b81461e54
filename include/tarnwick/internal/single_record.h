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

// One share of a single-record gather: output[i] = the element selector[i]
// names.  Bound: NoBound, IndexBound (element positions in [0, source
// elements)) or OffsetBound (W bytes inside the source).  In order, the
// look-ahead address is one load away, so the walk needs no ring; sorted
// windows resolve each position's offset and leave a refused one to the walk
// in order, which reports it.
template <Selector K, int W, class Bound>
Refusal gather_single_share(const uint8_t* src, const int64_t* sel, uint8_t* out, int64_t n,
                            Range s, const Schedule& sched, Bound bound) {
  constexpr int64_t scale = kSelectorScale<K, W>;
  Refusal refusal;
  auto in_order = [&](Range r, int64_t reach) {
    return walk_share(
        r, reach, sched.far, [&](int64_t j) { prefetch(at(src, wrap_mul(load(sel + j), scale))); },
        [&](int64_t i) {
          const int64_t v = load(sel + i);
          if (!bound.admits(v, W)) {
            refusal = bound.refusal(i, v);
            return false;
          }
          copy_element<W>(out + i * W, at(src, wrap_mul(v, scale)));
          return true;
        });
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
  return run_gather(n, bound, options, refusal, [&](auto w, Range s, const Schedule& sched) {
    return gather_single_share<K, w.value>(src, selector, out, n, s, sched, bound);
  });
}

}  // namespace tarnwick::detail
