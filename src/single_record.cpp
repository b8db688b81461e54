// Single-record gathers, exported: by element index and by byte offset.
#include "tarnwick/internal/single_record.h"
#include "tarnwick/gather.h"

using tarnwick::detail::gather_single;
using tarnwick::detail::kByteOffset;
using tarnwick::detail::kElementIndex;
using tarnwick::detail::NoBound;

// Positions count elements, so the byte position scales with itemsize: index 3 at itemsize 8 reads
// from byte 24. The mode is a template argument, settled at compile time.
extern "C" int tarnwick_gather_indexed(const void* source, const int64_t* indices, void* output,
                                       int64_t n, int itemsize, int thread_cap,
                                       int64_t prefetch_distance) {
  return gather_single<kElementIndex>(source, indices, output, n, NoBound{},
                                      {itemsize, thread_cap, prefetch_distance}, nullptr);
}

// Positions are already in bytes and are not scaled by itemsize: offset 24 names the element that
// index 3 names above at itemsize 8.
extern "C" int tarnwick_gather_bytes(const void* source, const int64_t* byte_offsets, void* output,
                                     int64_t n, int itemsize, int thread_cap,
                                     int64_t prefetch_distance) {
  return gather_single<kByteOffset>(source, byte_offsets, output, n, NoBound{},
                                    {itemsize, thread_cap, prefetch_distance}, nullptr);
}
