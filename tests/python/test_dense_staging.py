"""Dense takes through the staging span that one call leaves to the next:
takes of a quarter of the table's rows and more, spans reused across tables
of other widths and lengths, by threads at once and in a forked child,
against pyarrow's take (the staging threshold lowered so that small files
take that path)."""
import multiprocessing
import threading

import numpy as np
import pytest

pa = pytest.importorskip("pyarrow")
import pyarrow.ipc  # noqa: E402

import tarnwick  # noqa: E402
from tarnwick import _columns  # noqa: E402


@pytest.fixture(autouse=True)
def staged():
    previous = _columns.dense_span_min(1)
    yield
    _columns.dense_span_min(previous)


def write(path, n, seed, batch_rows=700):
    """A file of n rows in batches of batch_rows: three record fields, a
    wide fixed-width column and a string column (walked)."""
    rng = np.random.default_rng(seed)
    table = pa.table({
        "i64": rng.integers(-2**62, 2**62, n),
        "f64": rng.random(n),
        "i32": rng.integers(-2**31, 2**31, n, dtype=np.int32),
        "u8": rng.integers(0, 256, n, dtype=np.uint8),
        "dec": pa.array([int(x) for x in rng.integers(-10**6, 10**6, n)],
                        pa.decimal128(20, 2)),
        "s": pa.array([str(x) for x in rng.integers(0, 10**6, n)]),
    })
    with pa.ipc.new_file(str(path), table.schema) as w:
        for batch in table.to_batches(max_chunksize=batch_rows):
            w.write_batch(batch)
    return table


def check_takes(path, table, fractions, seed, threads=2, columns=None):
    rng = np.random.default_rng(seed)
    n = table.num_rows
    want = table.select(columns) if columns else table
    with tarnwick.open(path) as r:
        for f in fractions:
            rows = rng.integers(0, n, max(1, int(n * f)))
            rows[:2] = [0, n - 1]
            got = r.take(rows, columns=columns, threads=threads)
            assert got.equals(want.take(rows).combine_chunks()), f


@pytest.mark.parametrize("threads", [1, 2])
def test_takes_about_the_staging_threshold_equal_pyarrow(tmp_path, threads):
    # Below a quarter of the rows the walk serves them, from a quarter
    # the span; both reuse whatever span an earlier take left.
    table = write(tmp_path / "a.arrow", 4000, 1)
    check_takes(tmp_path / "a.arrow", table, [0.2, 0.25, 0.26, 0.5, 1, 2.5], threads, threads)


def test_a_kept_span_serves_other_tables(tmp_path):
    # Wider records after narrower ones, longer tables after shorter ones
    # and back: no row of a later take may come from an earlier table.
    for k, (n, columns) in enumerate([(3000, ["i32", "u8"]), (9000, None),
                                      (1000, ["i64", "f64", "i32"]), (9000, ["u8", "dec"])]):
        table = write(tmp_path / f"{k}.arrow", n, 10 + k, batch_rows=n // 3 + 1)
        check_takes(tmp_path / f"{k}.arrow", table, [0.3, 1], k, columns=columns)


def test_a_row_outside_the_table_is_refused_below_the_whole_table(tmp_path):
    write(tmp_path / "b.arrow", 4000, 2)
    rows = np.random.default_rng(4).integers(0, 4000, 2000)
    rows[1500] = 4000
    with tarnwick.open(tmp_path / "b.arrow") as r, pytest.raises(IndexError,
                                                                match="index 4000 is out of"):
        r.take(rows, columns=["i64", "f64", "i32"])


def test_takes_on_threads_at_once(tmp_path):
    # One span is kept; takes that overlap map their own.
    tables = [write(tmp_path / f"t{k}.arrow", 2000 + 700 * k, 20 + k) for k in range(4)]
    errors = []

    def run(k):
        try:
            for rep in range(5):
                check_takes(tmp_path / f"t{k}.arrow", tables[k], [0.4, 1.5], rep, threads=1)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    workers = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not errors, errors


def _child_take(path, rows, queue):
    _columns.dense_span_min(1)
    with tarnwick.open(path) as r:
        queue.put(r.take(rows).to_pydict())


@pytest.mark.skipif("fork" not in multiprocessing.get_all_start_methods(), reason="no fork")
def test_a_forked_child_takes_with_its_parents_span_kept(tmp_path):
    table = write(tmp_path / "p.arrow", 3000, 5)
    check_takes(tmp_path / "p.arrow", table, [1], 0)  # the parent keeps a span
    other = write(tmp_path / "c.arrow", 5000, 6)
    rows = np.random.default_rng(7).integers(0, 5000, 5000)
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=_child_take, args=(str(tmp_path / "c.arrow"), rows, queue))
    child.start()
    got = queue.get(timeout=60)
    child.join(60)
    assert child.exitcode == 0
    assert got == other.take(rows).to_pydict()
