# cython: language_level=3, binding=True, annotation_typing=False, embedsignature=False
# distutils: language = c++
"""Column kernels and file sources of the tarnwick reader.

The reader (tarnwick.reader) maps Arrow IPC files with `Mapping` (or reads
them in place from memory with `Memory`), describes each buffer of each
column as per-batch `Runs` validated against those sources once, and each
column as a tree of `Node`s over those runs.  `Columns` takes, slices and
filters many columns at once: one kernel call fills every buffer of every
column at a level of nesting, and the result reaches pyarrow as one
RecordBatch through the Arrow C data interface.  `locate` finds each
selected row's batch (over `RowStarts`, checked once); `take_values`,
`take_bits`, `take_varwidth` and `take_children` gather one buffer each into
new NumPy arrays at positions a caller resolved.

No input reaches outside the sources or the outputs: runs are checked when
they are built, and every bin, row and offset a kernel reads is checked as
it is read.  A refusal raises IndexError (a row outside the table or its
batch) or ValueError (a damaged file: the message names the column and the
batch).
"""

cimport numpy as cnp
from libc.stdint cimport int32_t, int64_t, uint8_t, uint64_t, uintptr_t, INT64_MAX
from posix.unistd cimport close as c_close
from posix.stat cimport struct_stat, fstat as c_fstat, stat as c_stat
from posix.time cimport clock_gettime, timespec, CLOCK_MONOTONIC

cimport tarnwick_columns as columns
from libcpp.vector cimport vector
cimport tarnwick_pageio as tp

import os
import stat as _stat
import weakref

import numpy as np

cnp.import_array()


class FileChangedError(ValueError):
    """A mapped file was truncated, modified or replaced after it was opened."""


# ---------------------------------------------------------------------------
# Sources: the bytes of one IPC file, mapped or in memory.
# ---------------------------------------------------------------------------

cdef class Source:
    """The bytes of one Arrow IPC file, which runs may point into: a file
    mapping (`Mapping`) or a buffer in memory (`Memory`).

    `array()` views them as a read-only uint8 array whose base is the source:
    the bytes stay valid until the last such array and the source itself
    are gone.
    """
    cdef const uint8_t* base
    cdef int64_t size

    def __cinit__(self, *args, **kwargs):
        self.base = NULL
        self.size = 0

    @property
    def address(self):
        """The first byte, as an integer address (0 when empty)."""
        return <uintptr_t>self.base

    @property
    def size(self):
        return self.size

    def array(self):
        """All bytes as a read-only 1-D uint8 array based on this source."""
        cdef cnp.npy_intp dims[1]
        if self.size == 0:
            empty = np.empty(0, np.uint8)
            empty.flags.writeable = False
            return empty
        dims[0] = <cnp.npy_intp>self.size
        cdef cnp.ndarray arr = cnp.PyArray_SimpleNewFromData(1, dims, cnp.NPY_UINT8,
                                                             <void*>self.base)
        cnp.PyArray_CLEARFLAGS(arr, cnp.NPY_ARRAY_WRITEABLE)
        cnp.set_array_base(arr, self)
        return arr

    @property
    def descriptor(self):
        """The open file's descriptor, for reads past the mapping (-1: bytes
        in memory)."""
        return -1

    def advise_metadata(self, bint metadata):
        """Page-cache advice for reading metadata (see Mapping); nothing to
        do for bytes already in memory."""

    def check_unchanged(self):
        """Raise FileChangedError when the bytes can no longer be read as
        they were opened; bytes in memory are held by reference and cannot
        be truncated or replaced."""


# Whether readers back their mappings' resident extents by huge pages
# (HugePages); TARNWICK_HUGE_PAGES=0 in the environment turns it off.
cdef bint _huge_pages_enabled = os.environ.get("TARNWICK_HUGE_PAGES", "1") != "0"


def huge_pages_enabled(value=None):
    """Whether a reader's first take starts backing its mapped files'
    resident extents by huge pages; with value, sets it and returns the
    previous setting.  Work already started keeps on."""
    global _huge_pages_enabled
    previous = _huge_pages_enabled
    if value is not None:
        _huge_pages_enabled = bool(value)
    return previous


