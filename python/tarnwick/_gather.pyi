"""Type information for tarnwick._gather, the gather engine's binding.

Parameter kinds: arrays are numpy.ndarray (or subclasses); integer
parameters accept any object with __int__ (a float is truncated), except
prefetch_distance and thread_count_for's n_indices, which need __index__;
resolve_thread_count converts any number through int().  Every gather fills
its output in place and returns None.
"""
from typing import Any, Iterable, SupportsIndex, SupportsInt, Tuple

import numpy as np

def max_threads() -> int: ...
def bind_threads_to_cpus(cpus: np.ndarray) -> int: ...
def thread_count_for(n_indices: SupportsIndex, cap: SupportsInt) -> int: ...
def default_prefetch_distance() -> int: ...
def _require_c_contiguous(pairs: Iterable[Tuple[Any, Any]]) -> None: ...
def gather(
    source: np.ndarray,
    indices: np.ndarray,
    output: np.ndarray,
    thread_cap: SupportsInt = 0,
    prefetch_distance: SupportsIndex = -1,
) -> None: ...
def gather_into(
    source: np.ndarray,
    indices: np.ndarray,
    output: np.ndarray,
    thread_cap: SupportsInt = 0,
    prefetch_distance: SupportsIndex = -1,
) -> None: ...
def gather_bytes(
    source: np.ndarray,
    byte_offsets: np.ndarray,
    output: np.ndarray,
    thread_cap: SupportsInt = 0,
    prefetch_distance: SupportsIndex = -1,
) -> None: ...
def gather_multirecord_bins(
    source: np.ndarray,
    indices: np.ndarray,
    output: np.ndarray,
    bins: np.ndarray,
    record_starts_rows: np.ndarray,
    record_starts_bytes: np.ndarray,
    n_rows_per_record: np.ndarray,
    col_prefix_bytes: SupportsInt,
    thread_cap: SupportsInt = 0,
    prefetch_distance: SupportsIndex = -1,
) -> None: ...
def gather_multirecord_withbins(
    source: np.ndarray,
    indices: np.ndarray,
    output: np.ndarray,
    bins: np.ndarray,
    record_starts_rows: np.ndarray,
    record_starts_bytes: np.ndarray,
    n_rows_per_record: np.ndarray,
    col_prefix_bytes: SupportsInt,
    thread_cap: SupportsInt = 0,
    prefetch_distance: SupportsIndex = -1,
) -> None: ...
def gather_multirecord_sorted(
    source: np.ndarray,
    indices: np.ndarray,
    output: np.ndarray,
    record_starts_rows: np.ndarray,
    record_starts_bytes: np.ndarray,
    n_rows_per_record: np.ndarray,
    col_prefix_bytes: SupportsInt,
    thread_cap: SupportsInt = 0,
    prefetch_distance: SupportsIndex = -1,
) -> None: ...
def gather_multirecord_strided(
    source: np.ndarray,
    output: np.ndarray,
    start: SupportsInt,
    stop: SupportsInt,
    step: SupportsInt,
    record_starts_rows: np.ndarray,
    record_starts_bytes: np.ndarray,
    n_rows_per_record: np.ndarray,
    col_prefix_bytes: SupportsInt,
    thread_cap: SupportsInt = 0,
    prefetch_distance: SupportsIndex = -1,
) -> None: ...
def gather_multirecord_uniform(
    source: np.ndarray,
    indices: np.ndarray,
    output: np.ndarray,
    rows_per_record: SupportsInt,
    record_stride_bytes: SupportsInt,
    first_body_offset: SupportsInt,
    n_records: SupportsInt,
    last_record_rows: SupportsInt,
    col_prefix_bytes: SupportsInt,
    thread_cap: SupportsInt = 0,
    prefetch_distance: SupportsIndex = -1,
) -> None: ...
def gather_multirecord_uniform_bins(
    source: np.ndarray,
    indices: np.ndarray,
    output: np.ndarray,
    bins: np.ndarray,
    rows_per_record: SupportsInt,
    record_stride_bytes: SupportsInt,
    first_body_offset: SupportsInt,
    n_records: SupportsInt,
    last_record_rows: SupportsInt,
    col_prefix_bytes: SupportsInt,
    thread_cap: SupportsInt = 0,
    prefetch_distance: SupportsIndex = -1,
) -> None: ...
def gather_multirecord_uniform_withbins(
    source: np.ndarray,
    indices: np.ndarray,
    output: np.ndarray,
    bins: np.ndarray,
    rows_per_record: SupportsInt,
    record_stride_bytes: SupportsInt,
    first_body_offset: SupportsInt,
    n_records: SupportsInt,
    last_record_rows: SupportsInt,
    col_prefix_bytes: SupportsInt,
    thread_cap: SupportsInt = 0,
    prefetch_distance: SupportsIndex = -1,
) -> None: ...
def gather_multirecord_withbins_rbase(
    source: np.ndarray,
    indices: np.ndarray,
    output: np.ndarray,
    bins: np.ndarray,
    record_base: np.ndarray,
    thread_cap: SupportsInt = 0,
    prefetch_distance: SupportsIndex = -1,
) -> None: ...
def gather_multirecord_mask(
    source: np.ndarray,
    mask: np.ndarray,
    output: np.ndarray,
    record_starts_rows: np.ndarray,
    record_starts_bytes: np.ndarray,
    n_rows_per_record: np.ndarray,
    col_prefix_bytes: SupportsInt,
    thread_cap: SupportsInt = 0,
    prefetch_distance: SupportsIndex = -1,
) -> None: ...
def copy_multirecord_range(
    source: np.ndarray,
    output: np.ndarray,
    start: SupportsInt,
    stop: SupportsInt,
    record_starts_rows: np.ndarray,
    record_starts_bytes: np.ndarray,
    n_rows_per_record: np.ndarray,
    col_prefix_bytes: SupportsInt,
    itemsize: SupportsInt,
) -> None: ...
def gather_multirecord(
    source: np.ndarray,
    indices: np.ndarray,
    output: np.ndarray,
    record_starts_rows: np.ndarray,
    record_starts_bytes: np.ndarray,
    n_rows_per_record: np.ndarray,
    col_prefix_bytes: SupportsInt,
    thread_cap: SupportsInt = 0,
    prefetch_distance: SupportsIndex = -1,
) -> None: ...
def build_flags() -> set[str]: ...
def resolve_thread_count(n_indices: SupportsInt, thread_cap: SupportsInt = 0) -> int: ...
