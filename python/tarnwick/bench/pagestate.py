"""The page state of a benchmark source: produced deliberately, then read back.

Whether a file mapping is served by 2 MiB or by 4 KiB pages depends on how
the file entered the page cache, and a random gather from 4 KiB pages pays a
page walk per access.  On Linux with large folios (ext4 here):

- 2 MiB pages: a new file written in large sequential writes, mapped at a
  2 MiB-aligned address (`make_file(path, n, "2m")`, `Mapping(path)`).
- 4 KiB pages: the same file with its pages evicted, then rewritten in
  64 KiB pieces (`make_file(path, n, "4k")`).  Readahead after an eviction
  brings large folios back, so nothing may evict the file afterwards.

`huge_share(mapping)` reads what the mapping actually got from
/proc/self/smaps: the share of its bytes mapped by 2 MiB entries
(FilePmdMapped for a file, AnonHugePages for anonymous memory).
"""
import ctypes
import mmap
import os

import numpy as np

HUGE = 2 << 20
MADV_HUGEPAGE = 14
MAP_FIXED = 0x10
_MAP_FAILED = ctypes.c_void_p(-1).value
_LARGE_WRITE = 64 << 20
_SMALL_WRITE = 64 << 10

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mmap.restype = ctypes.c_void_p
_libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                       ctypes.c_int, ctypes.c_long]
_libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
_libc.madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]


def _pieces(data, nbytes, size):
    """(offset, bytes) of nbytes in pieces of `size`; data is a uint8 array,
    or None for an int64 counting pattern (element k holds k)."""
    for off in range(0, nbytes, size):
        n = min(size, nbytes - off)
        if data is None:
            yield off, np.arange(off // 8, (off + n) // 8, dtype=np.int64).tobytes()
        else:
            yield off, memoryview(data[off:off + n])


def read_bytes():
    """Bytes this process has read from storage so far (/proc/self/io)."""
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("read_bytes:"):
                return int(line.split()[1])
    raise OSError("no read_bytes in /proc/self/io")


def evict(path):
    """Writes back and drops every cached page of the file."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def make_file(path, nbytes, state, data=None):
    """Writes the file afresh so that its pages are in `state`: "2m" (large
    folios) or "4k" (small ones).  data: the file's bytes, or None for a
    counting pattern of int64 elements."""
    if state not in ("2m", "4k"):
        raise ValueError(f"state must be '2m' or '4k', not {state!r}")
    if os.path.exists(path):
        os.unlink(path)  # a new inode: no folios survive from an earlier state
    fd = os.open(path, os.O_CREAT | os.O_WRONLY | os.O_TRUNC, 0o644)
    try:
        for off, piece in _pieces(data, nbytes, _LARGE_WRITE):
            os.pwrite(fd, piece, off)
        os.fsync(fd)
    finally:
        os.close(fd)
    if state == "4k":
        evict(path)
        fd = os.open(path, os.O_WRONLY)
        try:
            for off, piece in _pieces(data, nbytes, _LARGE_WRITE):
                view = memoryview(piece)
                for p in range(0, len(view), _SMALL_WRITE):
                    os.pwrite(fd, view[p:p + _SMALL_WRITE], off + p)
            os.fsync(fd)
        finally:
            os.close(fd)


class Mapping:
    """A file (read-only, shared) or anonymous memory (private, filled with
    the counting pattern) mapped at a 2 MiB-aligned address with huge pages
    advised, and faulted in sequentially.  `array` is a uint8 view of it; drop
    every view before close()."""

    def __init__(self, path=None, nbytes=None):
        if path is not None:
            nbytes = os.path.getsize(path)
        self.size = nbytes
        reserve = _libc.mmap(None, nbytes + HUGE, 0, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, -1, 0)
        if reserve in (None, _MAP_FAILED):
            raise OSError(ctypes.get_errno(), "mmap: no address range")
        aligned = (reserve + HUGE - 1) & ~(HUGE - 1)
        if path is not None:
            fd = os.open(path, os.O_RDONLY)
            try:
                addr = _libc.mmap(aligned, nbytes, mmap.PROT_READ, mmap.MAP_SHARED | MAP_FIXED,
                                  fd, 0)
            finally:
                os.close(fd)
        else:
            addr = _libc.mmap(aligned, nbytes, mmap.PROT_READ | mmap.PROT_WRITE,
                              mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS | MAP_FIXED, -1, 0)
        if addr != aligned:
            _libc.munmap(reserve, nbytes + HUGE)
            raise OSError(ctypes.get_errno(), "mmap: fixed placement failed")
        if aligned > reserve:
            _libc.munmap(reserve, aligned - reserve)
        tail = reserve + HUGE - aligned
        if tail > 0:
            _libc.munmap(aligned + nbytes, tail)
        self.addr = aligned
        _libc.madvise(aligned, nbytes, MADV_HUGEPAGE)
        self.array = np.ctypeslib.as_array((ctypes.c_uint8 * nbytes).from_address(aligned))
        if path is None:
            words = nbytes // 8
            self.array[:words * 8].view(np.int64)[:] = np.arange(words, dtype=np.int64)
        else:
            int(self.array[::4096].sum())  # sequential read faults

    def close(self):
        if self.addr:
            self.array = None
            _libc.munmap(self.addr, self.size)
            self.addr = 0


def huge_share(mapping):
    """The share of the mapping's bytes mapped by 2 MiB entries, from smaps."""
    fields, inside = {}, False
    with open("/proc/self/smaps") as f:
        for line in f:
            head = line.split()
            if not head:
                continue
            if "-" in head[0] and not head[0].endswith(":"):
                if inside:
                    break
                lo, hi = (int(x, 16) for x in head[0].split("-"))
                inside = lo <= mapping.addr < hi
            elif inside and len(head) >= 2 and head[1].isdigit():
                fields[head[0].rstrip(":")] = int(head[1]) * 1024
    huge = fields.get("FilePmdMapped", 0) + fields.get("AnonHugePages", 0)
    return huge / mapping.size if mapping.size else 0.0


def array_share(array):
    """huge_share for the mapping that holds a NumPy array's first byte (a
    np.memmap, say), over the array's bytes."""
    class _At:
        addr = array.ctypes.data
        size = array.nbytes
    return huge_share(_At)
