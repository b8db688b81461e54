// The benchmark's "limit" column: loops that only prefetch the addresses a
// gather reads, copying nothing.  What one costs per element is what the
// memory system needs to deliver one random line, the bound any schedule of
// the same gather can approach.  Also the engine's own gathers under a
// schedule forced from outside (every window sorted), which no argument of
// the interface can ask for, so that the benchmark can show that the
// default is never beaten by one of its explicit settings.  Not part of the
// engine: built into a plain
// shared library of its own (tarnwick/bench/_limit.so) that the benchmark
// loads with ctypes, so the module keeps its functions and exports.
#include "tarnwick/gather.h"
#include "tarnwick/internal/records.h"
#include "tarnwick/internal/single_record.h"
#include "tarnwick/internal/uniform.h"

namespace d = tarnwick::detail;

namespace {

// A prefetch the compiler may not drop: a loop of __builtin_prefetch has no
// effect it must keep.
inline void touch(const void* p) {
  asm volatile("prefetcht2 %0" : : "m"(*static_cast<const char*>(p)));
}

// Runs body(share) on a team of `threads`, each over its static share.
template <class Body>
void on_team(int64_t n, int threads, Body&& body) {
#pragma omp parallel num_threads(threads > 0 ? threads : 1)
  body(d::static_share(n, d::team_size(), d::team_rank()));
}

// The addresses of each window of a share, in the order the window sort
// reads them.
template <class Fill>
void touch_sorted(const uint8_t* src, d::Range s, Fill fill) {
  const d::WindowScratch scratch = d::thread_window_scratch();
  auto prefetch = [src](int64_t, int64_t o) { touch(d::at(src, o)); };
  for (int64_t b = s.begin; b < s.end; b += d::kWindow) {
    const d::Range w{b, std::min(s.end, b + d::kWindow)};
    if (!scratch || !d::gather_window_sorted(w, 0, src, scratch, fill, prefetch))
      for (int64_t i = w.begin; i < w.end; ++i) {
        int64_t o;
        fill(i, 1, &o);
        touch(d::at(src, o));
      }
  }
}

}  // namespace

extern "C" {

// The elements source[indices[i]] of width itemsize, in position order, or
// (sorted != 0) in the window sort's order.
__attribute__((visibility("default"))) void tarnwick_bench_prefetch_only(const void* source,
                                                                         const int64_t* indices,
                                                                         int64_t n, int itemsize,
                                                                         int threads, int sorted) {
  const auto* src = static_cast<const uint8_t*>(source);
  const int64_t w = itemsize;
  on_team(n, threads, [&](d::Range s) {
    if (sorted) {
      touch_sorted(src, s, [indices, w](int64_t q0, int64_t count, int64_t* offsets) {
        for (int64_t l = 0; l < count; ++l) offsets[l] = indices[q0 + l] * w;
      });
      return;
    }
    for (int64_t i = s.begin; i < s.end; ++i) touch(src + indices[i] * w);
  });
}

// The elements of rows[i] in a multi-record layout: the record search of
// gather_multirecord, in blocks, then one prefetch per resolved element.
__attribute__((visibility("default"))) void tarnwick_bench_prefetch_only_multirecord(
    const void* source, const int64_t* rows, int64_t n, const int64_t* record_starts_rows,
    const int64_t* record_starts_bytes, const int64_t* n_rows_per_record, int64_t n_records,
    int64_t col_prefix_bytes, int itemsize, int threads, int sorted) {
  const auto* src = static_cast<const uint8_t*>(source);
  const d::RecordLayout layout{record_starts_rows, record_starts_bytes, n_rows_per_record,
                               n_records, col_prefix_bytes};
  const d::RecordIndex index(layout, n);
  const int64_t w = itemsize;
  auto fill = [&](int64_t q0, int64_t count, int64_t* offsets) {
    int64_t r[d::kBlock], found[d::kBlock];
    for (int64_t l = 0; l < d::kBlock; ++l) r[l] = rows[q0 + std::min(l, count - 1)];
    index.find<d::kBlock>(layout.starts_rows, r, found);
    for (int64_t l = 0; l < count; ++l) offsets[l] = layout.offset(found[l], r[l], w);
  };
  on_team(n, threads, [&](d::Range s) {
    if (sorted) {
      touch_sorted(src, s, fill);
      return;
    }
    int64_t off[d::kBlock];
    for (int64_t p = s.begin; p < s.end; p += d::kBlock) {
      const int64_t c = std::min(d::kBlock, s.end - p);
      fill(p, c, off);
      for (int64_t l = 0; l < c; ++l) touch(d::at(src, off[l]));
    }
  });
}

// gather_multirecord with every window region-sorted, prefetching `far`
// entries ahead in the sorted order.  The bounded instance the binding runs
// for a call of at least one row per record, whose records it has scanned,
// so that the column compares like with like.
__attribute__((visibility("default"))) int tarnwick_bench_gather_multirecord_sorted_windows(
    const void* source, const int64_t* rows, void* output, int64_t n,
    const int64_t* record_starts_rows, const int64_t* record_starts_bytes,
    const int64_t* n_rows_per_record, int64_t n_records, int64_t col_prefix_bytes,
    int64_t source_bytes, int itemsize, int threads, int64_t far) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  const d::RecordLayout layout{record_starts_rows, record_starts_bytes, n_rows_per_record,
                               n_records,          col_prefix_bytes,    source_bytes};
  const d::RecordIndex index(layout, n);
  const d::Schedule sched{d::Plan::kWindowSort, far};
  return d::dispatch_width(itemsize, [&](auto w) {
    on_team(n, threads, [&](d::Range s) {
      d::gather_multirecord_share<w.value, false>(src, rows, out, nullptr, n, layout, index, s,
                                                  sched, d::ScannedBound{{layout.total_rows()}});
    });
    return int(tarnwick::kOk);
  });
}

// gather (element indices in [0, n_source), the binding's bound) with every
// window region-sorted.
__attribute__((visibility("default"))) int tarnwick_bench_gather_sorted_windows(
    const void* source, const int64_t* indices, void* output, int64_t n, int64_t n_source,
    int itemsize, int threads, int64_t far) {
  const auto* src = static_cast<const uint8_t*>(source);
  auto* out = static_cast<uint8_t*>(output);
  const d::Schedule sched{d::Plan::kWindowSort, far};
  return d::dispatch_width(itemsize, [&](auto w) {
    on_team(n, threads, [&](d::Range s) {
      d::gather_single_share<d::kElementIndex, w.value>(src, indices, out, n, s, sched,
                                                        d::IndexBound{n_source});
    });
    return int(tarnwick::kOk);
  });
}

}  // extern "C"