cdef class Mapping(Source):
    """A whole file mapped read-only at a 2 MiB-aligned address, with huge
    pages advised.  The file stays mapped until the last array of `array()`
    and the mapping itself are gone, and stays open for `check_unchanged`.
    """
    cdef int fd
    cdef readonly object path
    cdef bytes encoded_path
    cdef tuple identity
    cdef struct_stat opened
    # Whether every page was resident at the last whole-file check, and
    # when to check again (monotonic seconds): see _known_resident.
    cdef bint resident
    cdef double check_after

    def __cinit__(self, path):
        self.fd = -1
        self.resident, self.check_after = False, -1e300
        self.path = os.fspath(path)
        # Without O_NONBLOCK, opening a FIFO waits for a writer, for good;
        # a regular file's reads ignore the flag.
        self.fd = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK)
        st = os.fstat(self.fd)
        if not _stat.S_ISREG(st.st_mode):
            raise ValueError(f"{self.path!r} is not a regular file")
        self.size = st.st_size
        # The status-change time too: a write, or a utime() restoring the
        # modification time after one, sets it to the clock, and nothing
        # short of setting the clock sets it back.
        self.identity = (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
        self.encoded_path = os.fsencode(self.path)
        if c_fstat(self.fd, &self.opened) != 0:
            raise OSError("fstat failed", self.path)
        cdef const uint8_t* base = NULL
        cdef int error = columns.map_file(self.fd, self.size, &base)
        if error != 0:
            raise OSError(error, os.strerror(error), self.path)
        self.base = base

    def __dealloc__(self):
        columns.unmap_file(self.base, self.size)
        if self.fd >= 0:
            c_close(self.fd)

    @property
    def descriptor(self):
        return self.fd

    def advise_metadata(self, bint metadata):
        """With True, page faults read single 4 KiB pages (no huge pages, no
        read-around), so that reading a file's metadata reads none of its
        batch bodies; False maps the file afresh at the same address, with
        huge pages and read-around, for the gathers."""
        cdef int error = columns.advise_metadata(self.fd, self.base, self.size, metadata)
        if error != 0:
            raise OSError(error, os.strerror(error), self.path)

    def check_unchanged(self):
        """Raise FileChangedError when the file was truncated, written or
        replaced since it was mapped.  Two system calls: a take checks it
        before reading, since reading a truncated mapping would kill the
        process."""
        # The common case in C: Python's stat results cost microseconds, a
        # large share of a one-row take.
        cdef struct_stat now_fd, now_path
        if (c_fstat(self.fd, &now_fd) == 0 and c_stat(self.encoded_path, &now_path) == 0
                and now_fd.st_dev == self.opened.st_dev and now_fd.st_ino == self.opened.st_ino
                and now_fd.st_size == self.opened.st_size
                and now_fd.st_mtim.tv_sec == self.opened.st_mtim.tv_sec
                and now_fd.st_mtim.tv_nsec == self.opened.st_mtim.tv_nsec
                and now_fd.st_ctim.tv_sec == self.opened.st_ctim.tv_sec
                and now_fd.st_ctim.tv_nsec == self.opened.st_ctim.tv_nsec
                and now_path.st_dev == self.opened.st_dev
                and now_path.st_ino == self.opened.st_ino):
            return
        st = os.fstat(self.fd)
        now = (st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns)
        if now[:4] != self.identity[:4]:
            what = "truncated" if st.st_size < self.size else "modified"
            raise FileChangedError(
                f"{self.path!r} was {what} after it was opened "
                f"({self.size} bytes then, {st.st_size} now); open it again")
        try:
            st = os.stat(self.path)
        except OSError as e:
            raise FileChangedError(
                f"{self.path!r} was removed or renamed after it was opened; open it again") from e
        if (st.st_dev, st.st_ino) != self.identity[:2]:
            raise FileChangedError(
                f"{self.path!r} was replaced by another file after it was opened; open it again")
        if now[4] == self.identity[4]:
            return
        # Only the status-change time differs: written with its modification
        # time restored, or its owner, mode or links changed.
        raise FileChangedError(
            f"{self.path!r} was modified after it was opened (its status-change time moved, "
            "though its size and modification time are as they were); open it again")

    def resident_pages(self, int64_t offset=0, length=None):
        """Pages of bytes [offset, offset + length) of the file that are in
        memory (mincore), for tests and diagnostics."""
        cdef int64_t n = self.size - offset if length is None else length
        if offset < 0 or n < 0 or offset > self.size or n > self.size - offset:
            raise ValueError(f"range [{offset}, {offset} + {n}) is outside the {self.size}-byte file")
        return self._resident(offset, n)

    cdef int64_t _resident(self, int64_t offset, int64_t n) except -1:
        cdef tp.PagePlan plan
        cdef tp.PageRun run
        cdef int64_t page = tp.page_size()
        if n == 0:
            return 0
        run.first = offset // page
        run.count = (offset + n + page - 1) // page - run.first
        plan.runs.push_back(run)
        plan.pages = run.count
        cdef int64_t got
        with nogil:
            got = tp.resident_pages(self._file(), plan)
        if got < 0:
            raise OSError(f"mincore refused the mapping of {self.path!r}")
        return got

    cdef tp.MappedFile _file(self) noexcept nogil:
        cdef tp.MappedFile f
        f.address, f.length, f.file_offset, f.fd = self.base, self.size, 0, self.fd
        return f

    cdef bint _known_resident(self) except -1:
        # A take of a resident file skips its page plan: a whole-file
        # mincore tells it so, 0.25 ms for 610 MiB mapped, 5 ms before its
        # page tables exist (measured), repeated once a second or after a
        # hundred times its cost, whichever is later, so that it costs the
        # takes at most 1%.  A file evicted meanwhile costs at most that
        # long of takes that fault as they did before any planning.
        cdef timespec ts
        clock_gettime(CLOCK_MONOTONIC, &ts)
        cdef double now = ts.tv_sec + 1e-9 * ts.tv_nsec
        if now < self.check_after:
            return self.resident
        cdef tp.MappedFile f = self._file()
        with nogil:
            self.resident = tp.wholly_resident(f)
        clock_gettime(CLOCK_MONOTONIC, &ts)
        self.check_after = now + max(1.0, 100.0 * (ts.tv_sec + 1e-9 * ts.tv_nsec - now))
        return self.resident


include "held_buffer.pxi"


cdef class HugePages:
    """Backing the resident 2 MiB extents of some mappings by huge pages, on
    a thread of its own at the lowest priority (nothing when huge pages are
    turned off by `huge_pages_enabled`, or no mapping holds a whole
    extent).  A random take over 4 KiB pages misses the TLB on nearly every
    row; once an extent is collapsed, later takes (and other processes
    mapping the file) read it through single entries.  The work holds its
    mappings, and ends when it is closed or dropped."""
    cdef columns.HugePageWork* work
    cdef tuple mappings

    def __cinit__(self, sources):
        self.work = NULL
        self.mappings = tuple(s for s in sources if isinstance(s, Mapping))
        if not _huge_pages_enabled or not self.mappings:
            return
        cdef vector[const uint8_t*] bases
        cdef vector[int64_t] sizes
        cdef Mapping m
        for m in self.mappings:
            bases.push_back(m.base)
            sizes.push_back(m.size)
        self.work = columns.start_huge_pages(bases.data(), sizes.data(), <int64_t>bases.size())

    def __dealloc__(self):
        # The work ends before its mappings can go.
        with nogil:
            columns.stop_huge_pages(self.work)
        self.work = NULL

    def close(self):
        """End the work (within one extent's collapse)."""
        with nogil:
            columns.stop_huge_pages(self.work)
        self.work = NULL
        self.mappings = ()

    @property
    def running(self):
        """Whether work was started and not closed."""
        return self.work != NULL

    def done(self, bint wait=False):
        """The bytes collapsed so far (wait: once the work has ended)."""
        cdef int64_t n
        with nogil:
            n = columns.huge_pages_done(self.work, wait)
        return n


cdef class Memory(Source):
    """The bytes of any object with the buffer protocol (bytes, bytearray,
    memoryview, pyarrow.Buffer, a NumPy array), held by reference: the
    object's buffer stays exported, so it can be neither freed nor resized,
    for as long as the source or an array of `array()` lives.  They must
    hold one contiguous block; any alignment is served."""
    cdef HeldBuffer buffer

    def __cinit__(self, obj):
        self.buffer = HeldBuffer(obj)
        self.base = <const uint8_t*>self.buffer.view.buf
        self.size = self.buffer.view.len


# ---------------------------------------------------------------------------
# Runs.
# ---------------------------------------------------------------------------

cdef int64_t _need_bytes(str kind, int64_t length, int64_t width, int64_t bit_offset) except -2:
    # The bytes a buffer of `length` elements needs; -1 when it overflows.
    if kind == "bits":
        if length == 0:
            return 0
        if length > INT64_MAX - 7 - bit_offset:
            return -1
        return (bit_offset + length + 7) // 8
    if kind == "offsets":
        # An empty array may come without its single offset.
        if length == 0:
            return 0
        length += 1
    if length > INT64_MAX // width:
        return -1
    return length * width


def _runs_where(name, b, kind):
    # Worded only for an error: formatted for every batch, it cost more
    # than all the checks of a 10,000-batch file's runs together.
    return f"column {name!r} batch {b}: {kind} buffer"


cdef class Runs:
    """One buffer of one column, batch by batch: where element 0 of each
    batch lies in a mapping, and how many elements (rows) the batch holds.

    kind is "values" (elements of `width` bytes), "offsets" (length + 1
    offsets of `width` bytes) or "bits" (a bitmap starting `bit_offset` bits
    into its buffer; an address of -1 means no bitmap: every bit set).
    Built once per file; the constructor refuses, with a ValueError naming
    the column and batch, any run that is not wholly inside its buffer
    (buffer_size bytes) and its batch's mapping.
    """
    cdef columns.Runs c
    cdef cnp.ndarray _address, _length
    cdef list owners
    cdef readonly str name, kind
    cdef readonly int64_t width
    cdef tuple places  # see _places

    def __cinit__(self, str name, str kind, list owners, address, length, buffer_size,
                  int64_t width=1, bit_offset=None):
        if kind not in ("values", "offsets", "bits"):
            raise ValueError(f"unknown kind of runs {kind!r}")
        if width < 1:
            raise ValueError(f"width must be at least 1; got {width}")
        self.name, self.kind, self.width = name, kind, width
        cdef cnp.ndarray a = np.array(address, dtype=np.int64, copy=True)
        cdef cnp.ndarray n = np.array(length, dtype=np.int64, copy=True)
        cdef cnp.ndarray sizes = np.asarray(buffer_size, dtype=np.int64)
        cdef cnp.ndarray bits = (np.zeros(len(owners), np.int64) if bit_offset is None
                                 else np.asarray(bit_offset, dtype=np.int64))
        cdef Py_ssize_t nb = len(owners)
        if a.ndim != 1 or n.ndim != 1 or sizes.ndim != 1 or bits.ndim != 1 or not (
                a.shape[0] == n.shape[0] == sizes.shape[0] == bits.shape[0] == nb):
            raise ValueError("owners, address, length, buffer_size and bit_offset must be "
                             "1-D and of one length")
        cdef int64_t[:] av = a
        cdef const int64_t[:] nv = n
        cdef const int64_t[:] sv = sizes
        cdef const int64_t[:] bv = bits
        cdef Py_ssize_t b
        cdef int64_t need, lo, hi
        cdef Source m
        for b in range(nb):
            if nv[b] < 0:
                raise ValueError(f"column {name!r} batch {b}: negative length {nv[b]}")
            if bv[b] < 0 or bv[b] > 7 or (bv[b] != 0 and kind != "bits"):
                raise ValueError(f"{_runs_where(name, b, kind)} has a bit offset of {bv[b]}")
            need = _need_bytes(kind, nv[b], width, bv[b])
            if need < 0:
                raise ValueError(f"{_runs_where(name, b, kind)}: {nv[b]} elements overflow "
                                 "64-bit sizes")
            if kind == "bits" and av[b] == -1:
                continue
            if need == 0:
                av[b] = 0
                continue
            if sv[b] < need:
                raise ValueError(f"{_runs_where(name, b, kind)} of {sv[b]} bytes is too short "
                                 f"for {nv[b]} "
                                 f"elements ({need} bytes needed)")
            owner = owners[b]
            if not isinstance(owner, Source):
                raise ValueError(f"{_runs_where(name, b, kind)} is not in a file mapping")
            m = <Source>owner
            lo = <int64_t><uintptr_t>m.base
            hi = lo + m.size
            if av[b] < lo or av[b] > hi or need > hi - av[b]:
                raise ValueError(f"{_runs_where(name, b, kind)} ({need} bytes) lies outside the "
                                 "file mapping")
            if kind == "bits":
                av[b] = av[b] * 8 + bv[b]
        self._address, self._length, self.owners = a, n, list(owners)
        self.c.address = <const int64_t*>cnp.PyArray_DATA(a)
        self.c.length = <const int64_t*>cnp.PyArray_DATA(n)
        self.c.n_batches = nb

    cdef tuple _places(self):
        # Where each batch's buffer lies in its file, for the page plans of
        # cold takes: (byte offsets per batch, each batch's index into the
        # mappings or -1 when it reads no file page, the distinct mappings,
        # whether one mapping holds them all).
        if self.places is not None:
            return self.places
        cdef int64_t nb = self.c.n_batches, b, address
        offsets = np.zeros(nb, np.int64)
        which = np.full(nb, -1, np.int64)
        cdef int64_t[::1] ov = offsets
        cdef int64_t[::1] wv = which
        cdef list mappings = []
        cdef dict index = {}
        for b in range(nb):
            address = self.c.address[b]
            owner = self.owners[b]
            if not isinstance(owner, Mapping) or self.c.length[b] == 0 or (
                    self.kind == "bits" and address == -1):
                continue
            if self.kind == "bits":
                # The bit offset is dropped: a bitmap's last byte lies at
                # most one byte on, a page crossed once in 32768 rows.
                address >>= 3
            key = id(owner)
            if key not in index:
                index[key] = len(mappings)
                mappings.append(owner)
            wv[b] = index[key]
            ov[b] = address - <int64_t><uintptr_t>(<Source>owner).base
        # One mapping holding every batch that has rows: no position needs
        # sorting out by file.
        cdef cnp.ndarray lengths = self._length
        uniform = len(mappings) == 1 and bool((which[lengths > 0] == 0).all())
        self.places = (offsets, which, mappings, uniform)
        return self.places

    @property
    def n_batches(self):
        return self.c.n_batches

    def lengths(self):
        """A copy of the per-batch element counts."""
        return self._length.copy()


# ---------------------------------------------------------------------------
# Positions, outputs and refusals.
# ---------------------------------------------------------------------------

cdef cnp.ndarray _vector(object arr, int typenum, str name):
    # Exact type tests: a take of one row spends most of its time in checks.
    if (not isinstance(arr, cnp.ndarray) or cnp.PyArray_NDIM(<cnp.ndarray>arr) != 1
            or not cnp.PyArray_EquivTypenums(cnp.PyArray_TYPE(<cnp.ndarray>arr), typenum)
            or not cnp.PyArray_ISNOTSWAPPED(<cnp.ndarray>arr)):
        raise TypeError(f"{name} must be a 1-D {np.dtype(cnp.PyArray_TypeObjectFromType(typenum))} "
                        "array")
    if not cnp.PyArray_IS_C_CONTIGUOUS(<cnp.ndarray>arr):
        raise ValueError(f"{name} must be C-contiguous")
    return <cnp.ndarray>arr


cdef columns.Positions _positions(Runs runs, object bins, object rows, object origin) except *:
    cdef columns.Positions p
    cdef cnp.ndarray b = _vector(bins, cnp.NPY_INT32, "bins")
    cdef cnp.ndarray r = _vector(rows, cnp.NPY_INT64, "rows")
    if b.shape[0] != r.shape[0]:
        raise ValueError(f"bins ({b.shape[0]}) and rows ({r.shape[0]}) differ in length")
    p.bins = <const int32_t*>cnp.PyArray_DATA(b)
    p.rows = <const int64_t*>cnp.PyArray_DATA(r)
    p.n = r.shape[0]
    p.origin = NULL
    cdef cnp.ndarray o
    if origin is not None:
        o = _vector(origin, cnp.NPY_INT64, "origin")
        if o.shape[0] < runs.c.n_batches:
            raise ValueError(f"origin holds {o.shape[0]} entries for {runs.c.n_batches} batches")
        p.origin = <const int64_t*>cnp.PyArray_DATA(o)
    return p


cdef int _raise_refusal(int status, columns.Refusal& r, str name, str extent_name,
                        int64_t offset_width) except -1:
    # The one place where a kernel's refusal becomes the exception it means.
    # r.job is the refusing job (-1: the selection itself).
    if status == columns.kOk:
        return 0
    if status != columns.kOutOfRange:
        raise SystemError(f"column kernel returned unexpected status {status}")
    cdef int64_t i = r.position, b = r.bin, x = r.value
    if r.reason == columns.kBadRow and r.job < 0:
        raise IndexError(f"index {x} is out of bounds for a table of {r.limit} rows")
    if r.reason == columns.kSelectionChanged:
        raise ValueError("the mask changed while it was read; a mask must not change during "
                         "a call")
    if r.reason == columns.kBadBin:
        raise ValueError(f"position {i}: batch {x} is not one of the {r.limit} batches of "
                         f"column {name!r}")
    if r.reason == columns.kBadRow:
        raise IndexError(f"position {i}: row {x} is outside batch {b} of column {name!r} "
                         f"({r.limit} rows)")
    if r.reason == columns.kOffsetsDecrease:
        raise ValueError(f"column {name!r} batch {b}: offsets decrease at row {x}")
    if r.reason == columns.kOffsetsOutside and r.job >= 0:
        raise ValueError(f"column {name!r} batch {b}: the offsets of row {x} point outside "
                         f"its {extent_name}")
    if r.reason == columns.kOffsetsOutside:
        raise ValueError(f"column {name!r} batch {b}: the value at position {i} lies outside "
                         f"its {extent_name}")
    if r.reason == columns.kOffsetOverflow:
        raise ValueError(
            f"column {name!r}: the selected values need offsets beyond "
            f"{2**31 - 1 if offset_width == 4 else 2**63 - 1}; select fewer rows or cast the "
            "column to its large_ type (large_string, large_binary, large_list)")
    raise ValueError(f"column {name!r}: output offsets disagree with the output at "
                     f"position {i}")


cdef cnp.ndarray _output(object allocate, int64_t nbytes, sources, list given=None):
    # A result buffer of nbytes: np.empty, or the caller's allocator (the
    # reader allocates from pyarrow's memory pool, which keeps freed pages
    # for the next take instead of faulting fresh ones in).  Whatever the
    # allocator returns is checked before a kernel writes to it, and must
    # lie apart from the sources the take reads (a result over its own
    # source's offsets would rewrite them while they are read) and from the
    # blocks the same call was given before and still holds (given: their
    # (start, end) addresses and a weak reference, to which this one is
    # added; a freed block's memory is the pool's to hand out again), as one
    # pass reads what another wrote: a view take's copy follows the source
    # addresses of its check pass.
    if allocate is None:
        return np.empty(nbytes, np.uint8)
    out = allocate(nbytes)
    if (not isinstance(out, cnp.ndarray) or cnp.PyArray_NDIM(<cnp.ndarray>out) != 1
            or cnp.PyArray_TYPE(<cnp.ndarray>out) != cnp.NPY_UINT8
            or not cnp.PyArray_IS_C_CONTIGUOUS(<cnp.ndarray>out)
            or not cnp.PyArray_ISWRITEABLE(<cnp.ndarray>out)
            or cnp.PyArray_DIM(<cnp.ndarray>out, 0) < nbytes
            or (<uintptr_t>cnp.PyArray_DATA(<cnp.ndarray>out)) % 8 != 0):
        raise ValueError(f"allocate({nbytes}) must return a writeable, C-contiguous, 8-byte "
                         "aligned 1-D uint8 array of at least that many bytes")
    cdef uintptr_t lo = <uintptr_t>cnp.PyArray_DATA(<cnp.ndarray>out)
    cdef uintptr_t hi = lo + <uintptr_t>nbytes
    cdef Source src
    for x in sources:
        if isinstance(x, Source):
            src = <Source>x
            if (src.base != NULL and lo < <uintptr_t>src.base + <uintptr_t>src.size
                    and <uintptr_t>src.base < hi):
                raise ValueError(f"allocate({nbytes}) returned memory that overlaps a source "
                                 "the take reads")
    if given is not None:
        for start, end, held in given:
            if lo < <uintptr_t>end and <uintptr_t>start < hi and held() is not None:
                raise ValueError(f"allocate({nbytes}) returned memory that overlaps a block "
                                 "it returned before for the same take")
        given.append((lo, hi, weakref.ref(out)))
    return <cnp.ndarray>out


cdef inline int64_t _pd(Py_ssize_t prefetch_distance) noexcept:
    return prefetch_distance if prefetch_distance >= 0 else -1


cdef inline int64_t _bit_words_bytes(int64_t n) noexcept:
    return (n + 63) // 64 * 8


# ---------------------------------------------------------------------------
# Row starts and single buffers at caller-given positions.
# ---------------------------------------------------------------------------

cdef class RowStarts:
    """The cumulative row starts of a table's batches (n_batches + 1
    entries from 0, non-decreasing), checked once, for `locate` and the
    takes of `Columns`."""
    cdef cnp.ndarray _starts
    cdef readonly int64_t n_batches
    cdef columns.Batches c

    def __cinit__(self, starts):
        cdef cnp.ndarray s = np.array(starts, dtype=np.int64, copy=True)
        if s.ndim != 1 or s.shape[0] < 1:
            raise ValueError("starts must hold n_batches + 1 entries")
        if s.shape[0] - 1 > 2147483647:
            raise ValueError(f"a table of {s.shape[0] - 1} batches does not fit 32-bit bins")
        cdef const int64_t[:] v = s
        cdef Py_ssize_t b
        if v[0] != 0:
            raise ValueError("starts must begin at 0")
        for b in range(s.shape[0] - 1):
            if v[b + 1] < v[b]:
                raise ValueError(f"starts decrease at batch {b}")
        self._starts = s
        self.n_batches = s.shape[0] - 1
        self.c.starts = <const int64_t*>cnp.PyArray_DATA(s)
        self.c.n_batches = self.n_batches

    @property
    def num_rows(self):
        return self.c.starts[self.n_batches]


def locate(RowStarts starts not None, rows not None, int threads=0):
    """The batch of every row: bins[i] is the batch b with
    starts[b] <= rows[i] < starts[b + 1] (int32).

    Raises IndexError for the first row outside [0, num_rows), the way
    pyarrow's take refuses an index.
    """
    cdef cnp.ndarray r = _vector(rows, cnp.NPY_INT64, "rows")
    cdef int64_t n = r.shape[0]
    cdef cnp.ndarray bins = np.empty(n, np.int32)
    cdef columns.Refusal refusal
    cdef int status
    cdef const int64_t* rp = <const int64_t*>cnp.PyArray_DATA(r)
    with nogil:
        status = columns.take_rows(starts.c, rp, n, NULL, 0, <int32_t*>cnp.PyArray_DATA(bins),
                                   threads, -1, &refusal)
    _raise_refusal(status, refusal, "", "", 0)
    return bins


cdef int _take_one(Runs runs, columns.Positions& p, columns.Job* job, int threads, int64_t pd,
                   str extent_name) except -1:
    # One job at caller-given positions; the bins it writes are not kept.
    cdef cnp.ndarray bins = np.empty(p.n, np.int32)
    cdef columns.Refusal refusal
    cdef int status
    with nogil:
        status = columns.take_positions(p, runs.c.n_batches, job, 1,
                                        <int32_t*>cnp.PyArray_DATA(bins), threads, pd, &refusal)
    return _raise_refusal(status, refusal, runs.name, extent_name, job.width)


cdef columns.Job _job(int32_t kind, Runs runs, int64_t width, const int64_t* extent, void* out,
                      int64_t* starts) noexcept:
    cdef columns.Job j
    j.kind, j.width, j.runs, j.extent, j.out, j.starts, j.count = \
        kind, <int32_t>width, runs.c, extent, out, starts, 0
    return j


def take_values(Runs runs not None, bins, rows, origin, int threads=0,
                Py_ssize_t prefetch_distance=-1, allocate=None):
    """The selected elements of fixed-width runs, packed in a new uint8 array
    of n * runs.width bytes (from allocate(nbytes) when given).  Position i
    reads row rows[i] - origin[b] of batch b = bins[i] (origin None: rows are
    batch rows)."""
    if runs.kind != "values":
        raise ValueError(f"take_values needs value runs; got {runs.kind}")
    cdef columns.Positions p = _positions(runs, bins, rows, origin)
    cdef cnp.ndarray out = _output(allocate, p.n * runs.width, runs.owners)
    cdef columns.Job job = _job(columns.kFixedJob, runs, runs.width, NULL,
                                cnp.PyArray_DATA(out), NULL)
    _take_one(runs, p, &job, threads, _pd(prefetch_distance), "")
    return out


def take_bits(Runs runs not None, bins, rows, origin, int threads=0,
              Py_ssize_t prefetch_distance=-1, allocate=None):
    """The selected bits of bitmap runs, packed little-endian into a new uint8
    array of whole 64-bit words, and the number of zero bits among them."""
    if runs.kind != "bits":
        raise ValueError(f"take_bits needs bit runs; got {runs.kind}")
    cdef columns.Positions p = _positions(runs, bins, rows, origin)
    cdef cnp.ndarray out = _output(allocate, _bit_words_bytes(p.n), runs.owners)
    cdef columns.Job job = _job(columns.kBitsJob, runs, 0, NULL, cnp.PyArray_DATA(out), NULL)
    _take_one(runs, p, &job, threads, _pd(prefetch_distance), "")
    return out, job.count


cdef int _check_offsets(Runs offsets) except -1:
    if offsets.kind != "offsets" or offsets.width not in (4, 8):
        raise ValueError(f"expected offset runs of 4 or 8 bytes; got {offsets.kind} of "
                         f"{offsets.width}")
    return 0


cdef tuple _take_offsets(Runs offsets, columns.Positions& p, const int64_t* extent, int threads,
                         str extent_name, object allocate, list given=None):
    # The offsets job shared by values and lists: the result's offsets, each
    # value's start (scratch for the second pass) and the total.
    _check_offsets(offsets)
    cdef cnp.ndarray out = _output(allocate, (p.n + 1) * offsets.width, offsets.owners, given)
    cdef cnp.ndarray starts = np.empty(p.n, np.int64)
    cdef columns.Job job = _job(columns.kOffsetsJob, offsets, offsets.width, extent,
                                cnp.PyArray_DATA(out), <int64_t*>cnp.PyArray_DATA(starts))
    _take_one(offsets, p, &job, threads, -1, extent_name)
    return out, starts, job.count


def take_varwidth(Runs offsets not None, Runs data not None, bins, rows, origin,
                  int threads=0, Py_ssize_t prefetch_distance=-1, allocate=None):
    """The selected values of variable-width runs: new offsets (n + 1 entries
    of the offset runs' width, from 0, as bytes) and a new uint8 array of
    their bytes, both from allocate(nbytes) when given.
    `data` holds each batch's data buffer as runs of 1-byte values whose
    length is the buffer's size."""
    if data.kind != "values" or data.width != 1 or data.c.n_batches != offsets.c.n_batches:
        raise ValueError("data must be 1-byte value runs over the offsets' batches")
    cdef columns.Positions p = _positions(offsets, bins, rows, origin)
    cdef cnp.ndarray out, starts
    cdef int64_t total
    cdef list given = []
    out, starts, total = _take_offsets(offsets, p, data.c.length, threads, "data buffer",
                                       allocate, given)
    cdef cnp.ndarray values = _output(allocate, total, data.owners, given)
    cdef columns.Refusal refusal
    cdef int status
    cdef int64_t pd = _pd(prefetch_distance)
    with nogil:
        status = columns.varwidth_copy(offsets.c.n_batches, <int>offsets.width, data.c.length,
                                       data.c.address, p.bins, p.n,
                                  <const int64_t*>cnp.PyArray_DATA(starts),
                                  cnp.PyArray_DATA(out), <uint8_t*>cnp.PyArray_DATA(values),
                                  total, threads, pd, &refusal)
    _raise_refusal(status, refusal, offsets.name, "data buffer", offsets.width)
    return out, values


def take_children(Runs offsets not None, extent not None, bins, rows, origin, int threads=0,
                  allocate=None):
    """The child positions of the selected lists: new offsets (n + 1 entries
    of the offset runs' width, from 0, as bytes) and, for each child
    position, its batch (int32) and its row in that batch's child array
    (int64).  extent[b] is the row count of batch b's child array; the
    child's own runs check every row again."""
    cdef columns.Positions p = _positions(offsets, bins, rows, origin)
    cdef cnp.ndarray e = _vector(extent, cnp.NPY_INT64, "extent")
    if e.shape[0] < offsets.c.n_batches:
        raise ValueError(f"extent holds {e.shape[0]} entries for {offsets.c.n_batches} batches")
    cdef cnp.ndarray out, starts
    cdef int64_t total
    out, starts, total = _take_offsets(offsets, p, <const int64_t*>cnp.PyArray_DATA(e),
                                       threads, "child array", allocate)
    cdef cnp.ndarray child_bins = np.empty(total, np.int32)
    cdef cnp.ndarray child_rows = np.empty(total, np.int64)
    cdef columns.Refusal refusal
    cdef int status
    with nogil:
        status = columns.varwidth_expand(offsets.c.n_batches, <int>offsets.width,
                                         <const int64_t*>cnp.PyArray_DATA(e), p.bins, p.n,
                                    <const int64_t*>cnp.PyArray_DATA(starts),
                                    cnp.PyArray_DATA(out),
                                    <int32_t*>cnp.PyArray_DATA(child_bins),
                                    <int64_t*>cnp.PyArray_DATA(child_rows), total, threads,
                                    &refusal)
    _raise_refusal(status, refusal, offsets.name, "child array", offsets.width)
    return out, child_bins, child_rows


include "arrow_export.pxi"
include "take_tree.pxi"
include "dictionary_codes.pxi"
