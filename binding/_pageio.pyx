# cython: language_level=3, binding=True, annotation_typing=False, embedsignature=False
# distutils: language = c++
"""The pages a gather will touch, and reading them before it does.

A gather over a file that is not in the page cache waits for one page fault
at a time, and every fault reads far more than its page.  Before gathering,
a caller describes what it will touch as a `PagePlan` (the distinct pages of
the file, as merged runs): `plan_ranges` for byte ranges, `plan_positions`
for elements of a fixed-width buffer, and for variable-width columns in two
rounds, `plan_offset_entries` (the offsets of the rows), then, once those are
resident, `plan_offset_data` (the data the offsets point to).  `prefetch`
then checks which of those pages are resident and reads the rest: sparse
selections page by page with many reads in flight (io_uring where the kernel
allows it, readahead(2) otherwise), dense ones as large reads in order.

The environment variable TARNWICK_PAGEIO_FALLBACK=1 forces the path without
io_uring.  Nothing here holds the interpreter lock while it reads.
"""

cimport numpy as cnp
from libc.stdint cimport int32_t, int64_t, uint8_t, uintptr_t
from libcpp cimport bool as cbool
from libcpp.vector cimport vector

cimport tarnwick_pageio as tp

import numpy as np

cnp.import_array()

PAGE_SIZE = tp.page_size()

# In the order of the enumerations of page_io.h.
_POLICIES = {"auto": 0, "sparse": 1, "dense": 2}
_POLICY_NAMES = ("auto", "sparse", "dense")
_METHOD_NAMES = ("none", "io_uring", "readahead", "sequential")


