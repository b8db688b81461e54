// tarnwick/internal/columns_frame.h: what every column kernel shares on top of
// the gather engine's frame: the prefetch it routes through, addresses of
// runs, the refusals it reports, and the region of a call in two phases.
#pragma once

#include <cstdint>

#include "tarnwick/gather.h"
#include "tarnwick/internal/columns.h"
#include "tarnwick/internal/records.h"
#include "tarnwick/internal/schedule.h"

namespace tarnwick::columns::detail {

using tarnwick::detail::FirstRefusal;
using tarnwick::detail::Range;
using tarnwick::detail::RecordIndex;
using tarnwick::detail::RecordLayout;

// Every prefetch of the column kernels goes through the engine's own
// helper, so a change of the engine's prefetch schedule reaches them too.
// GCC deletes a loop whose only effect is prefetches (the look-ahead over a
// call's jobs vanished from the object code at -O1 and above, and random
// takes ran 2x slower); an empty volatile asm on the address keeps the
// loop and costs no instruction.
inline void prefetch(const void* p) {
  tarnwick::detail::prefetch_ahead(p);
  asm volatile("" : : "r"(p));
}

// The look-ahead of the engine's schedule for a caller's distance (negative:
// the default); the runs' span is not known here.
inline int64_t resolve_prefetch(int64_t d) {
  return tarnwick::detail::lookahead_for(d < 0 ? kDefaultPrefetchDistance : d,
                                         tarnwick::detail::kUnknownSpan);
}

inline const uint8_t* pointer(int64_t address) {
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

// A refusal of the column kernels (see Refusal in tarnwick/columns).  All
// are of rank 0: the first refused position of a call is reported, and
// within a position the first job in the call's order.
inline Refusal refusal_at(int64_t i, Reason reason, int64_t value, int64_t bin, int64_t job,
                          int64_t limit) {
  return {i, reason, 0, value, bin, job, limit};
}

// The one way a column kernel's refusal leaves it: kColumnsOk, or
// kRefusedPosition with *refusal = first.
inline int report(const Refusal& first, Refusal* refusal) {
  if (!first.refused()) return kColumnsOk;
  if (refusal) *refusal = first;
  return kRefusedPosition;
}

// The most threads a phased region uses.
constexpr int kMaxTeam = 256;

// One region in two phases: first(rank, team size), then once between(team
// size) on one thread, then second(rank, team size).  The prefix sums of
// the offsets jobs need the totals of every share before any share can
// finish.  The team size is a request: the phases use the size granted.
template <class First, class Between, class Second>
inline void run_phased(int64_t n, int thread_cap, First&& first, Between&& between,
                       Second&& second) {
  const int64_t T = std::min<int64_t>(resolve_thread_count(n, thread_cap), kMaxTeam);
  // A forked child has none of its parent's worker threads: in_region runs
  // it inline, and so do the phases here.
  if (T <= 1 || tarnwick::detail::forked_child()) {
    first(0, 1);
    between(1);
    second(0, 1);
    return;
  }
  tarnwick::detail::in_region(T, [&] {
    const int P = tarnwick::detail::team_size(), t = tarnwick::detail::team_rank();
    first(t, P);
#pragma omp barrier
#pragma omp single
    between(P);
    second(t, P);
  });
}

}  // namespace tarnwick::columns::detail
