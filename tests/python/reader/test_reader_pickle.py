"""Readers pickle by their sources and options and reopen when unpickled:
in this process, and in spawn-started worker processes."""
import multiprocessing
import pickle
import warnings

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")

import tarnwick  # noqa: E402
import tarnwick.reader  # noqa: E402
from arrow_data import random_table, reference, write_batches  # noqa: E402

TYPES = [pa.int64(), pa.string(), pa.list_(pa.int16()), pa.dictionary(pa.int8(), pa.string()),
         pa.struct([("a", pa.float32())])]


@pytest.fixture
def files(tmp_path):
    rng = np.random.default_rng(5)
    t = random_table(TYPES, 50, rng)
    a = write_batches(tmp_path / "a.arrow", t.slice(0, 30), [10])
    b = write_batches(tmp_path / "b.arrow", t.slice(30), [4, 4])
    return a, b, pa.concat_tables([reference(a), reference(b)])


SOURCES = [
    ("one path", lambda a, b: a),
    ("paths as str", lambda a, b: [str(a), str(b)]),
    ("in memory", lambda a, b: a.read_bytes()),
    ("mixed", lambda a, b: [a, bytearray(b.read_bytes())]),
]


@pytest.mark.parametrize("make", [s[1] for s in SOURCES], ids=[s[0] for s in SOURCES])
def test_a_pickled_reader_reopens_with_its_options(files, make):
    a, b, _ = files
    source = make(a, b)
    with tarnwick.open(source, threads=2, prefetch_distance=5) as f:
        g = pickle.loads(pickle.dumps(f))
        ref = reference(a) if source is a or isinstance(source, bytes) else files[2]
        rows = np.random.default_rng(0).permutation(len(ref))
        assert (g.threads, g.prefetch_distance) == (2, 5)
        assert g.paths == f.paths and g.schema.equals(f.schema)
        assert g.take(rows).equals(ref.take(rows)) and g[::3].equals(f[::3])
        g.close()


def test_a_closed_reader_does_not_pickle(files):
    f = tarnwick.open(files[0])
    f.close()
    with pytest.raises(ValueError, match="closed reader cannot be pickled"):
        pickle.dumps(f)


def test_a_file_changed_before_unpickling_is_refused(files, tmp_path):
    a = files[0]
    with tarnwick.open(a) as f:
        data = pickle.dumps(f)
    write_batches(a, pa.table({"x": [1, 2]}), [])
    with pytest.raises(tarnwick.reader.FileChangedError, match="changed after the reader was pickled"):
        pickle.loads(data)


def _take(reader, rows):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # reopening announces nothing again
        return reader.take(rows)


def test_spawned_workers_take_what_the_parent_would(files):
    a, b, ref = files
    rng = np.random.default_rng(1)
    jobs = [rng.integers(0, len(ref), k) for k in (1, 7, 50, 0)]
    with tarnwick.open([a, b.read_bytes()]) as f:
        with multiprocessing.get_context("spawn").Pool(2) as pool:
            results = pool.starmap(_take, [(f, rows) for rows in jobs])
    for rows, t in zip(jobs, results):
        assert t.equals(ref.take(rows) if len(rows) else ref.slice(0, 0))
