// Dense takes through a huge-page staging span (see take_dense).
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tarnwick/internal/checked.h"
#include "tarnwick/internal/columns.h"
#include "tarnwick/internal/schedule.h"

namespace tarnwick::columns {

namespace {

using tarnwick::detail::FirstRefusal;
using tarnwick::detail::pointer;
using tarnwick::detail::Range;

// Anonymous memory of at least `size` bytes starting on a 2 MiB boundary,
// so that every whole 2 MiB of it can be one huge page.
struct Staging {
  void* region = MAP_FAILED;
  size_t reserved = 0;
  uint8_t* data = nullptr;

  explicit Staging(int64_t size) {
    reserved = static_cast<size_t>(size + kMappingAlignment);
    region = mmap(nullptr, reserved, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region == MAP_FAILED) return;
    const auto start = reinterpret_cast<uintptr_t>(region);
    const uintptr_t aligned = (start + kMappingAlignment - 1) / kMappingAlignment * kMappingAlignment;
    data = reinterpret_cast<uint8_t*>(aligned);
    // Advice only: without huge pages the span is still correct, and slower.
    madvise(data, static_cast<size_t>(size), MADV_HUGEPAGE);
  }
  ~Staging() {
    if (region != MAP_FAILED) munmap(region, reserved);
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  bool ok() const { return data != nullptr; }
};

// Bytes [s.begin, s.end) of the span: the batches' runs back to back.
void stage(const Job& j, const Batches& t, Range s, uint8_t* span) {
  const int64_t w = j.width;
  for (int64_t b = 0; b < t.n_batches; ++b) {
    const int64_t lo = t.starts[b] * w, hi = t.starts[b + 1] * w;
    const int64_t from = std::max(lo, s.begin), to = std::min(hi, s.end);
    if (from < to)
      std::memcpy(span + from, pointer(j.runs.address[b]) + (from - lo),
                  static_cast<size_t>(to - from));
  }
}

// Positions s of a gather of rows of any width from the span; rows are
// checked again here (the caller's array may have changed since the walk
// that checked them).
bool gather_wide(const uint8_t* span, int64_t w_any, const int64_t* rows, Range s, int64_t total,
            int64_t d, uint8_t* out, FirstRefusal& refusals) {
  const int64_t w = w_any;
  for (int64_t i = s.begin; i < s.end; ++i) {
    if (i + d < s.end) {
      // No check: a prefetch of a wrong address cannot fault.
      const uint64_t ahead = static_cast<uint64_t>(rows[i + d]) * static_cast<uint64_t>(w);
      tarnwick::detail::prefetch(reinterpret_cast<const void*>(
          reinterpret_cast<uintptr_t>(span) + static_cast<uintptr_t>(ahead)));
    }
    const int64_t r = rows[i];
    if (static_cast<uint64_t>(r) >= static_cast<uint64_t>(total)) {
      refusals.keep(refusal_at(i, kBadRow, r, 0, -1, total));
      return false;
    }
    std::memcpy(out + i * w, span + r * w, static_cast<size_t>(w));
  }
  return true;
}

}  // namespace

int take_dense(const Batches& t, const int64_t* rows, int64_t n, Job* jobs, int n_jobs,
               int thread_cap, int64_t prefetch_distance, Refusal* refusal) {
  const int64_t total = t.starts[t.n_batches];
  int64_t widest = 0;
  for (int k = 0; k < n_jobs; ++k) {
    const Job& j = jobs[k];
    if (j.kind != kFixedJob || j.width < 1 || j.runs.n_batches != t.n_batches)
      return kUnsupportedSize;
    for (int64_t b = 0; b < t.n_batches; ++b)
      if (j.runs.length[b] != t.starts[b + 1] - t.starts[b]) return kUnsupportedSize;
    widest = std::max<int64_t>(widest, j.width);
  }
  if (n <= 0 || total <= 0 || n_jobs == 0) return kOk;
  // One span serves every job in turn: the memory of the widest column.
  Staging staging(total * widest);
  if (!staging.ok()) return kNoMemory;
  const int64_t d = tarnwick::detail::resolve_prefetch(prefetch_distance);
  for (int k = 0; k < n_jobs; ++k) {
    const Job& j = jobs[k];
    const int64_t bytes = total * j.width;
    tarnwick::detail::run_static(bytes, thread_cap, [&](Range s) {
      stage(j, t, s, staging.data);
      return true;
    });
    auto* out = static_cast<uint8_t*>(j.out);
    int status;
    if (tarnwick::detail::dispatched_width(j.width)) {
      // The engine's own gather of a single source, checked.
      Refusal r{};
      // The engine's choice for a negative distance, without its probe for
      // the window sort: the span is anonymous memory in 2 MiB pages, where
      // the sort loses, and the probe only cost its sorted windows (the
      // benchmark's reader rows, 10^7 of 10^7 rows: the default took
      // 1.12-1.18x of prefetch_distance=16 with one thread).
      const int64_t pd =
          prefetch_distance < 0 ? tarnwick::detail::kGatherDistance : prefetch_distance;
      status = checked::gather_indexed(staging.data, rows, out, n, total,
                                       {j.width, thread_cap, pd}, &r);
      if (status == kOutOfRange)
        *refusal = refusal_at(r.position, kBadRow, rows[r.position], 0, -1, total);
    } else {
      status = tarnwick::detail::run_static(n, thread_cap, [&](Range s) {
        FirstRefusal mine;
        gather_wide(staging.data, j.width, rows, s, total, d, out, mine);
        return mine.first;
      }, refusal);
    }
    if (status != kOk) return status;
  }
  return kOk;
}

}  // namespace tarnwick::columns
