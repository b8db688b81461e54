"""Rows of Arrow IPC files for a PyTorch DataLoader, a whole minibatch with
one take.

    import torch.utils.data
    import tarnwick.torch
    ds = tarnwick.torch.Dataset("data.arrow", columns=["x", "label"])
    loader = torch.utils.data.DataLoader(ds, batch_size=256, shuffle=True,
                                         num_workers=2,
                                         collate_fn=tarnwick.torch.collate)
    for batch in loader:            # {"x": tensor of 256 rows, "label": ...}
        ...

Dataset is map-style: ``ds[i]`` is row i as a dict, and ``__getitems__``
takes the rows of a whole batch at once, in the sampler's order, so the
loader fetches one batch with one take.  ``collate`` hands that batch on as
a dict of column name -> tensor; PyTorch's default collate works too, row
by row and slower.

Column conversions (a column of another type is refused when the Dataset is
made, naming it):

=====================================  ==========================================
Arrow type                             per batch of n rows
=====================================  ==========================================
int, uint, float (8 to 64 bits)        1-D tensor (array) of the same dtype,
                                       zero-copy: it owns the take's buffer
bool                                   bool tensor (a copy: Arrow packs bits)
timestamp, date, time, duration        int64 / int32 tensor of the stored
                                       values, in the type's unit
fixed_size_list<T>, T as above         (n, k) tensor, nested lists (n, k, j)
list<T>, large_list<T>                 list of n converted values of T (for a
                                       numeric T, views of one flat tensor)
struct                                 dict of field name -> converted field
string, large_string                   list of str
binary, large_binary, fixed binary     list of bytes
dictionary<K, V>                       as V, decoded
=====================================  ==========================================

Tensors hold no nulls: a batch in which a converted column holds a null
raises ValueError naming the column and the row.  ``format="numpy"`` gives
NumPy arrays in place of tensors.

Each process opens its own reader: the Dataset pickles as its sources and
options (or as its reader, which pickles by its sources), so DataLoader
workers started by fork, spawn or forkserver reopen the files on first use, and
DistributedSampler's ranks each read their own rows.
"""
from __future__ import annotations

import collections.abc
import operator
import os
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Union, overload

try:
    import torch
    import torch.utils.data
except ImportError as e:  # pragma: no cover - exercised without the extra
    raise ImportError(
        "tarnwick.torch needs PyTorch: install it (pip install torch, or the CPU build "
        "from PyTorch's own index) before 'tarnwick-gather[torch]'") from e

import numpy as np

from tarnwick._columns import FileChangedError
from tarnwick.reader import Reader
from tarnwick.reader._arrow import pyarrow
from tarnwick.reader.sources import is_memory

__all__ = ["Dataset", "Batch", "collate"]

# A converted column: a tensor or ndarray, a list, or a dict of those.
Column = Any
Convert = Callable[[Any], Column]


class Batch(collections.abc.Sequence):  # type: ignore[type-arg]
    """What ``Dataset.__getitems__`` returns: the rows of one batch, held as
    converted columns (``columns``, a dict).  As a sequence it is the rows,
    each a dict, so that PyTorch's default collate can stack them."""

    __slots__ = ("columns", "num_rows")

    def __init__(self, columns: Dict[str, Column], num_rows: int) -> None:
        self.columns = columns
        self.num_rows = num_rows

    def __len__(self) -> int:
        return self.num_rows

    @overload
    def __getitem__(self, k: int) -> Dict[str, Any]: ...

    @overload
    def __getitem__(self, k: slice) -> List[Dict[str, Any]]: ...

    def __getitem__(self, k: Union[int, slice]) -> Any:
        if isinstance(k, slice):
            return [self[i] for i in range(self.num_rows)[k]]
        i = range(self.num_rows)[operator.index(k)]
        return {name: _row(value, i) for name, value in self.columns.items()}

    def __iter__(self) -> Iterator[Dict[str, Any]]:
        return (self[k] for k in range(self.num_rows))

    def __repr__(self) -> str:
        return f"<tarnwick.torch.Batch of {self.num_rows} rows: {list(self.columns)}>"


