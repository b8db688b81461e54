// tarnwick/internal/columns.h: the column kernels of the file reader.
//
// The reader maps Arrow IPC files (or reads them in place from memory) and
// serves takes, filters and slices of whole columns: fixed-width values of
// any size, bitmaps (validity and booleans), variable-width values
// (strings, binary) and the child rows of lists.  Every column of a file is
// a sequence of per-batch runs; a run is located by its absolute address
// inside a file's bytes, and the reader's binding validates each run
// against those bytes once, when the file is opened.
//
// A selection (the rows of a take, a step slice, a boolean mask, or
// positions already resolved to batch and row) is walked once per call:
// each output position is resolved to its batch b and row x in that batch,
// and every buffer of the call (a job) copies its element at (b, x), all
// jobs of a position together.  The batch of each position is kept (bins)
// for the passes that follow: the byte copies of variable-width values and
// the child rows of lists.  All kernels here are checked: they are reached
// from Python, so every row, bin and offset read from a file or a caller's
// array is tested before it is used, and a refusal names the first refused
// position and the reason.
//
#pragma once

#include <cstdint>
#include <vector>

#include "tarnwick/gather.h"
#include "tarnwick/internal/frame.h"

namespace tarnwick::columns {

// ---------------------------------------------------------------------------
// 1. Status and refusals.  A call returns the engine's kOk, or kOutOfRange
//    with the Refusal naming the position.
// ---------------------------------------------------------------------------

// The engine's refusal record.  The column kernels fill position, reason
// (a ColumnReason), value (the row: in the table for kBadRow from a
// selection, else in batch `bin`), bin (the batch), job (the job that
// refused; -1 for the selection itself) and limit (the bound the value
// broke: rows of the table or of the batch, or the run's extent).
using tarnwick::detail::Refusal;

// Why a position was refused, in the order a kernel tests them.
enum ColumnReason : int32_t {
  kNoReason = 0,
  kBadBin = 1,            // the position's batch is not one of the runs' batches
  kBadRow = 2,            // the row is outside the table, or outside its batch
  kOffsetsDecrease = 3,   // offsets[x + 1] < offsets[x]
  kOffsetsOutside = 4,    // an offset lies outside the run's data (bytes or child rows)
  kOffsetOverflow = 5,    // the result's offsets overflow their type
  kOutputMismatch = 6,    // output offsets disagree with the output buffer
  kSelectionChanged = 7,  // the selection no longer holds the rows counted before the call
};

// All refusals of the column kernels are of rank 0: the first refused
// position of a call is reported, and within a position the first job in
// the call's order.
inline Refusal refusal_at(int64_t i, ColumnReason reason, int64_t value, int64_t bin, int64_t job,
                          int64_t limit) {
  return {i, reason, 0, value, bin, 0, limit, job};
}

// ---------------------------------------------------------------------------
// 2. Shapes.
// ---------------------------------------------------------------------------

// The runs of one buffer of one column, per batch: the absolute address of
// element 0 and the batch's element count.  The binding guarantees that
// every run lies inside live file bytes for as long as a kernel reads it.
struct Runs {
  const int64_t* address;  // n_batches entries
  const int64_t* length;   // n_batches entries: elements (rows) in the batch
  int64_t n_batches;
};

// Positions resolved by the caller: output position i reads row
// rows[i] - origin[b] of batch b = bins[i].  origin is nullptr for rows
// already local to their batch (the child rows of a list).
struct Positions {
  const int32_t* bins;
  const int64_t* rows;
  const int64_t* origin;
  int64_t n;
};

// One output buffer of a call, filled at every position of the selection.
enum JobKind : int32_t {
  kFixedJob = 0,    // width bytes per position from runs; out: n * width bytes
  kBitsJob = 1,     // one bit per position (runs.address holds bit addresses, -1: all set);
                    // out: ceil(n / 64) little-endian words; count: the zero bits
  kOffsetsJob = 2,  // out: n + 1 offsets of `width` (4 or 8) bytes from 0, the prefix sums
                    // of the selected values' lengths; starts: n start offsets (scratch
                    // for the copy and expand passes); count: the total
  kRowsJob = 3,     // out: n int64 rows, each position's row in its batch
};

struct Job {
  int32_t kind;
  int32_t width;          // kFixedJob: element bytes (any >= 1); kOffsetsJob: 4 or 8
  Runs runs;              // every row a position reads is checked against runs.length
  const int64_t* extent;  // kOffsetsJob: per batch, the data bytes or child rows
  void* out;
  int64_t* starts;  // kOffsetsJob only
  int64_t count;    // written by the call (see the kinds)
};

// The batches of a table: n_batches + 1 cumulative row starts from 0,
// non-decreasing (the binding checks them once per file).
struct Batches {
  const int64_t* starts;
  int64_t n_batches;
};

// ---------------------------------------------------------------------------
// 3. Entry points.  Each returns kOk or kOutOfRange (filling
//    *refusal), or kUnsupportedSize for a job of no known kind or width;
//    outputs may be partly written after a refusal.  thread_cap and
//    prefetch_distance mean what they mean for every gather.  bins (n
//    entries) receives the batch of every position; every job's runs have
//    the selection's batches.
// ---------------------------------------------------------------------------

// The rows of a take: position i is table row rows[i].  Refuses a row
// outside [0, starts[n_batches]) with kBadRow (value: the row; limit: the
// table's rows).  With no jobs, only the bins are written.
//
// work: the elements of the whole take this call is one walk of (every
// job of every walk over the selection), when the caller splits a take
// into walks; the team is sized from it when it exceeds the call's own
// positions, so that a take of many columns, each walk below the parallel
// threshold, still runs on a team.  0: the call's own positions.
TARNWICK_INTERNAL int take_rows(const Batches& t, const int64_t* rows, int64_t n, Job* jobs,
                                int n_jobs, int32_t* bins, int thread_cap,
                                int64_t prefetch_distance, Refusal* refusal, int64_t work = 0);

// A dense take of fixed-width jobs: each job's runs are first copied, at
// sequential speed, into one staging span of anonymous memory advised
// huge pages, and the rows gathered from there (a file in 4 KiB pages
// costs a page walk per random row; the span, in 2 MiB pages, almost
// none).  Jobs of widths 1, 2, 4 and 8 are staged together as records
// of up to 64 bytes, a row's fields side by side, and gathered a record
// per row (one miss per row, not one per column); any other job alone.
// One record or job at a time: the staging memory is at most the widest
// one's span (no more than its share of the result), and it is unmapped
// before the call returns or kept for the next call (columns_dense.h: one
// span, at most kKeptStaging bytes).  \pre every job is a kFixedJob
// whose runs hold each batch's rows (length[b] == starts[b + 1] -
// starts[b]); otherwise kUnsupportedSize before anything is written.
// Refuses a row outside the table as take_rows does; returns kNoMemory,
// having written nothing, when no staging span can be mapped (the caller
// walks instead).  bins are not written.
TARNWICK_INTERNAL int take_dense(const Batches& t, const int64_t* rows, int64_t n, Job* jobs,
                                 int n_jobs, int thread_cap, int64_t prefetch_distance,
                                 Refusal* refusal);

// Positions resolved by the caller (refuses a bin outside the batches).
TARNWICK_INTERNAL int take_positions(const Positions& p, int64_t n_batches, Job* jobs, int n_jobs,
                                     int32_t* bins, int thread_cap, int64_t prefetch_distance,
                                     Refusal* refusal, int64_t work = 0);

// Table rows start + i * step for i in [0, n) (step may be negative); the
// caller guarantees that the first and the last lie inside the table.
TARNWICK_INTERNAL int take_slice(const Batches& t, int64_t start, int64_t step, int64_t n,
                                 Job* jobs, int n_jobs, int32_t* bins, int thread_cap,
                                 int64_t prefetch_distance, Refusal* refusal);

// The rows whose mask byte is non-zero, in order: mask has starts[n_batches]
// bytes.  count_mask counts them in blocks of kMaskBlock rows (block_counts:
// ceil(rows / kMaskBlock) entries) and returns the total; take_mask needs
// those counts, and n must be their total.
constexpr int64_t kMaskBlock = int64_t(1) << 16;
TARNWICK_INTERNAL int64_t count_mask(const uint8_t* mask, int64_t n_rows, int64_t* block_counts,
                                     int thread_cap);
TARNWICK_INTERNAL int take_mask(const Batches& t, const uint8_t* mask, const int64_t* block_counts,
                                int64_t n, Job* jobs, int n_jobs, int32_t* bins, int thread_cap,
                                int64_t prefetch_distance, Refusal* refusal);

// The second passes of variable-width values and lists, over the bins and
// the starts and output offsets of an offsets job (offset_width 4 or 8;
// extent as for the job):
//   copy pass (values): copies each selected value's bytes to
//     out_data + out_offsets[i]; data[b] is the address of batch b's data.
//   expand pass (lists): child position out_offsets[i] + j reads child row
//     starts[i] + j of batch b.
// They read no offsets from the file: they check the starts and output
// offsets they are given against extent and their outputs, so no input
// (nor a file changed between the passes) moves a read or a write outside
// the runs and the outputs.
TARNWICK_INTERNAL int varwidth_copy(int64_t n_batches, int offset_width, const int64_t* extent,
                                    const int64_t* data, const int32_t* bins, int64_t n,
                                    const int64_t* starts, const void* out_offsets,
                                    uint8_t* out_data, int64_t out_size, int thread_cap,
                                    int64_t prefetch_distance, Refusal* refusal);
TARNWICK_INTERNAL int varwidth_expand(int64_t n_batches, int offset_width, const int64_t* extent,
                                      const int32_t* bins, int64_t n, const int64_t* starts,
                                      const void* out_offsets, int32_t* child_bins,
                                      int64_t* child_rows, int64_t n_child, int thread_cap,
                                      Refusal* refusal);

// The second passes of views (string_view, binary_view; columns_views.h),
// over the bins and the 16-byte views a fixed-width job gathered.  Batch
// b's data buffers are address[first[b] .. first[b + 1]), of size[...]
// bytes, each inside a mapping (the binding checks them at open).
struct ViewBuffers {
  const int64_t* first;  // n_batches + 1 entries
  const int64_t* address;
  const int64_t* size;
  int64_t n_batches;
};
//   place pass: checks every valid non-inline view against its batch's
//     buffers (kBadViewBuffer, kBadViewLength, kOffsetsOutside: value the
//     view's index, length or offset, limit the bound), clears null views,
//     keeps each source address (sources: n entries of scratch), and
//     rewrites the views to the result's buffers, laid end to end, each of
//     at most max_buffer bytes: *ends receives their ends, *total the
//     block's size.  valid: the result's bitmap, or nullptr.
//   copy pass: copies the values to out (out_size bytes, at least *total)
//     and sets each view's prefix from them.
TARNWICK_INTERNAL int views_place(const ViewBuffers& v, const int32_t* bins, int64_t n,
                                  uint8_t* views, const uint8_t* valid, int64_t* sources,
                                  int64_t max_buffer, std::vector<int64_t>* ends, int64_t* total,
                                  int thread_cap, Refusal* refusal);
TARNWICK_INTERNAL int views_copy(const int64_t* sources, uint8_t* views, int64_t n,
                                 const int64_t* ends, int64_t n_buffers, uint8_t* out,
                                 int64_t out_size, int thread_cap, int64_t prefetch_distance,
                                 Refusal* refusal);

// ---------------------------------------------------------------------------
// 4. File mappings.
// ---------------------------------------------------------------------------

// Huge pages are 2 MiB on x86-64: an aligned mapping lets the page cache's
// large folios be mapped by single page-table entries.
constexpr int64_t kMappingAlignment = int64_t(2) << 20;

// Maps `size` bytes of the file open as fd read-only at a 2 MiB-aligned
// address and advises huge pages.  \post *base is the mapping (nullptr for
// size 0); returns 0 or an errno value.
TARNWICK_INTERNAL int map_file(int fd, int64_t size, const uint8_t** base);
TARNWICK_INTERNAL void unmap_file(const uint8_t* base, int64_t size);
// Metadata reads: with metadata = true, faults read single 4 KiB pages
// (huge-page advice would make every fault read its whole 2 MiB folio, and
// read-around megabytes more, so reading the metadata of a file of many
// batches would read its batch bodies too).  metadata = false maps the file
// afresh at the same address (the same bytes: pointers into the mapping
// stay valid), so that no page table left by the metadata faults keeps a
// 2 MiB region from being mapped by one entry, and restores huge-page
// advice and read-around.  \pre base and size are those of map_file(fd).
TARNWICK_INTERNAL int advise_metadata(int fd, const uint8_t* base, int64_t size, bool metadata);

// Huge pages for mappings' page cache, on a thread of its own: every
// 2 MiB extent of the n mappings (bases[k], sizes[k]) that is wholly
// resident is collapsed into one huge page (MADV_COLLAPSE, Linux 6.1),
// extent by extent, at the lowest priority.  A file written by small writes
// sits in the page cache as 4 KiB pages, which khugepaged gathers into huge
// ones at 16 MB per 10 s; a random take over such a mapping misses the TLB
// on nearly every row.  Extents not resident are left alone (collapsing one
// would read it from the device), and a kernel without the call ends the
// work at its first refusal.  The work never touches the mappings' bytes:
// a file cut short under it costs no signal.  nullptr when no thread could
// be started.  \pre the mappings outlive the work (stop_huge_pages).
struct HugePageWork;
TARNWICK_INTERNAL HugePageWork* start_huge_pages(const uint8_t* const* bases,
                                                 const int64_t* sizes, int64_t n);
// The bytes collapsed so far (wait: once the work has ended).
TARNWICK_INTERNAL int64_t huge_pages_done(HugePageWork* work, bool wait);
// Ends the work (within one extent's collapse) and frees it.  In a child
// forked since the start, where the thread does not exist, the record is
// left as it is.
TARNWICK_INTERNAL void stop_huge_pages(HugePageWork* work);

}  // namespace tarnwick::columns

// The kernel templates (tarnwick/internal/columns_*.h) are written in the
// engine's frame.
namespace tarnwick::columns::detail {
using tarnwick::detail::FirstRefusal;
using tarnwick::detail::kMaxTeam;
using tarnwick::detail::outcome;
using tarnwick::detail::pointer;
using tarnwick::detail::prefetch;
using tarnwick::detail::Range;
using tarnwick::detail::run_phased;
}  // namespace tarnwick::columns::detail
