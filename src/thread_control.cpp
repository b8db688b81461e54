// Thread-count resolution, the runtime's thread controls, fork safety and
// build information.
#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "tarnwick/gather.h"
#include "tarnwick/internal/frame.h"

namespace tarnwick {

namespace detail {

namespace {

std::atomic<bool> forked{false};

void mark_forked_child() { forked.store(true, std::memory_order_relaxed); }

// Registered when the library is loaded, before any call can fork.
[[maybe_unused]] const int registered = pthread_atfork(nullptr, nullptr, &mark_forked_child);

}  // namespace

bool forked_child() { return forked.load(std::memory_order_relaxed); }

}  // namespace detail

long resolve_thread_count(long n, int cap) {
  // In a forked child every call stays on its own thread (see forked_child).
  if (n < kParallelThreshold || detail::forked_child()) return 1;
#ifdef _OPENMP
  int64_t T = omp_get_max_threads();
#else
  int64_t T = 1;
#endif
  if (cap > 0 && cap <= T) T = cap;
  if (T <= 0) T = 1;
  // ceil(n / 2^20), at least 2.  Unsigned so that n near INT64_MAX cannot overflow.
  const uint64_t rounded = static_cast<uint64_t>(n) + (kElementsPerThread - 1);
  const int64_t want =
      rounded > 2 * kElementsPerThread - 1 ? static_cast<int64_t>(rounded >> 20) : 2;
  return std::min(T, want);
}

}  // namespace tarnwick

extern "C" {

int64_t tarnwick_resolve_thread_count(int64_t n, int cap) {
  return tarnwick::resolve_thread_count(n, cap);
}

int tarnwick_max_threads(void) {
#ifdef _OPENMP
  return omp_get_max_threads();
#else
  return 1;
#endif
}

// Thread t of the team pins itself to cpus[t].  Thread 0 is the caller, and
// the runtime reuses its workers, so the pinning holds for later regions that
// the same host thread starts.
int tarnwick_bind_threads_to_cpus(const int* cpus, int n) {
  if (n <= 0) return 0;
#if defined(_OPENMP) && defined(__linux__)
  std::atomic<int> pinned{0};
  // A forked child pins only its calling thread, worker 0: it starts no team.
  tarnwick::detail::in_region(n, [&] {
    const int t = omp_get_thread_num();
    if (t < n && cpus[t] >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      // An id beyond the 1024-bit set leaves it empty; the kernel refuses that.
      if (cpus[t] < CPU_SETSIZE) CPU_SET(cpus[t], &set);
      if (sched_setaffinity(0, sizeof(set), &set) == 0)
        pinned.fetch_add(1, std::memory_order_relaxed);
    }
  });
  return pinned.load();
#else
  (void)cpus;
  return -1;
#endif
}

// The library defines no optimisation toggles, so the list is empty.
const char* tarnwick_build_flags(void) { return ""; }

}  // extern "C"
