"""Shared fixtures: a NumPy reference model of multi-record stores."""
from dataclasses import dataclass

import numpy as np
import pytest

from tarnwick import _gather


@dataclass
class Column:
    values: np.ndarray  # the column's rows, contiguous: the reference
    prefix: int         # col_prefix_bytes


@dataclass
class Store:
    source: np.ndarray  # uint8 bytes of the whole file
    starts_rows: np.ndarray
    starts_bytes: np.ndarray
    rows: np.ndarray
    columns: list

    @property
    def total(self):
        return int(self.starts_rows[-1])

    def layout(self, col):
        return (self.starts_rows, self.starts_bytes, self.rows, self.columns[col].prefix)

    def record_of(self, idx):
        return np.searchsorted(self.starts_rows, idx, side="right") - 1

    def record_base(self, col):
        c = self.columns[col]
        return (self.starts_bytes + self.rows * c.prefix
                - self.starts_rows[:-1] * c.values.dtype.itemsize).astype(np.int64)


def make_store(rng, record_rows, dtypes, max_header=16):
    """Records of the given row counts, each holding every column's run
    back to back after a random header; returns the file and the reference."""
    record_rows = np.asarray(record_rows, dtype=np.int64)
    dtypes = [np.dtype(d) for d in dtypes]
    total = int(record_rows.sum())
    values = [random_values(rng, dt, total) for dt in dtypes]
    prefixes = np.concatenate([[0], np.cumsum([dt.itemsize for dt in dtypes])[:-1]])
    row_bytes = sum(dt.itemsize for dt in dtypes)
    starts_rows = np.concatenate([[0], np.cumsum(record_rows)]).astype(np.int64)
    chunks, starts_bytes, pos = [], [], 0
    for r, n in enumerate(record_rows):
        header = rng.integers(0, max_header + 1)
        chunks.append(rng.integers(0, 256, header, dtype=np.uint8))
        pos += header
        starts_bytes.append(pos)
        lo, hi = starts_rows[r], starts_rows[r + 1]
        for v in values:
            chunks.append(np.ascontiguousarray(v[lo:hi]).view(np.uint8).ravel())
        pos += int(n) * row_bytes
    chunks.append(rng.integers(0, 256, 8, dtype=np.uint8))  # trailing bytes
    source = np.concatenate(chunks) if chunks else np.zeros(0, np.uint8)
    columns = [Column(v, int(p)) for v, p in zip(values, prefixes)]
    return Store(source, starts_rows, np.array(starts_bytes, dtype=np.int64),
                 record_rows, columns)


def random_values(rng, dtype, n):
    raw = rng.integers(0, 256, n * dtype.itemsize, dtype=np.uint8)
    if dtype.kind == "f":  # keep NaN payloads out of equality checks
        return rng.standard_normal(n).astype(dtype)
    if dtype.kind == "b":
        return raw[:n].astype(bool)
    return raw.view(dtype)


def same_bytes(a, b):
    return np.array_equal(np.ascontiguousarray(a).view(np.uint8).ravel(),
                          np.ascontiguousarray(b).view(np.uint8).ravel())


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)


@pytest.fixture(scope="session")
def threads():
    return _gather.max_threads()


# The small layout used throughout: four records, the middle two empty.
SMALL_ROWS = [4, 0, 0, 5]