cdef class PagePlan:
    """Distinct pages of a file (units of PAGE_SIZE bytes) as sorted runs
    that neither overlap nor abut."""
    cdef tp.PagePlan plan

    @property
    def pages(self):
        """How many distinct pages."""
        return self.plan.pages

    @property
    def first_page(self):
        return self.plan.first_page()

    @property
    def end_page(self):
        return self.plan.end_page()

    @property
    def span_pages(self):
        """Pages from the first touched to the last, touched or not."""
        return self.plan.span_pages()

    @property
    def runs(self):
        """(k, 2) int64 array of (first page, count)."""
        out = np.empty((self.plan.runs.size(), 2), np.int64)
        cdef int64_t[:, ::1] o = out
        cdef size_t i
        for i in range(self.plan.runs.size()):
            o[i, 0] = self.plan.runs[i].first
            o[i, 1] = self.plan.runs[i].count
        return out

    def page_numbers(self):
        """Every page of the plan, ascending."""
        out = np.empty(self.plan.pages, np.int64)
        cdef int64_t[::1] o = out
        cdef int64_t k = 0, p
        cdef size_t i
        for i in range(self.plan.runs.size()):
            for p in range(self.plan.runs[i].first,
                           self.plan.runs[i].first + self.plan.runs[i].count):
                o[k] = p
                k += 1
        return out

    def windows(self, int64_t max_bytes):
        """Boundaries b (pages) of windows [b[k], b[k+1]) that cover the
        plan, each spanning at most max_bytes, none without a touched page:
        for a dense gather in windows bounded in memory, `prefetch(...,
        window=(b[k], b[k+1]))` before gathering the rows of window k."""
        if max_bytes < PAGE_SIZE:
            raise ValueError(f"a window holds at least one page ({PAGE_SIZE} bytes), "
                             f"not {max_bytes}")
        cdef vector[int64_t] b = tp.plan_windows(self.plan, max_bytes // PAGE_SIZE)
        return np.asarray([b[i] for i in range(b.size())], dtype=np.int64)

    @staticmethod
    def merge(*plans):
        """The union of plans (of one file): one prefetch for every buffer a
        take touches keeps the most reads in flight."""
        cdef vector[const tp.PagePlan*] ps
        cdef PagePlan p
        for obj in plans:
            if not isinstance(obj, PagePlan):
                raise TypeError(f"merge takes PagePlan objects, not {type(obj).__name__}")
            p = obj
            ps.push_back(&p.plan)
        cdef PagePlan out = PagePlan.__new__(PagePlan)
        out.plan = tp.merge_plans(ps)
        return out

    def __repr__(self):
        return (f"PagePlan({self.plan.pages} pages in {self.plan.runs.size()} runs, "
                f"span {self.plan.span_pages()})")


def _positions(positions):
    arr = np.asarray(positions)
    if arr.dtype.kind not in "iu" and not (arr.size == 0 and arr.dtype.kind == "f"):
        raise TypeError(f"positions must be integers, not {arr.dtype}")
    # Unsigned values past int64 wrap to negatives, which are refused below.
    # Aligned as well: a one-element view of packed records counts as
    # contiguous, yet its element may sit at any byte.
    return np.require(arr.reshape(-1), np.int64, ("C", "A"))


cdef _raise_refusal(int status, tp.PlanRefusal refusal, str what, int64_t limit):
    where = f" ({what})" if what else ""
    if status == tp.kPlanNegativeRange:
        if refusal.index < 0:
            raise ValueError(f"the buffer's place in the file is invalid{where}: "
                             f"offset {refusal.value}")
        raise ValueError(f"range {refusal.index} is invalid{where}: {refusal.value}")
    if status == tp.kPlanPositionOutside:
        raise IndexError(f"position {refusal.value} (at {refusal.index}) is outside the "
                         f"{limit} rows{where}")
    if status == tp.kPlanBatchOutside:
        raise IndexError(f"batch {refusal.value} (at {refusal.index}) is outside the "
                         f"{limit} batches{where}")
    raise ValueError(f"the offsets of row {refusal.value} are damaged{where}: decreasing, "
                     f"negative or past the data")


cdef tuple _ranges(starts, lengths):
    # Byte ranges as two int64 vectors of one length.
    s = _positions(starts)
    n = _positions(lengths)
    if s.shape[0] != n.shape[0]:
        raise ValueError(f"{s.shape[0]} starts but {n.shape[0]} lengths")
    return s, n


def plan_ranges(starts, lengths, str what=""):
    """The pages of byte ranges [starts[i], starts[i] + lengths[i]) of the
    file."""
    s, n = _ranges(starts, lengths)
    cdef const int64_t[::1] sv = s
    cdef const int64_t[::1] nv = n
    cdef PagePlan out = PagePlan.__new__(PagePlan)
    cdef tp.PlanRefusal refusal
    cdef int status
    cdef int64_t count = s.shape[0]
    with nogil:
        status = tp.plan_ranges(&sv[0] if count else NULL, &nv[0] if count else NULL, count,
                                &out.plan, &refusal)
    if status != tp.kPlanOk:
        _raise_refusal(status, refusal, what, 0)
    return out


ctypedef int (*_PositionPlanner)(const tp.BufferPlace&, const int64_t*, int64_t,
                                 tp.PagePlan*, tp.PlanRefusal*) noexcept nogil


cdef PagePlan _plan_at_positions(_PositionPlanner planner, positions, int64_t width,
                                 int64_t n_elements, int64_t file_offset, str what):
    """The plan `planner` makes of the elements (or offset entries) at
    positions of a buffer of n_elements of `width` bytes at file_offset."""
    p = _positions(positions)
    cdef const int64_t[::1] pv = p
    cdef tp.BufferPlace place
    place.file_offset = file_offset
    place.n_elements = n_elements
    place.width = width
    cdef PagePlan out = PagePlan.__new__(PagePlan)
    cdef tp.PlanRefusal refusal
    cdef int status
    cdef int64_t count = p.shape[0]
    with nogil:
        status = planner(place, &pv[0] if count else NULL, count, &out.plan, &refusal)
    if status != tp.kPlanOk:
        _raise_refusal(status, refusal, what, n_elements)
    return out


def plan_positions(positions, int64_t width, int64_t n_elements, int64_t file_offset=0,
                   str what=""):
    """The pages of elements at `positions` of a buffer of n_elements
    elements of `width` bytes at byte file_offset of the file.  For a
    validity bitmap, pass positions // 8 and width 1."""
    return _plan_at_positions(tp.plan_positions, positions, width, n_elements, file_offset,
                              what)


def plan_batched(bins, rows, batch_offsets, batch_rows, int64_t element_bits,
                 int64_t entries=1, str what=""):
    """The pages of one buffer of a column across batches, for rows as a
    take resolves them: rows[i] of batch bins[i].  batch_offsets and
    batch_rows: per batch, where the buffer starts in the file and how many
    rows it holds.  element_bits: 1 for a validity bitmap, 8 * width for
    values; entries 2 for offsets (entries r and r + 1)."""
    if not (element_bits == 1 or (element_bits % 8 == 0 and 8 <= element_bits <= 512)):
        raise ValueError(f"element_bits is 1 or a multiple of 8 up to 512, not {element_bits}")
    if entries not in (1, 2):
        raise ValueError(f"entries is 1 or 2, not {entries}")
    r = _positions(rows)
    offs = _positions(batch_offsets)
    counts = _positions(batch_rows)
    b = _positions(bins)
    if b.shape[0] != r.shape[0]:
        raise ValueError(f"{b.shape[0]} bins but {r.shape[0]} rows")
    if offs.shape[0] != counts.shape[0]:
        raise ValueError(f"{offs.shape[0]} batch offsets but {counts.shape[0]} batch row counts")
    if b.shape[0]:
        # Checked before narrowing to the kernels' int32 bins.
        bad = np.flatnonzero((b < 0) | (b >= offs.shape[0]))
        if bad.size:
            raise IndexError(f"batch {b[bad[0]]} (at {bad[0]}) is outside the {offs.shape[0]} "
                             f"batches{' (' + what + ')' if what else ''}")
    b = b.astype(np.int32)
    cdef const int32_t[::1] bv = b
    cdef const int64_t[::1] rv = r
    cdef const int64_t[::1] ov = offs
    cdef const int64_t[::1] cv = counts
    cdef tp.BatchedBuffer buf
    buf.n_batches = offs.shape[0]
    buf.file_offset = &ov[0] if buf.n_batches else NULL
    buf.n_rows = &cv[0] if buf.n_batches else NULL
    buf.element_bits = element_bits
    buf.entries = entries
    cdef PagePlan out = PagePlan.__new__(PagePlan)
    cdef tp.PlanRefusal refusal
    cdef int status
    cdef int64_t count = r.shape[0]
    with nogil:
        status = tp.plan_batched(buf, &bv[0] if count else NULL, &rv[0] if count else NULL,
                                 count, &out.plan, &refusal)
    if status == tp.kPlanPositionOutside:
        rows_there = counts[b[refusal.index]]
        raise IndexError(f"row {refusal.value} (at {refusal.index}) is outside the {rows_there} "
                         f"rows of batch {b[refusal.index]}{' (' + what + ')' if what else ''}")
    if status != tp.kPlanOk:
        _raise_refusal(status, refusal, what, buf.n_batches)
    return out


def plan_offset_entries(positions, int64_t n_rows, int64_t width, int64_t file_offset=0,
                        str what=""):
    """The pages of the offsets (entries p and p + 1, `width` 4 or 8 bytes)
    of rows at `positions`, the offsets buffer starting at byte file_offset."""
    if width not in (4, 8):
        raise ValueError(f"offsets are 4 or 8 bytes wide, not {width}")
    return _plan_at_positions(tp.plan_offset_entries, positions, width, n_rows, file_offset,
                              what)


def plan_offset_data(offsets, positions, int64_t data_offset, int64_t data_length,
                     str what=""):
    """The pages of the data of rows at `positions`: bytes
    [offsets[p], offsets[p + 1]) of a data buffer of data_length bytes at
    byte data_offset of the file.  `offsets` (int32 or int64, one entry more
    than rows) is read here: prefetch its pages first."""
    arr = np.asarray(offsets)
    if arr.ndim != 1 or arr.dtype not in (np.dtype(np.int32), np.dtype(np.int64)):
        raise TypeError(f"offsets must be a 1-D int32 or int64 array, not {arr.dtype} "
                        f"with {arr.ndim} dimensions")
    if arr.shape[0] == 0:
        raise ValueError(f"offsets need at least one entry{' (' + what + ')' if what else ''}")
    arr = np.ascontiguousarray(arr)
    p = _positions(positions)
    cdef const int64_t[::1] pv = p
    cdef cnp.ndarray a = arr
    cdef const void* values = cnp.PyArray_DATA(a)
    cdef tp.BufferPlace place
    place.file_offset = 0
    place.n_elements = arr.shape[0] - 1
    place.width = arr.dtype.itemsize
    cdef PagePlan out = PagePlan.__new__(PagePlan)
    cdef tp.PlanRefusal refusal
    cdef int status
    cdef int64_t count = p.shape[0]
    with nogil:
        status = tp.plan_offset_data(place, values, data_offset, data_length,
                                     &pv[0] if count else NULL, count, &out.plan, &refusal)
    if status != tp.kPlanOk:
        _raise_refusal(status, refusal, what, place.n_elements)
    return out


include "held_buffer.pxi"
include "ipc_headers.pxi"


cdef tp.MappedFile _mapped(HeldBuffer held, int fd, int64_t file_offset):
    cdef tp.MappedFile f
    f.address = <const uint8_t*>held.view.buf
    f.length = held.view.len
    f.file_offset = file_offset
    f.fd = fd
    return f


def will_need(mapping, starts, lengths):
    """Asks for the pages of byte ranges [starts[i], starts[i] + lengths[i])
    of `mapping` (a buffer whose byte 0 is byte 0 of a file) without waiting
    for them: the page faults that read them next find them read, or in
    flight.  Ranges past the buffer ask for nothing; a negative one, for
    nothing at all.  Returns the runs of pages asked for."""
    s, n = _ranges(starts, lengths)
    cdef const int64_t[::1] sv = s
    cdef const int64_t[::1] nv = n
    cdef tp.PagePlan plan
    cdef tp.PlanRefusal refusal
    cdef int64_t count = s.shape[0], asked = 0
    cdef HeldBuffer held = HeldBuffer(mapping)
    cdef tp.MappedFile f = _mapped(held, -1, 0)
    cdef int status
    with nogil:
        status = tp.plan_ranges(&sv[0] if count else NULL, &nv[0] if count else NULL, count,
                                &plan, &refusal)
        if status == tp.kPlanOk:
            asked = tp.will_need(f, plan)
    del held
    return asked


def prefetch(mapping, int fd, PagePlan plan not None, int64_t file_offset=0, str policy="auto",
             window=None, double dense_share=0.2, int queue_depth=128,
             int64_t dense_request=0, int64_t sparse_gap_pages=0, int64_t probe_runs=0):
    """Makes the plan's pages resident in the page cache.

    mapping: the mapped bytes (any object with the buffer protocol: a
    Source's array(), an mmap.mmap, a np.memmap), holding byte file_offset of
    the file at its start; fd: a descriptor of that file.  policy: "auto"
    (dense when the plan touches at least dense_share of its span's pages),
    "sparse" or "dense".  window: (first page, end page) to read only that
    part (see PagePlan.windows).  probe_runs: k > 0 checks k runs spread
    over the plan first and, when none is resident, reads every run without
    checking the others (for plans resident or evicted as a whole).

    Returns a dict: pages (touched, in the window), resident_before,
    requests, bytes_requested, failed_requests (left to page faults),
    policy, method ("io_uring" or "readahead" for sparse plans,
    "sequential" for dense ones, "none" when everything was resident).
    """
    if policy not in _POLICIES:
        raise ValueError(f"policy must be one of {sorted(_POLICIES)}, not {policy!r}")
    if not 0.0 <= dense_share <= 1.0:
        raise ValueError(f"dense_share must lie in [0, 1], not {dense_share}")
    if queue_depth < 1 or queue_depth > 4096:
        raise ValueError(f"queue_depth must lie in [1, 4096], not {queue_depth}")
    cdef tp.PrefetchOptions options
    options.policy = <tp.Policy><int>_POLICIES[policy]
    options.dense_share = dense_share
    options.queue_depth = queue_depth
    if not 0 <= sparse_gap_pages <= 1024:
        raise ValueError(f"sparse_gap_pages must lie in [0, 1024], not {sparse_gap_pages}")
    options.sparse_gap_pages = sparse_gap_pages
    if probe_runs < 0:
        raise ValueError(f"probe_runs must not be negative, not {probe_runs}")
    options.probe_runs = probe_runs
    if dense_request:
        if not PAGE_SIZE <= dense_request <= (64 << 20):
            raise ValueError(f"dense_request must lie in [{PAGE_SIZE}, 64 MiB], "
                             f"not {dense_request}")
        options.dense_request = dense_request
    if window is not None:
        lo, hi = window
        if not 0 <= lo < hi:
            raise ValueError(f"a window is (first page, end page) with 0 <= first < end, "
                             f"not {window!r}")
        options.window_first = lo
        options.window_end = hi
    cdef HeldBuffer held = HeldBuffer(mapping)
    cdef tp.MappedFile f = _mapped(held, fd, file_offset)
    cdef tp.PrefetchStats stats
    cdef int status
    with nogil:
        status = tp.prefetch(f, plan.plan, options, &stats)
    del held
    if status == tp.kPrefetchMisaligned:
        raise ValueError(f"the mapping at {<uintptr_t>f.address:#x} cannot hold byte "
                         f"{file_offset} of a file: file mappings are page aligned")
    if status == tp.kPrefetchOutsideMapping:
        raise ValueError(f"the plan's pages [{plan.plan.first_page()}, "
                         f"{plan.plan.end_page()}) reach outside the mapped bytes "
                         f"[{file_offset}, {file_offset + f.length})")
    if status == tp.kPrefetchNoResidency:
        raise ValueError("the mapping's pages cannot be checked (mincore refused them)")
    return {"pages": stats.pages, "resident_before": stats.resident_before,
            "requests": stats.requests, "bytes_requested": stats.bytes_requested,
            "failed_requests": stats.failed_requests,
            "policy": _POLICY_NAMES[<int>stats.policy], "method": _METHOD_NAMES[<int>stats.method]}


def resident_pages(mapping, PagePlan plan not None, int64_t file_offset=0):
    """How many of the plan's pages are resident (mincore)."""
    cdef HeldBuffer held = HeldBuffer(mapping)
    cdef tp.MappedFile f = _mapped(held, -1, file_offset)
    cdef int64_t n
    with nogil:
        n = tp.resident_pages(f, plan.plan)
    if n < 0:
        raise ValueError("the plan's pages lie outside the mapping, or it is not page aligned")
    return n


def io_uring_usable():
    """Whether this process may set up an io_uring now (kernel, seccomp and
    sysctl allow it), whatever TARNWICK_PAGEIO_FALLBACK says."""
    return tp.io_uring_usable()


def _read_at(int fd, offsets, int64_t size, int depth=64):
    """For measurements of the device: reads `size` bytes at each offset
    with `depth` in flight.  Returns (bytes read, whether io_uring served)."""
    o = _positions(offsets)
    if size <= 0 or size > (64 << 20):
        raise ValueError(f"size must lie in (0, 64 MiB], not {size}")
    cdef const int64_t[::1] ov = o
    cdef int64_t count = o.shape[0], got
    cdef cbool ring = False
    if count == 0:
        return 0, False
    with nogil:
        got = tp.read_at(fd, &ov[0], count, size, depth, &ring)
    if got < 0:
        raise OSError(f"a read of {size} bytes failed (descriptor {fd})")
    return got, bool(ring)
