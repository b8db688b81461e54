// tarnwick/internal/checked.h: the kernel library's interface to the Python binding,
// defined in src/checked.cpp and hidden from the shared object's exports.
//
// The binding builds one RecordLayout (with the source's size) or one
// UniformLayout per call and hands it to these entry points.  A uniform
// layout is validated whole (validate_uniform: a few scalars).  A record
// layout is checked where a call uses it: each record a call reaches (the
// record found for a row, every record a range or a walk crosses) must agree
// with the next record's start, keep its column run inside the source and
// hold the row it was reached for; the binding checks only the first start.
// Every address is formed from values that passed these checks, so another
// thread writing to the layout arrays during a call gives wrong values at
// worst, never a read or a write outside the arrays.
//
// A refused position ends the call with kOutOfRange and fills *refusal with
// the first refusal (lowest rank, then lowest position).  The range copy,
// the strided gather and the sorted gather's end rows are checked before
// anything is written; otherwise the output (and bins) may then be partly
// written.
#pragma once

#include "tarnwick/gather.h"
#include "tarnwick/internal/records.h"
#include "tarnwick/internal/uniform.h"

namespace tarnwick::checked {

using detail::CallOptions;
using detail::RecordLayout;
using detail::Refusal;
using detail::UniformLayout;

// Element indices in [0, n_source).
TARNWICK_INTERNAL int gather_indexed(const void* source, const int64_t* indices, void* output,
                                     int64_t n, int64_t n_source, const CallOptions& options,
                                     Refusal* refusal);
// Byte offsets whose itemsize bytes lie inside source_bytes.
TARNWICK_INTERNAL int gather_bytes(const void* source, const int64_t* byte_offsets, void* output,
                                   int64_t n, int64_t source_bytes, const CallOptions& options,
                                   Refusal* refusal);

// Rows in [0, total rows); bins (null for none) receive each row's record.
TARNWICK_INTERNAL int gather_multirecord(const void* source, const int64_t* indices, void* output,
                                         int32_t* bins, int64_t n, const RecordLayout& layout,
                                         const CallOptions& options, Refusal* refusal);
// Bins in [0, n_records) whose record holds their row.
TARNWICK_INTERNAL int gather_multirecord_withbins(const void* source, const int64_t* indices,
                                                  void* output, const int32_t* bins, int64_t n,
                                                  const RecordLayout& layout,
                                                  const CallOptions& options, Refusal* refusal);
// Bins in [0, n_bases) and elements inside source_bytes.
TARNWICK_INTERNAL int gather_multirecord_withbins_rbase(const void* source, const int64_t* indices,
                                                        void* output, const int32_t* bins,
                                                        int64_t n, const int64_t* record_base,
                                                        int64_t n_bases, int64_t source_bytes,
                                                        const CallOptions& options,
                                                        Refusal* refusal);
// Rows in [0, total rows); the first and the last row are checked first.
TARNWICK_INTERNAL int gather_multirecord_sorted(const void* source, const int64_t* indices,
                                                void* output, int64_t n, const RecordLayout& layout,
                                                const CallOptions& options, Refusal* refusal);
// The rows start + i * step for i in [0, n_out), of which the first and the
// last lie in [0, total rows) (the binding checks them).
TARNWICK_INTERNAL int gather_multirecord_strided(const void* source, void* output, int64_t start,
                                                 int64_t step, int64_t n_out,
                                                 const RecordLayout& layout,
                                                 const CallOptions& options, Refusal* refusal);
// \pre n_rows = the mask's length.  Refusals name the row.
TARNWICK_INTERNAL int gather_multirecord_mask(const void* source, const uint8_t* mask, void* output,
                                              int64_t n_rows, int64_t n_out,
                                              const RecordLayout& layout,
                                              const CallOptions& options, Refusal* refusal);
// The rows of [start, stop) that exist, into an output of capacity elements
// of itemsize bytes; at most capacity are written.
TARNWICK_INTERNAL int copy_multirecord_range(const void* source, void* output, int64_t start,
                                             int64_t stop, const RecordLayout& layout,
                                             const CallOptions& options, int64_t capacity,
                                             Refusal* refusal);

// Rows in [0, total rows); bins (null for none) receive each row's record.
TARNWICK_INTERNAL int gather_multirecord_uniform(const void* source, const int64_t* indices,
                                                 void* output, int32_t* bins, int64_t n,
                                                 const UniformLayout& layout,
                                                 const CallOptions& options, Refusal* refusal);
// Bins in [0, n_records) whose record holds their row.
TARNWICK_INTERNAL int gather_multirecord_uniform_withbins(
    const void* source, const int64_t* indices, void* output, const int32_t* bins, int64_t n,
    const UniformLayout& layout, const CallOptions& options, Refusal* refusal);

// Checks that every element of a uniform layout lies inside the source and
// that its row count fits 64 bits.  \pre the scalar ranges the binding
// checks (rows_per_record, n_records, last_record_rows).
TARNWICK_INTERNAL bool validate_uniform(const UniformLayout& layout, int64_t itemsize,
                                        int64_t source_bytes);

// One int64 of a caller's array at any alignment, for the binding's own
// reads of layout values.
inline int64_t load_int64(const int64_t* p) { return detail::load(p); }

}  // namespace tarnwick::checked