def collate(batch: Any) -> Any:
    """collate_fn for a DataLoader over a Dataset: the batch's dict of column
    name -> tensor (or array), as taken.  Anything else (a list of rows from
    another dataset) goes to PyTorch's default collate."""
    if isinstance(batch, Batch):
        return batch.columns
    return torch.utils.data.default_collate(batch)


Source = Union[str, "os.PathLike[str]", Sequence[Any], Reader]


class Dataset(torch.utils.data.Dataset):  # type: ignore[type-arg]
    """Map-style dataset over the rows of one or more Arrow IPC files.

    source: a path or a file in memory (bytes, any buffer), a list of them
    (rows numbered across them in order), or a tarnwick.Reader; columns:
    names or positions (None: all); format: "torch" (tensors) or "numpy"
    (arrays).  threads is the thread count of each take: None gives the
    reader's default in the main process and, in a DataLoader worker, the
    CPUs shared out among the workers (a forked worker always runs on its
    own thread).  prefetch_distance as for tarnwick.open (given a Reader:
    the reader's own defaults).

    Raises TypeError when a selected column has no conversion (the table in
    the module's documentation lists them)."""

    def __init__(self, source: Source, columns: Optional[Sequence[Union[str, int]]] = None, *,
                 format: str = "torch", threads: Optional[int] = None,
                 prefetch_distance: Optional[int] = None) -> None:
        if format not in ("torch", "numpy"):
            raise ValueError(f"format must be 'torch' or 'numpy'; got {format!r}")
        self._format = format
        if isinstance(source, Reader):
            reader = source
            self._source: Any = source
            prefetch_distance = (reader.prefetch_distance if prefetch_distance is None
                                 else prefetch_distance)
        else:
            # Absolute paths: a worker may start in another folder.
            # A file in memory is one source, not an iterable of them.
            self._source = (_absolute(source) if isinstance(source, (str, os.PathLike))
                            or is_memory(source) else [_absolute(s) for s in source])
            reader = Reader(self._source, prefetch_distance=(
                -1 if prefetch_distance is None else prefetch_distance))
        self._threads = threads
        self._prefetch_distance = -1 if prefetch_distance is None else prefetch_distance
        schema = reader.schema
        selected = range(len(schema)) if columns is None else reader._select(columns)
        self._names = [schema.field(i).name for i in selected]
        if len(set(self._names)) != len(self._names):
            raise ValueError(f"the columns {self._names} repeat a name; a batch is a dict")
        self._schema = schema
        self._num_rows = int(reader.num_rows)
        self._bind(reader, os.getpid())

    def _bind(self, reader: Reader, pid: int) -> None:
        pa = pyarrow()
        self._reader: Optional[Reader] = reader
        self._pid = pid
        self._convert = [(name, _converter(pa, self._schema.field(name).type, name,
                                           self._format == "torch")[0]) for name in self._names]

    # -- the map-style protocol ---------------------------------------------

    def __len__(self) -> int:
        return self._num_rows

    def __getitem__(self, i: Any) -> Dict[str, Any]:
        """Row i as a dict of column name -> value (a 0-d tensor or an array
        scalar for a number, a tensor row for a fixed-size list, a str...)."""
        try:
            i = operator.index(i)
        except TypeError:
            raise TypeError(f"a Dataset is indexed by one row number; got {type(i).__name__} "
                            "(__getitems__ takes a list of rows)") from None
        return self.__getitems__([i])[0]

    def __getitems__(self, indices: Sequence[int]) -> Batch:
        """The rows at indices, in that order, as one Batch (one take)."""
        # A sampler's batch is a list of ints: fromiter reads it a fifth faster.
        rows = (np.fromiter(indices, np.int64, len(indices)) if isinstance(indices, list)
                else np.asarray(indices, dtype=np.int64).reshape(-1))
        reader = self._open()
        table = reader.take(rows, self._names, threads=self._threads)
        columns = {}
        for k, (name, convert) in enumerate(self._convert):
            chunked = table.column(k)
            array = chunked.chunk(0) if chunked.num_chunks == 1 else chunked.combine_chunks()
            if array.null_count:
                raise _null_error(name, array, rows)
            columns[name] = convert(array)
        return Batch(columns, len(rows))

    def __repr__(self) -> str:
        return (f"<tarnwick.torch.Dataset {self._num_rows} rows, columns {self._names}, "
                f"format={self._format!r}>")

    # -- one reader per process -----------------------------------------------

    def _open(self) -> Reader:
        pid = os.getpid()
        if self._pid == pid and self._reader is not None:
            return self._reader
        reader = self._reopen()
        if reader.num_rows != self._num_rows or not reader.schema.equals(self._schema):
            raise FileChangedError(
                f"the files of this Dataset hold {reader.num_rows} rows of schema "
                f"{reader.schema} now, not the {self._num_rows} rows of schema {self._schema} "
                "they held when it was made")
        if self._threads is None:
            info = torch.utils.data.get_worker_info()
            if info is not None:
                self._threads = max(1, _cpus() // info.num_workers)
        self._bind(reader, pid)
        return reader

    def _reopen(self) -> Reader:
        source = self._source
        if not isinstance(source, Reader):
            return Reader(source, prefetch_distance=self._prefetch_distance)
        if self._pid is None:
            return source  # unpickled in this process: its own reader
        # A reader inherited through fork: mapped files are mapped afresh (the
        # reader pickles by its sources); files in memory came with the
        # process's memory and are read where they are.
        if any(p is None for p in source.paths):
            return source
        import pickle
        fresh: Reader = pickle.loads(pickle.dumps(source))
        return fresh

    def __getstate__(self) -> Dict[str, Any]:
        state = dict(self.__dict__)
        state["_reader"] = state["_pid"] = state["_convert"] = None
        return state

    def __setstate__(self, state: Dict[str, Any]) -> None:
        self.__dict__.update(state)


# ---------------------------------------------------------------------------
# Readers
# ---------------------------------------------------------------------------

def _absolute(source: Any) -> Any:
    return os.path.abspath(source) if isinstance(source, (str, os.PathLike)) else source


def _cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover - not Linux
        return os.cpu_count() or 1


# ---------------------------------------------------------------------------
# Conversions
# ---------------------------------------------------------------------------

def _row(value: Column, k: int) -> Any:
    if isinstance(value, dict):
        return {name: _row(v, k) for name, v in value.items()}
    return value[k]


def _split(value: Column, offsets: np.ndarray) -> List[Any]:
    """value's rows cut at offsets: views for tensors and arrays."""
    if isinstance(value, dict):
        parts = {name: _split(v, offsets) for name, v in value.items()}
        return [{name: p[k] for name, p in parts.items()} for k in range(len(offsets) - 1)]
    bounds = offsets.tolist()
    return [value[a:b] for a, b in zip(bounds[:-1], bounds[1:])]


class _Interface:
    """A writeable NumPy view of a result buffer, keeping the buffer alive.
    The buffers of a take are its own (new memory from pyarrow's pool, never
    a file's mapping), so tensors over them may be written; pyarrow marks
    the buffers it imports read-only all the same."""

    __slots__ = ("buffer", "__array_interface__")

    def __init__(self, buffer: Any, address: int, dtype: np.dtype, n: int) -> None:
        self.buffer = buffer
        self.__array_interface__ = {"data": (address, False), "shape": (n,),
                                    "typestr": dtype.str, "version": 3}


def _fixed_view(array: Any, dtype: np.dtype) -> np.ndarray:
    n = len(array)
    if n == 0:
        return np.empty(0, dtype)
    buffer = array.buffers()[1]
    address = buffer.address + array.offset * dtype.itemsize
    return np.asarray(_Interface(buffer, address, dtype, n))


def _null_error(name: str, array: Any, rows: Optional[np.ndarray]) -> ValueError:
    first = int(np.argmax(array.is_null().to_numpy(zero_copy_only=False)))
    where = f"row {int(rows[first])}" if rows is not None else f"entry {first}"
    return ValueError(
        f"column {name!r} holds {array.null_count} null(s) in a batch of {len(array)} "
        f"(the first at {where}); tensors hold no nulls: select other columns, or fill the "
        "nulls (pyarrow.compute.fill_null) when writing the file")


def _checked(name: str, convert: Convert) -> Convert:
    """convert, refusing nulls first: for values inside a column, whose
    nulls the batch-level check does not see."""
    def run(array: Any) -> Column:
        if array.null_count:
            raise _null_error(name, array, None)
        return convert(array)
    return run


def _converter(pa: Any, t: Any, name: str, to_torch: bool) -> Tuple[Convert, bool]:
    """The conversion of one batch's array of Arrow type t (its own nulls
    already refused), and whether it is dense (a tensor or an array, which
    a fixed-size list reshapes); raises TypeError when t has none."""
    types = pa.types
    wrap: Callable[[np.ndarray], Any] = torch.from_numpy if to_torch else (lambda a: a)
    if types.is_integer(t) or types.is_floating(t) or types.is_temporal(t):
        dtype = (np.dtype(f"int{t.bit_width}") if types.is_temporal(t)
                 else np.dtype(t.to_pandas_dtype()))
        if to_torch:
            _torch_dtype(dtype, name, t)
        return (lambda a: wrap(_fixed_view(a, dtype))), True
    if types.is_boolean(t):
        return (lambda a: wrap(np.require(a.to_numpy(zero_copy_only=False), bool, "W"))), True
    if (types.is_string(t) or types.is_large_string(t) or types.is_binary(t)
            or types.is_large_binary(t) or types.is_fixed_size_binary(t)):
        return (lambda a: a.to_pylist()), False
    if types.is_dictionary(t):
        values, dense = _child(pa, t.value_type, name, to_torch)
        return (lambda a: values(a.dictionary_decode())), dense
    if types.is_fixed_size_list(t):
        child, dense = _child(pa, t.value_type, f"{name}[]", to_torch)
        k = t.list_size
        # values.slice, not flatten(): flatten goes through a compute call
        # that costs more than a small take.
        def values(a: Any) -> Column:
            return child(a.values.slice(a.offset * k, len(a) * k))
        if dense:
            return (lambda a: _reshape(values(a), len(a), k)), True
        return (lambda a: _split(values(a), np.arange(len(a) + 1) * k)), False
    if (types.is_list(t) or types.is_large_list(t)) and not types.is_map(t):
        child, _ = _child(pa, t.value_type, f"{name}[]", to_torch)

        def cut(a: Any) -> Column:
            offsets = a.offsets.to_numpy()
            values = child(a.values.slice(int(offsets[0]), int(offsets[-1] - offsets[0])))
            return _split(values, offsets - offsets[0])
        return cut, False
    if types.is_struct(t):
        names = [t.field(i).name for i in range(t.num_fields)]
        if len(set(names)) != len(names):
            raise TypeError(f"column {name!r} of type {t} repeats a field name; a struct "
                            "converts to a dict")
        fields = [(f, _child(pa, t.field(i).type, f"{name}.{f}", to_torch)[0])
                  for i, f in enumerate(names)]
        return (lambda a: {f: c(v) for (f, c), v in zip(fields, a.flatten())}), False
    raise TypeError(f"column {name!r} of type {t} has no conversion to "
                    f"{'tensors' if to_torch else 'arrays'}; select other columns "
                    "(columns=[...]) or cast it when writing the file")


def _child(pa: Any, t: Any, name: str, to_torch: bool) -> Tuple[Convert, bool]:
    convert, dense = _converter(pa, t, name, to_torch)
    return _checked(name, convert), dense


def _reshape(value: Any, n: int, k: int) -> Any:
    return value.reshape((n, k) + tuple(value.shape[1:]))


def _torch_dtype(dtype: np.dtype, name: str, t: Any) -> None:
    """Refuses, when the Dataset is made, a dtype this torch cannot wrap (the
    unsigned 16 to 64-bit ones before torch 2.3)."""
    try:
        torch.from_numpy(np.empty(0, dtype))
    except TypeError as e:
        raise TypeError(f"column {name!r} of type {t}: this PyTorch has no tensor of NumPy "
                        f"dtype {dtype} ({e}); use format='numpy' or cast the column") from None
