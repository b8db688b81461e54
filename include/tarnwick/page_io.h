// Reading the pages a gather will touch before it touches them.
//
// A gather that faults pages of a cold file in one at a time waits for each
// read in turn, and the kernel reads megabytes around each fault.  Here a
// caller first turns what it will touch (byte ranges, or positions of fixed
// width elements, or the data ranges behind offsets) into the distinct pages
// of the file and their merged runs, then asks for the pages that are not
// resident with many reads in flight; the gather afterwards runs on resident
// memory.
//
// Everything here runs without the interpreter lock and allocates only
// bounded scratch (the page set, one read buffer).
#pragma once

#include <cstdint>
#include <vector>

namespace tarnwick::page_io {

// The unit of residency (mincore) and of the page sets: the system page.
int64_t page_size();

// A run of consecutive file pages [first, first + count).
struct PageRun {
  int64_t first;
  int64_t count;
};

// Distinct pages touched, as sorted runs that neither overlap nor abut.
struct PagePlan {
  std::vector<PageRun> runs;
  int64_t pages = 0;  // sum of the runs' counts

  int64_t first_page() const { return runs.empty() ? 0 : runs.front().first; }
  int64_t end_page() const { return runs.empty() ? 0 : runs.back().first + runs.back().count; }
  int64_t span_pages() const { return end_page() - first_page(); }
};

// Why a plan could not be built: the first offending input, for the message.
struct PlanRefusal {
  int64_t index = -1;  // which position (or range)
  int64_t value = 0;   // its offending value
};

enum PlanStatus : int {
  kPlanOk = 0,
  kPlanNegativeRange = 1,   // a range with start < 0 or length < 0, or its end overflows
  kPlanPositionOutside = 2, // a position outside [0, n_elements)
  kPlanOffsetsDamaged = 3,  // offsets decreasing, negative, or past the data buffer
  kPlanBatchOutside = 4,    // a bin outside [0, n_batches)
};

// Byte ranges [start[i], start[i] + length[i]) of the file; empty ranges
// touch nothing.
int plan_ranges(const int64_t* start, const int64_t* length, int64_t n, PagePlan* plan,
                PlanRefusal* refusal);

// Where a buffer of fixed-width elements, or a buffer of offsets and its
// data, lies in the file; the parameters that travel together.
struct BufferPlace {
  int64_t file_offset;  // of element 0 (or of offset 0)
  int64_t n_elements;   // elements (for offsets: entries minus one, the rows)
  int64_t width;        // bytes per element (for offsets: 4 or 8)
};

// The pages of elements at `positions` (any order, repeats allowed).
int plan_positions(const BufferPlace& buffer, const int64_t* positions, int64_t n,
                   PagePlan* plan, PlanRefusal* refusal);

// The pages of the offsets of rows at `positions`: entries p and p + 1.
int plan_offset_entries(const BufferPlace& offsets, const int64_t* positions, int64_t n,
                        PagePlan* plan, PlanRefusal* refusal);

// One buffer of a column in every batch, as a take sees it after its batch
// search: each position's batch (bin) and row in that batch.
struct BatchedBuffer {
  const int64_t* file_offset;  // per batch: where the buffer starts in the file
  const int64_t* n_rows;       // per batch: rows the buffer holds
  int64_t n_batches;
  int64_t element_bits;        // 1 for a validity bitmap, 8 * width otherwise
  int64_t entries;             // elements per row read: 1, or 2 for offsets
};

// The pages of rows[i] of batch bins[i] for each i.
int plan_batched(const BatchedBuffer& buffer, const int32_t* bins, const int64_t* rows,
                 int64_t n, PagePlan* plan, PlanRefusal* refusal);

// The pages of the data of rows at `positions`, read from the offsets
// (which must be resident by then, or they fault): bytes
// [offsets[p], offsets[p + 1]) of the data buffer at data_offset, checked
// against data_length.
int plan_offset_data(const BufferPlace& offsets, const void* offset_values,
                     int64_t data_offset, int64_t data_length, const int64_t* positions,
                     int64_t n, PagePlan* plan, PlanRefusal* refusal);

// The union of plans.
PagePlan merge_plans(const std::vector<const PagePlan*>& plans);

// Window boundaries [w[k], w[k+1]) in pages, each spanning at most
// max_pages, that split the plan for a gather in windows bounded in memory.
std::vector<int64_t> plan_windows(const PagePlan& plan, int64_t max_pages);

// A file and where (part of) it is mapped: byte `file_offset` of the file is
// at `address`, for `length` bytes.  address - file_offset must be page
// aligned, as it is for any file mapping.
struct MappedFile {
  const uint8_t* address;
  int64_t length;
  int64_t file_offset;
  int fd;
};

enum class Policy : int { kAuto = 0, kSparse = 1, kDense = 2 };
enum class Method : int { kNone = 0, kIoUring = 1, kReadahead = 2, kSequential = 3 };

struct PrefetchOptions {
  Policy policy = Policy::kAuto;
  // Auto chooses dense when the touched pages are at least this share of the
  // span's pages.  Measured on a virtio disk, since a dense span is read at
  // ~4.7 GB/s (see drop_islands): a 610 MiB file at 17% 194 ms sparse
  // against 234-273 dense, at 23% 230 against 168-422 (a shared disk), at
  // 27% 276-288 against 209-243; 10^3 rows of a 96 MiB file of seven
  // columns 51-54 ms sparse, 35-38 dense (pyarrow reading the batches they
  // fall in: 37 ms).
  double dense_share = 0.2;
  // Reads in flight (io_uring): measured on a virtio disk, 10^4 random
  // rows of a 610 MiB file took 190 ms at 64, 140 ms at 128 to 512; again
  // (medians of 6) 119 ms at 128, 114 ms at 256.
  int queue_depth = 128;
  int64_t sparse_request = 128 << 10;  // the largest read of a sparse run
  // Missing runs this close are read as one.  Measured, 10^4 random rows
  // of a 610 MiB file (18,806 pages in 16,549 runs), medians of 6: 119 ms
  // apart, 128 ms with gaps of 2 pages joined (12,755 reads, 95 MiB), 137
  // ms so at 256 in flight; the device's own 4 KiB reads of those pages
  // (O_DIRECT) took 96 ms at 128 in flight, 129 ms at 64.  Fewer, larger
  // reads do not pay here: off unless asked for.
  int64_t sparse_gap_pages = 0;
  int64_t dense_request = 1 << 20;     // the read size over a dense span
  // Resident pages this close together are read again with their
  // neighbours in a dense span (dropped first: the read-ahead restarts
  // small after each page it finds cached), so that its reads stay large.
  int64_t dense_gap_pages = 64;
  // Restrict to pages [window_first, window_end) (both 0: no window).
  int64_t window_first = 0;
  int64_t window_end = 0;
  bool allow_io_uring = true;  // false, or TARNWICK_PAGEIO_FALLBACK=1 set, forces the fallback
  // With k > 0, a plan of more runs is first probed at k runs spread over
  // it; when none of them holds a resident page, every run is read without
  // checking the others (resident_before then counts the probed pages).
  // For plans that are resident or evicted as a whole, such as a file's
  // message headers: a mincore per run cost 2 ms of the 20 ms read of
  // 1,920 evicted headers, and a read of a resident page is a copy.
  int64_t probe_runs = 0;
};

struct PrefetchStats {
  int64_t pages = 0;           // touched pages considered (inside the window)
  int64_t resident_before = 0; // of those, resident at the check
  int64_t requests = 0;        // reads (or readahead calls) issued
  int64_t bytes_requested = 0;
  int64_t bytes_read = 0;      // what the reads that waited returned (ring and pread)
  int64_t failed_requests = 0; // reads the kernel refused: left to page faults
  Policy policy = Policy::kAuto;
  Method method = Method::kNone;
};

enum PrefetchStatus : int {
  kPrefetchOk = 0,
  kPrefetchOutsideMapping = 1,  // a planned page lies outside the mapped bytes
  kPrefetchMisaligned = 2,      // address - file_offset is not page aligned
  kPrefetchNoResidency = 3,     // mincore failed: the address range is not mapped
};

// Makes the planned pages resident: checks residency (mincore over the
// runs), then reads what is missing.  Sparse: only those pages, MADV_RANDOM
// on the mapping, io_uring with many reads in flight where the kernel
// allows it, else readahead(2) per run, then a read of each run to wait.
// Dense: the missing part of the span in large reads in order, with the
// kernel's read-ahead: at most one read-ahead window is read past the span.  A read
// the kernel refuses is not an error: the gather faults that page in.
int prefetch(const MappedFile& file, const PagePlan& plan, const PrefetchOptions& options,
             PrefetchStats* stats);

// Whether every page of the mapped bytes is resident; stops at the first
// missing one (a cold file costs one mincore call, not one per gigabyte).
bool wholly_resident(const MappedFile& file);

// Asks for the planned pages without waiting for them (MADV_WILLNEED per
// run, each read exactly under random advice), for reads that come next
// through page faults in an order only the caller knows, such as a file's
// metadata while it is opened.  Runs past the mapping are clipped; the
// count of runs asked for.
int64_t will_need(const MappedFile& file, const PagePlan& plan);

// Resident pages among the planned ones (mincore), or -1 when the range is
// not mapped.
int64_t resident_pages(const MappedFile& file, const PagePlan& plan);

// For measuring the device's own limit: reads of `size` bytes at each
// offset with up to `depth` in flight (io_uring; one at a time without it),
// through fd as given (open it with O_DIRECT to bypass the page cache).
// Returns the bytes read, or -1 when a read failed; *used_ring tells how.
int64_t read_at(int fd, const int64_t* offsets, int64_t n, int64_t size, int depth,
                bool* used_ring);

// Whether an io_uring can be set up here now (kernel, seccomp, sysctl).
bool io_uring_usable();

}  // namespace tarnwick::page_io
