"""A take of fewer rows than files checks only the files its rows lie in:
what it must still refuse, and what it must never read (each case in a
child process, as reading a truncated mapping kills it)."""
import subprocess
import sys

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")

CHILD = r"""
import os, sys, warnings
import numpy as np
import pyarrow as pa
import tarnwick
from tarnwick.reader import FileChangedError

paths, columns, first_take = sys.argv[1].split(","), sys.argv[2], sys.argv[3]
columns = None if columns == "all" else columns.split("+")
ref = pa.concat_tables([pa.ipc.open_file(p).read_all() for p in paths])
with warnings.catch_warnings():
    warnings.simplefilter("ignore", UserWarning)
    f = tarnwick.open(paths)
sel = ref if columns is None else ref.select(columns)
if first_take != "after":
    rows = np.array([1] if first_take == "one row" else [], np.int64)
    assert f.take(rows, columns=columns).equals(sel.take(rows))
# The first file, cut to a page: its pages past it are gone.
os.truncate(paths[0], 4096)
last = ref.num_rows - 1
for rows in ([last], [last, last - 1]):
    try:
        assert f.take(rows, columns=columns).equals(sel.take(rows)), rows
    except FileChangedError:
        # A selection's first take checks every file.
        assert first_take == "after"
for rows in ([0], [last, 0], [ref.num_rows]):
    try:
        f.take(rows, columns=columns)
    except FileChangedError:
        continue
    raise AssertionError(f"{rows} was taken from a truncated file")
print("ok")
"""


def _files(tmp_path, dictionaries):
    rng = np.random.default_rng(11)
    paths = []
    for k in range(3):
        words = pa.array([f"{'shared' if dictionaries == 'shared' else k}-{j}"
                          for j in range(50)])
        n = 30_000
        t = pa.table({"x": rng.random(n),
                      "d": pa.DictionaryArray.from_arrays(
                          pa.array(rng.integers(0, 50, n).astype(np.int32)), words),
                      "s": pa.array([f"v{i}" for i in range(n)])})
        p = tmp_path / f"f{k}.arrow"
        pa.feather.write_feather(t, str(p), compression="uncompressed",
                                 chunksize=10_000)
        paths.append(str(p))
    return paths


@pytest.mark.parametrize("dictionaries", ["shared", "per file"])
@pytest.mark.parametrize("columns", ["all", "d", "x+s"])
@pytest.mark.parametrize("first_take", ["one row", "no rows", "after"])
def test_takes_read_only_the_files_they_check(tmp_path, dictionaries, columns, first_take):
    # A shared dictionary is copied from the first file's mapping: that copy
    # is made while every file is checked, never by a later take that checks
    # only the last file.
    import pyarrow.feather  # noqa: F401
    paths = _files(tmp_path, dictionaries)
    run = subprocess.run([sys.executable, "-c", CHILD, ",".join(paths), columns, first_take],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0 and run.stdout.strip() == "ok", run.stderr[-2000:]
