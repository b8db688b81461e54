"""Sources as users hold them: a directory, a glob pattern, a list mixing
those with paths and files in memory; each opens the files it names in
order, equal to pyarrow's concatenation of them."""
import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")

import tarnwick  # noqa: E402
from arrow_data import reference, write_batches  # noqa: E402

NAMES = ["b.feather", "a.arrow", "c.ipc", "a0.arrow"]


@pytest.fixture
def folder(tmp_path):
    d = tmp_path / "data"
    d.mkdir()
    for k, name in enumerate(NAMES):
        write_batches(d / name, pa.table({"i": np.arange(3) + 10 * k, "s": ["x", "y", str(k)]}),
                      [1])
    # Neither Arrow names, nor visible, nor files: never opened.
    (d / "notes.txt").write_text("not arrow")
    (d / ".hidden.arrow").write_bytes(b"")
    (d / "sub.arrow").mkdir()
    return d


SOURCES = [
    ("directory", lambda d: str(d), sorted(NAMES)),
    ("directory as a Path", lambda d: d, sorted(NAMES)),
    ("pattern", lambda d: str(d / "a*.arrow"), ["a.arrow", "a0.arrow"]),
    ("pattern as a Path", lambda d: d / "[bc].*", ["b.feather", "c.ipc"]),
    ("list of a directory, a pattern and a path",
     lambda d: [d / "c.ipc", str(d / "b*"), d], ["c.ipc", "b.feather"] + sorted(NAMES)),
    ("list with a file in memory",
     lambda d: [(d / "c.ipc").read_bytes(), d / "a*.arrow"], ["c.ipc", "a.arrow", "a0.arrow"]),
]


@pytest.mark.parametrize("make,names", [c[1:] for c in SOURCES], ids=[c[0] for c in SOURCES])
def test_sources_open_their_files_in_order(folder, make, names):
    want = pa.concat_tables([reference(folder / n) for n in names])
    with tarnwick.open(make(folder)) as f:
        rows = np.arange(f.num_rows)[::-1]
        assert f.take(rows).equals(want.take(rows))
        # Files in memory have no path.
        held = isinstance(make(folder), list) and isinstance(make(folder)[0], bytes)
        assert f.paths == [None if held and k == 0 else str(folder / n)
                           for k, n in enumerate(names)]


def test_a_path_that_exists_is_taken_as_it_is(tmp_path):
    path = tmp_path / "[x].arrow"  # a pattern that matches nothing but itself is a path
    t = pa.table({"i": [1, 2]})
    write_batches(path, t, [])
    with tarnwick.open(str(path)) as f:
        assert f.take([1, 0]).equals(t.take([1, 0]))
