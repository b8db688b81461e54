"""Row selections as every layer of tarnwick takes them: indices as one
contiguous int64 array, masks as one boolean array, refused alike by the
in-process reader and the Dask layer."""
from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from tarnwick.reader._arrow import pyarrow

__all__ = ["as_indices", "as_mask"]

_INT64 = 2**63


def as_indices(indices: Any) -> npt.NDArray[np.int64]:
    """indices (any integer array-like, or a pyarrow integer Array or
    ChunkedArray without nulls) as a 1-D C-contiguous int64 array; a 1-D
    contiguous int64 ndarray is returned as it is.  Raises TypeError for
    indices that are not integers, ValueError for nulls or more than one
    dimension, IndexError for a uint64 index past the int64 range."""
    if (type(indices) is np.ndarray and indices.dtype == np.int64 and indices.ndim == 1
            and indices.flags.c_contiguous):
        return indices
    # A list of one Python int (a one-row take) skips the conversions below,
    # a microsecond and more of its cost; any other int goes the long way.
    if (type(indices) is list and len(indices) == 1 and type(indices[0]) is int
            and -_INT64 <= indices[0] < _INT64):
        return np.array(indices, np.int64)
    pa = pyarrow()
    if isinstance(indices, (pa.Array, pa.ChunkedArray)):
        if indices.null_count:
            raise ValueError("indices hold nulls; the reader takes only valid indices")
        indices = indices.to_numpy(zero_copy_only=False)
    a = np.asarray(indices)
    if a.ndim != 1:
        a = a.reshape(-1) if a.ndim == 0 else a
        if a.ndim != 1:
            raise ValueError(f"indices must be 1-D; got {a.ndim} dimensions")
    if a.size == 0:
        return np.empty(0, np.int64)
    if a.dtype.kind not in "iu":
        raise TypeError(f"indices must be integers; got {a.dtype}")
    if a.dtype == np.uint64 and a.max() > np.iinfo(np.int64).max:
        raise IndexError(f"index {a.max()} is out of bounds")
    return np.ascontiguousarray(a, dtype=np.int64)


def as_mask(mask: Any) -> npt.NDArray[np.bool_]:
    """mask (a 1-D boolean array-like, or a pyarrow boolean Array or
    ChunkedArray whose nulls select nothing) as a 1-D boolean ndarray.
    Raises TypeError for anything else."""
    pa = pyarrow()
    if isinstance(mask, (pa.Array, pa.ChunkedArray)):
        if not pa.types.is_boolean(mask.type):
            raise TypeError(f"the mask must be boolean; got {mask.type}")
        out: npt.NDArray[np.bool_] = mask.fill_null(False).to_numpy(zero_copy_only=False)
        return out
    a = np.asarray(mask)
    if a.dtype != bool or a.ndim != 1:
        raise TypeError(f"the mask must be a 1-D boolean array; got {a.dtype} of {a.ndim} "
                        "dimensions")
    return a
